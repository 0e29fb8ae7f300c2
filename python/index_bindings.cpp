// Python classes Index (the seven methods every index shares) and FlatIndex.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "flat/flat_index.h"
#include "io/index_io.h"

namespace vorn {

namespace {

using namespace nb::literals;

// The dimension is checked before the ids are parsed, so a width mismatch is refused before any id
// is read. For example, an index of dim 4 given data of shape (3, 4) passes, and n becomes 3.
void add(tarn::Index& self, FloatMatrix data, std::optional<IdsArg> ids) {
    if (data.shape(1) != self.dim())
        throw std::invalid_argument("vector dimension does not match index dimension");
    const std::size_t n = data.shape(0);

    std::optional<IdArray> id_array;
    const std::int64_t* id_ptr = nullptr;
    if (ids) {
        // ids_to_int64 refuses non-integers and out-of-range ids before the index is locked. Under
        // ScalarArray::one_id, a 0-d array such as np.array(5) counts as one id, so it fits one
        // row of data.
        id_array = ids_to_int64(*ids);
        // Each row needs exactly one id: 3 rows with 2 ids raise std::invalid_argument, which
        // Python sees as ValueError, and nothing has been added yet.
        if (id_array->shape(0) != n) throw std::invalid_argument("ids must have one entry per row of data");
        // Given ids are never a null pointer, not even an empty batch's: null
        // means "no ids" to the engine.
        static constexpr std::int64_t kNoIds[1] = {0};
        id_ptr = id_array->data() != nullptr ? id_array->data() : kNoIds;
    }

    // The span covers all n * dim floats, for example 3 * 4 = 12, read row after row by add_batch
    // together with n.
    const std::span<const float> rows(data.data(), data.size());
    // The lambdas capture rows, n and id_ptr by reference. This holds only because with_progress
    // and the locked call both finish before add returns, while data and id_array are still alive.
    with_progress([&] { call_exclusive_guarded(self, "add", [&] { self.add_batch(rows, n, id_ptr); }); });
}

// Ids may be of any length and need not match anything. The count returned is whatever the
// engine's remove reports.
std::size_t remove(tarn::Index& self, IdsArg ids) {
    const IdArray id_array = ids_to_int64(ids);
    // The span points into id_array's buffer, which lives to the end of the function and so
    // outlasts the locked call that reads it.
    const std::span<const std::int64_t> span(id_array.data(), id_array.shape(0));
    return call_exclusive_guarded(self, "remove", [&] { return self.remove(span); });
}

Answers query(tarn::Index& self, FloatVector query, std::size_t k) {
    return query_answers(self, query, [&](std::span<const float> q) { return self.query(q, k); });
}

// The engine's query_batch gets the flat rows, the row count n and the same k for every row.
Answers batch_query(tarn::Index& self, FloatMatrix query, std::size_t k) {
    return batch_answers(self, query, k, Observed::yes,
                         [&](std::span<const float> rows, std::size_t n) { return self.query_batch(rows, n, k); });
}

// The result has one row per given id, in the given order. For example, ids [3, 3] on a dim-4
// index give shape (2, 4), with the same vector twice.
NumpyArray<float> get(tarn::Index& self, IdsArg ids) {
    const IdArray id_array = ids_to_int64(ids);
    const std::span<const std::int64_t> span(id_array.data(), id_array.shape(0));
    std::vector<float> rows = call_shared(self, [&] { return self.get(span); });
    // The shape uses self.dim() outside the lock; dim is fixed at construction, so it cannot
    // differ from the dim that get used.
    return to_numpy(std::move(rows), {span.size(), self.dim()});
}

// Every id is looked up inside one shared call, so all answers come from the same state of the
// index. No add or remove can slip in between two lookups.
NumpyArray<bool> contains(tarn::Index& self, IdsArg ids) {
    const IdArray id_array = ids_to_int64(ids);
    const std::size_t n = id_array.shape(0);
    const std::int64_t* id = id_array.data();
    // One byte per answer (0 or 1), which is NumPy's bool layout.
    std::vector<std::uint8_t> found = call_shared(self, [&] {
        std::vector<std::uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = self.contains(id[i]) ? 1 : 0;
        return out;
    });
    return to_numpy_as<bool>(std::move(found), {n});
}

}  // namespace

// The base class Index is registered before FlatIndex, since nanobind needs a base type registered
// before a class that names it as a base.
void register_index_bindings(nb::module_& m) {
    nb::class_<tarn::Index> index(m, "Index");
    index.def(
            "save",
            [](tarn::Index& self, const std::filesystem::path& path) {
                // Saving only reads the index, so the shared chain is enough and queries can run
                // at the same time.
                call_shared(self, [&] { tarn::save_index(self, path); });
            },
            "path"_a, "Save the index to a file; load it back with vorn.load(path)")
        .def("add", &add, "data"_a, "ids"_a = nb::none(),
             "Add an (n, dim) array of vectors. Pass ids (n int64 values >= 0) if the index was created with "
             "custom_ids=True; otherwise ids continue from the number of vectors ever added")
        .def("remove", &remove, "ids"_a,
             "Delete the vectors with these ids; unknown ids are skipped. Returns how many were deleted")
        .def("query", &query, "query"_a, "k"_a, "Query k-NN for a (dim,) vector; returns 1D (indices, distances)")
        .def("batch_query", &batch_query, "query"_a, "k"_a,
             "Query k-NN for each row; returns (indices, distances) arrays of shape (num_queries, k), padded "
             "with -1 / inf")
        .def(
            "size", [](tarn::Index& self) { return call_shared(self, [&] { return self.size(); }); },
            "Get number of indexed vectors")
        // dim() is fixed at construction: no lock, no release.
        .def(
            "dim", [](tarn::Index& self) { return self.dim(); }, "Get vector dimension")
        .def("get", &get, "ids"_a,
             "Return the stored vectors of these ids as an (n, dim) float32 array, in the order given (repeats "
             "allowed). IVF-PQ gives the decoded approximation (coarse centroid plus decoded residual). An "
             "unknown or deleted id raises ValueError")
        .def(
            "compact",
            [](tarn::Index& self) {
                // Compaction changes the index, so it takes the exclusive chain inside
                // with_progress, like add.
                with_progress([&] { call_exclusive_guarded(self, "compact", [&] { self.compact(); }); });
            },
            "Drop deleted vectors, releasing their memory and file space. Ids, answers and their order stay "
            "the same, and new ids continue as before; a RefineIndex compacts its base with it")
        // Fixed at construction, but compact() rebuilds the id map that holds
        // it: read under the shared lock like size().
        .def_prop_ro(
            "custom_ids", [](tarn::Index& self) { return call_shared(self, [&] { return self.custom_ids(); }); },
            "True if add() takes the caller's ids (custom_ids=True), False if ids are assigned in sequence")
        // Fixed at construction (a RefineIndex takes its base's): no lock, no
        // release, like dim().
        .def_prop_ro(
            "metric", [](tarn::Index& self) { return self.metric(); },
            "The distance the index ranks by, fixed at construction: Metric.L2 (squared L2), Metric.IP (minus the "
            "inner product) or Metric.COSINE (1 - cosine similarity)")
        .def(
            "serialize",
            [](tarn::Index& self) {
                // The bytes are built under the shared lock. They are copied into a Python bytes
                // object only after call_shared has returned.
                const std::string bytes = call_shared(self, [&] { return tarn::serialize_index(self); });
                return nb::bytes(bytes.data(), bytes.size());
            },
            "The index as bytes, exactly what save(path) writes to its file; vorn.deserialize(data) reads them "
            "back")
        .def("contains", &contains, "ids"_a,
             "For each id, whether a live (added and not removed) vector has it; a bool array of len(ids)")
        // Fixed when the index is loaded: no lock, like metric.
        .def_prop_ro(
            "memory_mapped", [](tarn::Index& self) { return self.memory_mapped(); },
            "True for an index loaded with vorn.load(path, mmap=True): its data is used in place from the "
            "read-only file mapping, and calls that would change it raise RuntimeError");
    // Pickling, copy.copy and copy.deepcopy go through the file bytes (a
    // RefineIndex with its base) plus the settings the file does not hold.
    add_reduce_method(index);
    add_filtered_method(index);
    add_protocol_methods(index);

    // Declared as a subclass of Index, so FlatIndex instances get every method registered on index
    // above.
    nb::class_<tarn::FlatIndex, tarn::Index>(m, "FlatIndex")
        .def(
            "__init__",
            [](tarn::FlatIndex* self, std::size_t dim, bool custom_ids, MetricArg metric) {
                // The metric is parsed before placement new. A refused metric raises ValueError
                // while self is still unconstructed, so no FlatIndex is built.
                const tarn::Metric by = parse_metric(metric);
                // Capacity hint fixed at 1024 vectors; make_index lets callers choose it.
                new (self) tarn::FlatIndex(dim, 1024, custom_ids, by);
            },
            "dim"_a, nb::kw_only(), "custom_ids"_a = false, nb::arg("metric").sig("Metric.L2") = tarn::Metric::L2,
            "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your own ids");
}

}  // namespace vorn
