// Python class RefineIndex.
#include <cstddef>
#include <new>

#include "common.h"
#include "refine_index.h"

namespace vorn {

using namespace nb::literals;

void register_refine_bindings(nb::module_& m) {
    nb::class_<tarn::RefineIndex, tarn::Index>(m, "RefineIndex")
        .def(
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
            "Re-rank an empty, trained approximate index with exact distances. Add vectors through this wrapper.")
        .def_prop_rw(
            "k_factor",
            [](tarn::RefineIndex& self) { return call_shared(self, [&] { return self.k_factor(); }); },
            [](tarn::RefineIndex& self, std::size_t value) {
                call_exclusive(self, [&] { self.set_k_factor(value); });
            },
            "Candidates fetched from base per result (k * k_factor)")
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
