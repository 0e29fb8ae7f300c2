// Python class PQCodebook. A codebook has no index lock: its methods keep the
// interpreter lock for the whole call, which is what serialises them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "common.h"
#include "quant/pq_codebook.h"

namespace vorn {

namespace {

using namespace nb::literals;

// A code byte addresses entry m * K + byte of a table; a byte of K or more
// would reach into the next subspace's row (or past the table for the last
// one), so such codes are refused. Runs after the length checks.
void check_code_values(const CodeVector& code, std::size_t centroids_per_subspace) {
    // The loop reads only code.shape(0) bytes, which each caller has already matched to
    // num_subspaces. With K=256 every uint8 passes, so the check matters only for smaller
    // codebooks: with K=16, byte 20 in subspace 0 would read entry 20, which is subspace 1's entry
    // 4.
    const std::uint8_t* bytes = code.data();
    for (std::size_t m = 0; m < code.shape(0); ++m)
        if (bytes[m] >= centroids_per_subspace)
            throw std::invalid_argument("code values must be < centroids_per_subspace");
}

}  // namespace

void register_pq_bindings(nb::module_& m) {
    // Methods take the codebook by reference, and the lambdas check shapes and code values before
    // any engine call reads the caller's arrays.
    nb::class_<tarn::PQCodebook>(m, "PQCodebook")
        .def(nb::init<std::size_t, std::size_t, std::size_t>(), "dim"_a, "num_subspaces"_a,
             "centroids_per_subspace"_a = 256, "Construct a PQ codebook; dim must be divisible by num_subspaces")
        .def(
            "train",
            [](tarn::PQCodebook& self, FloatMatrix data, std::size_t max_iters, std::optional<std::uint32_t> seed) {
                // Only the column count is checked here. The row count N goes to train separately,
                // and the span covers all N*dim floats of the matrix.
                if (data.shape(1) != self.dim())
                    throw std::invalid_argument("training vector dimension does not match codebook dimension");
                self.train(std::span<const float>(data.data(), data.size()), data.shape(0), max_iters, seed);
            },
            "data"_a, "max_iters"_a = 25, "seed"_a = nb::none(),
            "Run per-subspace k-means over (N, dim) float32 vectors and build the SDC table")
        .def(
            "encode",
            [](tarn::PQCodebook& self, FloatVector vec) {
                if (vec.shape(0) != self.dim())
                    throw std::invalid_argument("vector dimension does not match codebook dimension");
                // The engine returns the codes as a vector, and its length is what the returned
                // 1-D array is shaped from.
                std::vector<std::uint8_t> codes = self.encode(std::span<const float>(vec.data(), vec.shape(0)));
                // The length is read before the call: whether std::move(codes) empties the vector
                // before or after the shape list is built depends on argument evaluation order.
                const std::size_t count = codes.size();
                return to_numpy(std::move(codes), {count});
            },
            "vec"_a, "Encode a (dim,) vector into num_subspaces uint8 codes")
        .def(
            "compute_adc_table",
            [](tarn::PQCodebook& self, FloatVector query) {
                if (query.shape(0) != self.dim())
                    throw std::invalid_argument("query dimension does not match codebook dimension");
                // One float per (subspace, centroid) pair, one row per subspace. For example, 8
                // subspaces of 256 centroids give 2048 entries, addressed as m * K + byte in
                // distance_adc.
                const std::size_t entries = self.num_subspaces() * self.centroids_per_subspace();
                // Zero-filled, then written in place by the engine through the span.
                std::vector<float> table(entries, 0.0f);
                self.compute_adc_table(std::span<const float>(query.data(), query.shape(0)), table);
                return to_numpy(std::move(table), {entries});
            },
            "query"_a, "Distances from each query slice to every centroid; reuse across many codes")
        .def(
            "distance_adc",
            [](tarn::PQCodebook& self, FloatVector table, CodeVector code) {
                const std::size_t subspaces = self.num_subspaces();
                const std::size_t centroids = self.centroids_per_subspace();
                // The table's length, M*K, is the only thing checked against this codebook.
                if (table.shape(0) != subspaces * centroids)
                    throw std::invalid_argument("table must come from compute_adc_table");
                if (code.shape(0) != subspaces) throw std::invalid_argument("code length must equal num_subspaces");
                // Runs after both length checks, so it reads exactly num_subspaces bytes, each of
                // which must then be < K.
                check_code_values(code, centroids);
                // No engine function: the float32 sum of one entry per
                // subspace, in subspace order.
                const float* entries = table.data();
                const std::uint8_t* bytes = code.data();
                float sum = 0.0f;
                // Example with M=2, K=4 and code [3, 1]: sum = entries[0*4+3] + entries[1*4+1] =
                // entries[3] + entries[5].
                for (std::size_t s = 0; s < subspaces; ++s) sum += entries[s * centroids + bytes[s]];
                // No square root is taken, so the result stays on the squared-L2 scale of the
                // table's entries.
                return sum;
            },
            "table"_a, "code"_a, "Approximate squared L2 between the table's query and a code")
        .def(
            "distance_sdc",
            [](tarn::PQCodebook& self, CodeVector query_code, CodeVector code) {
                const std::size_t subspaces = self.num_subspaces();
                // Both codes must have num_subspaces bytes before either one's values are read.
                if (query_code.shape(0) != subspaces || code.shape(0) != subspaces)
                    throw std::invalid_argument("code length must equal num_subspaces");
                // Each byte of both codes must be < K before the engine looks it up in its SDC
                // table.
                check_code_values(query_code, self.centroids_per_subspace());
                check_code_values(code, self.centroids_per_subspace());
                // Each span is exactly num_subspaces long, matching the lengths checked above.
                return self.distance_sdc(std::span<const std::uint8_t>(query_code.data(), subspaces),
                                         std::span<const std::uint8_t>(code.data(), subspaces));
            },
            "query_code"_a, "code"_a, "Approximate squared L2 between two codes via the precomputed SDC table")
        .def("dim", &tarn::PQCodebook::dim)
        .def("num_subspaces", &tarn::PQCodebook::num_subspaces)
        .def("centroids_per_subspace", &tarn::PQCodebook::centroids_per_subspace);
}

}  // namespace vorn
