// Python class HNSWIndex: the graph index (engine/hnsw/hnsw_index.h). Every
// method it shares with the other kinds (add, query, filtered, save, ...) is
// Index's; this file adds the constructor and the graph's settings.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "common.h"
#include "hnsw/hnsw_index.h"

namespace vorn {

using namespace nb::literals;

void register_hnsw_bindings(nb::module_& m) {
    nb::class_<tarn::HNSWIndex, tarn::Index> cls(m, "HNSWIndex");
    cls.def(
        "__init__",
        [](tarn::HNSWIndex* self, std::size_t dim, std::size_t M, std::size_t ef_construction, MetricArg metric,
           bool custom_ids, std::uint64_t seed) {
            // The metric is parsed first, so every refused argument raises
            // before an engine object exists.
            const tarn::Metric by = parse_metric(metric);
            new (self) tarn::HNSWIndex(dim, M, ef_construction, by, custom_ids, seed);
        },
        "dim"_a, "M"_a = 16, "ef_construction"_a = 200, nb::kw_only(),
        nb::arg("metric").sig("Metric.L2") = tarn::Metric::L2, "custom_ids"_a = false, "seed"_a = 0,
        "Construct HNSWIndex (a navigable small-world graph; no training) with vector dimension, M links per node "
        "(2M on the bottom level; 2 to 1024) and ef_construction candidates kept while inserting. seed fixes the "
        "levels drawn for the nodes");
    // Changing it takes the exclusive lock, like IVFIndex.nprobe: no query
    // runs with a value that changes under it.
    def_locked_property(cls, "ef_search", &tarn::HNSWIndex::ef_search, &tarn::HNSWIndex::set_ef_search,
                        "Candidates kept while searching the bottom level (at least k is used); larger is slower "
                        "and more accurate. Default 64; can be changed at any time");
    cls.def(
        "tune",
        [](tarn::HNSWIndex& self, FloatMatrix queries, std::size_t k, double target_recall, nb::handle ground_truth) {
            return tune_binding(self, queries, ground_truth,
                                [&](std::span<const float> rows, std::size_t n, const std::int64_t* truth,
                                    std::size_t truth_k) { return self.tune(rows, n, k, target_recall, truth, truth_k); });
        },
        "queries"_a, "k"_a, "target_recall"_a, nb::arg("ground_truth").none() = nb::none(),
        "Set ef_search to the smallest value from k up whose recall@k over these (n, dim) queries reaches "
        "target_recall (in (0, 1]), and return it. ground_truth: the true neighbours' ids, one row per query "
        "(its first k columns count; -1 pads); None computes the exact answers from the stored vectors. Raises "
        "ValueError, leaving ef_search unchanged, when even an exact search falls short");
    // Fixed at construction, but compact() rebuilds the graph that holds
    // it: read under the shared lock like custom_ids.
    cls.def_prop_ro(
           "M", [](tarn::HNSWIndex& self) { return call_shared(self, [&] { return self.M(); }); },
           "Links per node on each level above the bottom one (2M on the bottom level), fixed at construction")
        // Never written after construction: no lock, no release, like dim().
        .def_prop_ro(
            "ef_construction", [](tarn::HNSWIndex& self) { return self.ef_construction(); },
            "Candidates kept while inserting a vector, fixed at construction")
        .def_prop_ro(
            "seed", [](tarn::HNSWIndex& self) { return self.seed(); },
            "Seed of the levels drawn for the nodes, fixed at construction");
}

}  // namespace vorn
