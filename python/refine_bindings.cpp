// Python class RefineIndex.
#include <cstddef>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "common.h"
#include "refine/refine_index.h"

namespace vorn {

using namespace nb::literals;

namespace {

using Int64Matrix = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

Answers batch_query_base(tarn::RefineIndex& self, FloatMatrix query, std::size_t k) {
    return batch_answers(self, query, k, Observed::no, [&](std::span<const float> rows, std::size_t n) {
        return self.query_base_batch(rows, n, k);
    });
}

Answers batch_rerank(tarn::RefineIndex& self, FloatMatrix query, Int64Matrix ids, std::size_t k) {
    const std::size_t m = ids.shape(1);
    return batch_answers(
        self, query, k, Observed::no,
        [&](std::span<const float> rows, std::size_t n) { return self.rerank_ids_batch(rows, n, ids.data(), m, k); },
        [&](std::size_t n) {
            if (ids.shape(0) != n) throw std::invalid_argument("ids must have one row per query");
        });
}

}  // namespace

void register_refine_bindings(nb::module_& m) {
    nb::class_<tarn::RefineIndex, tarn::Index> cls(m, "RefineIndex");
    cls.def(
        "__init__",
        [](tarn::RefineIndex* self, tarn::Index& base, std::size_t k_factor, bool custom_ids) {
            // Exclusive on the chain that starts at the base, so a base that
            // is itself a RefineIndex is locked together with its own base.
            call_exclusive(base, [&] { new (self) tarn::RefineIndex(base, k_factor, custom_ids); });
        },
        "base"_a, "k_factor"_a = 10, nb::kw_only(), "custom_ids"_a = false,
        // The engine wrapper refers to the base without owning it: the new
        // object holds the base's Python object. nanobind applies this only
        // after the constructor returned, with the interpreter lock back, so
        // a refused construction keeps nothing alive.
        nb::keep_alive<1, 2>(),
        "Re-rank an empty, trained approximate index with exact distances. Add vectors through this wrapper.");
    def_locked_property(cls, "k_factor", &tarn::RefineIndex::k_factor, &tarn::RefineIndex::set_k_factor,
                        "Candidates fetched from base per result (k * k_factor)");
    cls.def("batch_query_base", &batch_query_base, "query"_a, "k"_a,
            "First half of batch_query, for merging candidates from several indexes: the base's k best "
            "candidates of each row with their approximate distances, as ids of this index; arrays of shape "
            "(num_queries, k), padded with -1 / inf")
        .def("batch_rerank", &batch_rerank, "query"_a, "ids"_a, "k"_a,
             "Second half of batch_query: for each row, the k nearest by exact distance among the ids in the same "
             "row of the (num_queries, m) int64 array ids; ids of no live vector here (e.g. -1 padding) are "
             "skipped. Returns (ids, distances) of shape (num_queries, k), padded with -1 / inf")
        // No lock and no release: the base pointer never changes. When a Python
        // object already wraps the base (the one passed to the constructor),
        // nanobind returns that object; otherwise (a wrapper from load, which
        // owns its base) it makes a non-owning object of the base's most-derived
        // class that keeps this wrapper alive.
        .def_prop_ro(
            "base", [](tarn::RefineIndex& self) -> tarn::Index& { return self.base(); },
            nb::rv_policy::reference_internal,
            "The wrapped approximate index, e.g. to change nprobe on a loaded RefineIndex");
}

}  // namespace vorn
