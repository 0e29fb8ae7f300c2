// Python classes Index (the seven methods every index shares) and FlatIndex.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "flat_index.h"
#include "index_io.h"
#include "memory_limit.h"

namespace vorn {

namespace {

using namespace nb::literals;

// Raised when the padded (n, k) result of batch_query cannot exist. Set as a
// Python error directly so that the message can name the sizes.
[[noreturn]] void raise_result_too_large(std::size_t n, std::size_t k) {
    const std::string message = "batch_query result of " + std::to_string(n) + " x " + std::to_string(k) +
                                " entries is too large to allocate";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw nb::python_error();
}

void add(tarn::Index& self, FloatMatrix data, std::optional<IdsArg> ids) {
    if (data.shape(1) != self.dim())
        throw std::invalid_argument("vector dimension does not match index dimension");
    const std::size_t n = data.shape(0);

    std::optional<IdArray> id_array;
    const std::int64_t* id_ptr = nullptr;
    if (ids) {
        id_array = ids_to_int64(*ids);
        if (id_array->shape(0) != n) throw std::invalid_argument("ids must have one entry per row of data");
        // Given ids are never a null pointer, not even an empty batch's: null
        // means "no ids" to the engine.
        static constexpr std::int64_t kNoIds[1] = {0};
        id_ptr = id_array->data() != nullptr ? id_array->data() : kNoIds;
    }

    const std::span<const float> rows(data.data(), data.size());
    with_progress([&] { call_exclusive_guarded(self, "add", [&] { self.add_batch(rows, n, id_ptr); }); });
}

std::size_t remove(tarn::Index& self, IdsArg ids) {
    const IdArray id_array = ids_to_int64(ids);
    const std::span<const std::int64_t> span(id_array.data(), id_array.shape(0));
    return call_exclusive_guarded(self, "remove", [&] { return self.remove(span); });
}

std::pair<NumpyArray<std::int64_t>, NumpyArray<float>> query(tarn::Index& self, FloatVector query,
                                                             std::size_t k) {
    if (query.shape(0) != self.dim())
        throw std::invalid_argument("query dimension does not match index dimension");
    const std::span<const float> q(query.data(), query.shape(0));

    const std::vector<tarn::Neighbor> found = call_shared(self, [&] { return self.query(q, k); });

    const std::size_t count = found.size();
    std::vector<std::int64_t> ids(count);
    std::vector<float> distances(count);
    for (std::size_t i = 0; i < count; ++i) {
        ids[i] = found[i].id;
        distances[i] = found[i].distance;
    }
    return {to_numpy(std::move(ids), {count}), to_numpy(std::move(distances), {count})};
}

std::pair<NumpyArray<std::int64_t>, NumpyArray<float>> batch_query(tarn::Index& self, FloatMatrix query,
                                                                   std::size_t k) {
    if (query.shape(1) != self.dim())
        throw std::invalid_argument("query dimension does not match index dimension");
    const std::size_t n = query.shape(0);

    // The padded result is allocated before the engine runs, so a result that
    // cannot exist (n * k overflowing, or more memory than the machine can
    // still give) fails at once instead of after a full search. With
    // overcommit, asking for more would not fail but get the process killed
    // while the padding is written. Each entry costs its id and distance here
    // plus, at worst, one Neighbor in the engine's per-query lists.
    // Results under 64 MiB skip reading the figure (a few file reads).
    constexpr std::size_t kEntryBytes = sizeof(std::int64_t) + sizeof(float) + sizeof(tarn::Neighbor);
    constexpr std::size_t kAlwaysFits = std::size_t{64} << 20;
    std::size_t total = 0, bytes = 0;
    if (__builtin_mul_overflow(n, k, &total) || __builtin_mul_overflow(total, kEntryBytes, &bytes) ||
        (bytes > kAlwaysFits && bytes > available_memory_bytes()))
        raise_result_too_large(n, k);
    std::vector<std::int64_t> ids;
    std::vector<float> distances;
    try {
        ids.assign(total, -1);
        distances.assign(total, std::numeric_limits<float>::infinity());
    } catch (const std::bad_alloc&) {
        raise_result_too_large(n, k);
    } catch (const std::length_error&) {
        raise_result_too_large(n, k);
    }

    const std::span<const float> rows(query.data(), query.size());
    const std::vector<std::vector<tarn::Neighbor>> found =
        with_progress([&] { return call_shared(self, [&] { return self.query_batch(rows, n, k); }); });

    // Rows shorter than k keep their -1 / +inf padding.
    for (std::size_t r = 0; r < n && r < found.size(); ++r) {
        const std::vector<tarn::Neighbor>& row = found[r];
        const std::size_t count = std::min(row.size(), k);
        for (std::size_t i = 0; i < count; ++i) {
            ids[r * k + i] = row[i].id;
            distances[r * k + i] = row[i].distance;
        }
    }
    return {to_numpy(std::move(ids), {n, k}), to_numpy(std::move(distances), {n, k})};
}

NumpyArray<float> get(tarn::Index& self, IdsArg ids) {
    const IdArray id_array = ids_to_int64(ids);
    const std::span<const std::int64_t> span(id_array.data(), id_array.shape(0));
    std::vector<float> rows = call_shared(self, [&] { return self.get(span); });
    return to_numpy(std::move(rows), {span.size(), self.dim()});
}

NumpyArray<bool> contains(tarn::Index& self, IdsArg ids) {
    const IdArray id_array = ids_to_int64(ids);
    const std::size_t n = id_array.shape(0);
    const std::int64_t* id = id_array.data();
    // One byte per answer (0 or 1), which is NumPy's bool layout.
    auto found = std::make_unique<std::vector<std::uint8_t>>(call_shared(self, [&] {
        std::vector<std::uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = self.contains(id[i]) ? 1 : 0;
        return out;
    }));
    bool* data = reinterpret_cast<bool*>(found->data());
    nb::capsule owner(found.get(), [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
    found.release();  // the capsule owns it now
    return NumpyArray<bool>(data, {n}, owner);
}

}  // namespace

void register_index_bindings(nb::module_& m) {
    nb::class_<tarn::Index>(m, "Index")
        .def(
            "save",
            [](tarn::Index& self, const std::filesystem::path& path) {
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
            [](tarn::Index& self) { call_exclusive_guarded(self, "compact", [&] { self.compact(); }); },
            "Drop deleted vectors, releasing their memory and file space. Ids, answers and their order stay "
            "the same, and new ids continue as before; a RefineIndex compacts its base with it")
        // Fixed at construction, but compact() rebuilds the id map that holds
        // it: read under the shared lock like size().
        .def_prop_ro(
            "custom_ids", [](tarn::Index& self) { return call_shared(self, [&] { return self.custom_ids(); }); },
            "True if add() takes the caller's ids (custom_ids=True), False if ids are assigned in sequence")
        .def(
            "serialize",
            [](tarn::Index& self) {
                const std::string bytes = call_shared(self, [&] { return tarn::serialize_index(self); });
                return nb::bytes(bytes.data(), bytes.size());
            },
            "The index as bytes, exactly what save(path) writes to its file; vorn.deserialize(data) reads them "
            "back")
        .def("contains", &contains, "ids"_a,
             "For each id, whether a live (added and not removed) vector has it; a bool array of len(ids)")
        // Pickling, copy.copy and copy.deepcopy go through the file bytes, so
        // a copy is what save then load would give (a RefineIndex with its
        // base); settings the file does not hold come back at their defaults.
        .def("__reduce__", [](nb::handle self) {
            nb::object rebuild = nb::module_::import_("vorn").attr("_unpickle_index");
            return nb::make_tuple(rebuild, nb::make_tuple(self.attr("serialize")()));
        });

    nb::class_<tarn::FlatIndex, tarn::Index>(m, "FlatIndex")
        .def(
            "__init__",
            [](tarn::FlatIndex* self, std::size_t dim, bool custom_ids) {
                // Capacity hint fixed at 1024 vectors; make_index lets callers choose it.
                new (self) tarn::FlatIndex(dim, 1024, custom_ids);
            },
            "dim"_a, nb::kw_only(), "custom_ids"_a = false,
            "Construct FlatIndex with vector dimension; custom_ids=True makes add() take your own ids");
}

}  // namespace vorn
