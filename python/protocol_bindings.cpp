// The Python protocols every index shares: len(index), `id in index` and
// repr(index). Each reads the index under its shared lock chain.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>

#include "common.h"
#include "flat/flat_index.h"
#include "hnsw/hnsw_index.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

namespace vorn {

using namespace nb::literals;

namespace {

const char* kind_name(const tarn::Index& index) {
    if (dynamic_cast<const tarn::FlatIndex*>(&index)) return "FlatIndex";
    if (dynamic_cast<const tarn::IVFIndex*>(&index)) return "IVFIndex";
    if (dynamic_cast<const tarn::HNSWIndex*>(&index)) return "HNSWIndex";
    if (dynamic_cast<const tarn::RefineIndex*>(&index)) return "RefineIndex";
    return "Index";
}

// "dim=.. size=.. metric=.." and the kind's own settings; a RefineIndex
// describes its base after its own. Under the chain's shared lock.
std::string describe(const tarn::Index& index) {
    std::string out = "dim=" + std::to_string(index.dim()) + " size=" + std::to_string(index.size()) +
                      " metric=" + tarn::metric_name(index.metric());
    if (index.custom_ids()) out += " custom_ids=True";
    if (index.memory_mapped()) out += " memory_mapped=True";
    if (const auto* ivf = dynamic_cast<const tarn::IVFIndex*>(&index)) {
        out += " nlist=" + std::to_string(ivf->nlist()) + " nprobe=" + std::to_string(ivf->nprobe());
        if (const tarn::PQCodebook* pq = ivf->pq())
            out += " pq=" + std::to_string(pq->num_subspaces()) + "x" + std::to_string(pq->centroids_per_subspace());
        if (const tarn::ScalarQuantizer* sq = ivf->sq()) out += std::string(" sq=") + tarn::sq_kind_name(sq->kind());
        if (!ivf->trained()) out += " trained=False";
    } else if (const auto* hnsw = dynamic_cast<const tarn::HNSWIndex*>(&index)) {
        out += " M=" + std::to_string(hnsw->M()) + " ef_search=" + std::to_string(hnsw->ef_search());
    } else if (const auto* refine = dynamic_cast<const tarn::RefineIndex*>(&index)) {
        out += " k_factor=" + std::to_string(refine->k_factor()) + " base=<vorn." +
               kind_name(refine->base()) + " " + describe(refine->base()) + ">";
    }
    return out;
}

}  // namespace

void add_protocol_methods(nb::class_<tarn::Index>& cls) {
    cls.def(
           "__len__", [](tarn::Index& self) { return call_shared(self, [&] { return self.size(); }); },
           "Number of live vectors (as size())")
        .def(
            "__contains__",
            [](tarn::Index& self, nb::handle id) {
                // Integers only (bool is an int subclass, and not an id);
                // floats, strings and None are TypeErrors, as in a set of ints
                // they would silently be False.
                const ExactInt v = exact_int64(id);
                if (!v.integer) throw nb::type_error("an id must be an integer");
                // No id lies outside int64 (or below 0).
                if (!v.in_range || v.value < 0) return false;
                return call_shared(self, [&] { return self.contains(v.value); });
            },
            nb::arg("id").none(), nb::sig("def __contains__(self, id: int) -> bool"),
            "Whether a live vector has this id (an integer; anything else raises TypeError)")
        .def(
            "__repr__",
            [](nb::handle self_obj) {
                tarn::Index& self = nb::cast<tarn::Index&>(self_obj);
                const std::string body = call_shared(self, [&] { return describe(self); });
                const std::string name = nb::cast<std::string>(nb::getattr(self_obj.type(), "__qualname__"));
                return "<vorn." + name + " " + body + ">";
            },
            nb::sig("def __repr__(self) -> str"));
}

}  // namespace vorn
