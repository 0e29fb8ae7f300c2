// Python enumeration IndexType and record IndexOptions.
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "common.h"
#include "io/index_io.h"

namespace vorn {

void register_options_bindings(nb::module_& m) {
    // An enum.Enum (not IntEnum): members compare equal only to themselves.
    nb::enum_<tarn::IndexType>(m, "IndexType")
        .value("Flat", tarn::IndexType::Flat)
        .value("IVF", tarn::IndexType::IVF);

    // A plain record: each attribute reads or writes its field with no check;
    // make_index checks the values. Except metric, which takes a Metric or
    // its name (metric.h) and is parsed when set: a refused value leaves the
    // field as it was. So is sq (a kind name or None).
    nb::class_<tarn::IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &tarn::IndexOptions::capacity)
        .def_rw("nlist", &tarn::IndexOptions::nlist)
        .def_rw("nprobe", &tarn::IndexOptions::nprobe)
        .def_rw("pq_subspaces", &tarn::IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &tarn::IndexOptions::pq_centroids)
        .def_prop_rw(
            "sq",
            [](const tarn::IndexOptions& self) -> std::optional<std::string> {
                if (self.sq == tarn::SQKind::None) return std::nullopt;
                return std::string(tarn::sq_kind_name(self.sq));
            },
            [](tarn::IndexOptions& self, std::optional<std::string_view> kind) {
                self.sq = kind ? tarn::parse_sq_kind(*kind) : tarn::SQKind::None;
            },
            "IVF: scalar quantizer kind, 'sq8' or 'fp16' (None: none); checked when set")
        .def_rw("custom_ids", &tarn::IndexOptions::custom_ids)
        .def_prop_rw(
            "metric", [](const tarn::IndexOptions& self) { return self.metric; },
            [](tarn::IndexOptions& self, MetricArg metric) { self.metric = parse_metric(metric); });
}

}  // namespace vorn
