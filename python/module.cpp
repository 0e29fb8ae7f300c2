// The vorn extension module: module attributes, free functions, and the
// registration of every class in module order.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common.h"
#include "kernels/distance.h"
#include "kernels/isa.h"
#include "io/index_io.h"
#include "core/parallel.h"

#ifndef VORN_VERSION
#error "VORN_VERSION (the version in pyproject.toml) is defined by CMakeLists.txt"
#endif

namespace vorn {
namespace {

using namespace nb::literals;

// Kernel applied to row i of a and row i of b, rows one after another on the
// calling thread (interpreter lock held).
template <class Kernel>
NumpyArray<float> row_distances(const FloatMatrix& a, const FloatMatrix& b, Kernel kernel) {
    if (a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1))
        throw std::invalid_argument("a and b must have the same shape");
    const std::size_t rows = a.shape(0);
    const std::size_t width = a.shape(1);
    std::vector<float> out(rows);
    for (std::size_t i = 0; i < rows; ++i) out[i] = kernel(a.data() + i * width, b.data() + i * width, width);
    return to_numpy(std::move(out), {rows});
}

}  // namespace
}  // namespace vorn

NB_MODULE(vorn, m) {
    using namespace vorn;
    using namespace nb::literals;

    // The module and the engine are compiled for the target's baseline; the
    // kernels for this CPU are chosen here, once, before anything else runs.
    const tarn::detail::KernelTable& kernels = tarn::detail::select_kernels();

    m.doc() = "vorn: Vector Organised Retrieval of Neighbours (flat search, IVF, PQ, re-ranking)";
    // The project's version (pyproject.toml), handed over by the build.
    m.attr("__version__") = VORN_VERSION;
    // Which kernels this process runs: "avx2", "neon" or "portable".
    m.attr("kernel_isa") = tarn::isa_name(kernels.isa);

    m.def(
        "l2_distance",
        [](FloatMatrix a, FloatMatrix b) { return row_distances(a, b, tarn::l2_distance); }, "a"_a, "b"_a,
        "Squared L2 distance between rows of two (M, D) float32 arrays.");
    m.def(
        "cosine_distance",
        [](FloatMatrix a, FloatMatrix b) { return row_distances(a, b, tarn::cosine_distance); }, "a"_a, "b"_a,
        "Cosine distance between rows of two (M, D) float32 arrays.");
    m.def(
        "set_num_threads", [](std::size_t n) { tarn::set_num_threads(n); }, "n"_a,
        "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). Does not limit BLAS's "
        "own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS).");
    m.def(
        "num_threads", [] { return tarn::num_threads(); },
        "Thread count parallel work will use (resolves the 0 default to the core count).");

    register_metric_bindings(m);   // Metric (before the index classes: their metric= default is a member)
    register_index_bindings(m);    // Index, FlatIndex
    register_ivf_bindings(m);      // PQDistance, IVFIndex
    register_hnsw_bindings(m);     // HNSWIndex
    register_refine_bindings(m);   // RefineIndex
    register_filter_bindings(m);   // FilteredView
    register_options_bindings(m);  // IndexType, IndexOptions
    register_pq_bindings(m);       // PQCodebook
    register_progress_bindings(m);  // progress

    // The default opts is one IndexOptions object built here, which is why
    // IndexOptions is registered above. Returned indexes come out as their
    // most-derived class (FlatIndex or IVFIndex), owning the engine object.
    m.def(
        "make_index",
        [](tarn::IndexType type, std::size_t dim, const tarn::IndexOptions& opts) {
            return tarn::make_index(type, dim, opts);
        },
        // `type` takes IndexType members only (no conversion from their integer values).
        nb::arg("type").noconvert(), "dim"_a, nb::arg("opts").sig("IndexOptions()") = tarn::IndexOptions(),
        "Construct a FlatIndex or IVFIndex from an IndexType and IndexOptions");

    // Reading a file can take long: the interpreter lock is released, and no
    // index lock is needed since the index is new.
    m.def(
        "load",
        [](const std::filesystem::path& path, bool mmap) {
            return call_released([&] { return mmap ? tarn::map_index(path) : tarn::load_index(path); });
        },
        "path"_a, nb::kw_only(), "mmap"_a = false,
        "Load an index saved with Index.save(path); returns a FlatIndex, IVFIndex or RefineIndex. With mmap=True "
        "the file is mapped read-only and its vectors, codes, links and ids are used in place (loading reads "
        "only metadata, and processes mapping one file share its pages); the index answers queries, get, "
        "serialize and save as usual but refuses add, remove, compact, train and enable_pq with RuntimeError");

    // Any object with a contiguous buffer (bytes, bytearray, memoryview, a
    // NumPy uint8 array) is read in place: the buffer is held exported for
    // the whole call, so it cannot be resized or freed while the interpreter
    // lock is released. A buffer of wider items (a memoryview cast to "I", a
    // float32 array) is read as its raw bytes in memory order, as
    // bytes(memoryview(data)) would give them.
    m.def(
        "deserialize",
        [](nb::handle data) {
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
                // Exporters refuse a plain byte view of a buffer that is not
                // C-contiguous, each with its own error (BufferError from a
                // memoryview, ValueError from NumPy). Such a buffer is not
                // copied behind the caller's back: it gets one TypeError,
                // like an object with no buffer at all.
                nb::python_error refused;
                Py_buffer probe;
                if (PyObject_GetBuffer(data.ptr(), &probe, PyBUF_FULL_RO) == 0) {
                    const bool contiguous = PyBuffer_IsContiguous(&probe, 'C') != 0;
                    PyBuffer_Release(&probe);
                    if (!contiguous)
                        throw nb::type_error(
                            "deserialize reads its data in place and needs a C-contiguous buffer; this one is "
                            "strided or not in C order: pass a contiguous copy, e.g. bytes(data)");
                } else {
                    PyErr_Clear();
                }
                throw refused;
            }
            struct Release {
                Py_buffer* view;
                ~Release() { PyBuffer_Release(view); }
            } release_view{&view};
            const std::span<const char> bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
            return call_released([&] { return tarn::deserialize_index(bytes); });
        },
        nb::arg("data"), nb::sig("def deserialize(data: collections.abc.Buffer) -> Index"),
        "Load an index from bytes made by Index.serialize() (or read from a saved file); returns a FlatIndex, "
        "IVFIndex or RefineIndex. Any bytes-like object is accepted and read in place");

    register_copy_bindings(m);     // _unpickle_index, _restore_settings (after deserialize, which they call)
    register_id_bindings(m);       // _ids, _filter_ids, _check_filter_rows (for vorn_ray)
    register_tuning_bindings(m);   // recall
}
