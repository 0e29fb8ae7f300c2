// Python enumeration PQDistance and class IVFIndex.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "common.h"
#include "ivf/ivf_index.h"

namespace vorn {

using namespace nb::literals;

// PQDistance is registered before IVFIndex, whose pq_distance property reads and sets its members.
void register_ivf_bindings(nb::module_& m) {
    // An enum.Enum (not IntEnum): members compare equal only to themselves.
    nb::enum_<tarn::PQDistance>(m, "PQDistance")
        .value("ADC", tarn::PQDistance::ADC)
        .value("SDC", tarn::PQDistance::SDC);

    // The class object is kept in cls so that the def_locked_property calls below can add
    // properties after the def chain.
    nb::class_<tarn::IVFIndex, tarn::Index> cls(m, "IVFIndex");
    cls.def(
        "__init__",
        [](tarn::IVFIndex* self, std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids,
           MetricArg metric) {
            // The metric is parsed before construction, so an invalid metric raises ValueError and
            // no IVFIndex is built.
            const tarn::Metric by = parse_metric(metric);
            new (self) tarn::IVFIndex(dim, nlist, nprobe, custom_ids, by);
        },
        "dim"_a, "nlist"_a, "nprobe"_a = 10, nb::kw_only(), "custom_ids"_a = false,
        nb::arg("metric").sig("Metric.L2") = tarn::Metric::L2,
        "Construct IVFIndex with vector dimension, number of coarse clusters, and search breadth")
        .def(
            "train",
            [](tarn::IVFIndex& self, FloatMatrix data, std::size_t max_iters, std::optional<std::uint32_t> seed) {
                // The same dimension check as in add, done before any lock is taken. For example,
                // dim 8 with data of shape (1000, 8) gives n = 1000.
                if (data.shape(1) != self.dim())
                    throw std::invalid_argument("training vector dimension does not match index dimension");
                const std::size_t n = data.shape(0);
                // The span holds n * dim floats, passed with n so the engine can split them into
                // rows.
                const std::span<const float> rows(data.data(), data.size());
                // No wrapped-base guard: training adds no vectors, and the
                // engine refuses it once vectors were added.
                with_progress([&] { call_exclusive(self, [&] { self.train(rows, n, max_iters, seed); }); });
            },
            "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
            "Run k-means over sample vectors to compute coarse centroids")
        .def(
            "enable_pq",
            [](tarn::IVFIndex& self, std::size_t num_subspaces, std::size_t centroids_per_subspace) {
                // The call changes the index's settings, so it takes the exclusive chain rather
                // than the shared one.
                call_exclusive(self, [&] { self.enable_pq(num_subspaces, centroids_per_subspace); });
            },
            "num_subspaces"_a, "centroids_per_subspace"_a = 256,
            "Enable PQ compression of residuals. Call before train()/add().")
        .def(
            "tune",
            [](tarn::IVFIndex& self, FloatMatrix queries, std::size_t k, double target_recall,
               nb::handle ground_truth) {
                // tune_binding turns ground_truth (None or an array) into the truth pointer and
                // its column count truth_k. The lambda forwards those along with this call's k and
                // target_recall.
                return tune_binding(self, queries, ground_truth,
                                    [&](std::span<const float> rows, std::size_t n, const std::int64_t* truth,
                                        std::size_t truth_k) {
                                        // self.tune returns the nprobe it settled on, which
                                        // becomes the Python return value.
                                        return self.tune(rows, n, k, target_recall, truth, truth_k);
                                    });
            },
            "queries"_a, "k"_a, "target_recall"_a, nb::arg("ground_truth").none() = nb::none(),
            "Set nprobe to the smallest value whose recall@k over these (n, dim) queries reaches target_recall "
            "(in (0, 1]), and return it. ground_truth: the true neighbours' ids, one row per query (its first k "
            "columns count; -1 pads); None computes the exact answers from the stored vectors, which IVF-PQ and "
            "scalar codes cannot (ValueError: pass ground_truth). Raises ValueError, leaving nprobe unchanged, when even "
            "nprobe = nlist falls short")
        .def(
            "enable_sq",
            [](tarn::IVFIndex& self, std::string_view kind) {
                // The kind string is parsed before the index is locked, so whatever parse_sq_kind
                // raises for an unknown kind comes without waiting on the index.
                const tarn::SQKind parsed = tarn::parse_sq_kind(kind);
                call_exclusive(self, [&] { self.enable_sq(parsed); });
            },
            "kind"_a,
            "Store vectors scalar-quantized: 'sq8' (one byte per dimension over per-dimension ranges learnt by "
            "train()) or 'fp16' (IEEE half floats). Call before train()/add(); excludes enable_pq.")
        .def_prop_ro(
            "sq_kind",
            [](tarn::IVFIndex& self) -> std::optional<std::string> {
                // sq() is read under the shared lock, and a null result becomes None.
                return call_shared(self, [&]() -> std::optional<std::string> {
                    // The kind name is copied into a std::string while the lock is still held, so
                    // the returned value does not depend on the index afterwards.
                    if (const tarn::ScalarQuantizer* sq = self.sq()) return std::string(tarn::sq_kind_name(sq->kind()));
                    return std::nullopt;
                });
            },
            "The scalar quantizer kind set by enable_sq ('sq8' or 'fp16'), or None");
    // nprobe can change after construction, so it is read and set through def_locked_property,
    // unlike the lock-free dim and metric.
    def_locked_property(cls, "nprobe", &tarn::IVFIndex::nprobe, &tarn::IVFIndex::set_nprobe,
                        "Number of clusters scanned per query; can be changed after training");
    def_locked_property(cls, "pq_distance", &tarn::IVFIndex::pq_distance, &tarn::IVFIndex::set_pq_distance,
                        // Members only: nanobind would otherwise also take their integer values.
                        nb::for_setter(nb::arg().noconvert()),
                        "How queries score PQ codes: PQDistance.ADC (default, more accurate) or PQDistance.SDC");
    // True only while the tables exist, whatever was asked for.
    def_locked_property(cls, "precomputed_tables", &tarn::IVFIndex::precomputed_tables,
                        &tarn::IVFIndex::set_precomputed_tables,
                        "Whether ADC queries use per-list tables precomputed at train time (on by default). True only "
                        "once they exist: PQ enabled, trained, and within the 256 MB cap");
}

}  // namespace vorn
