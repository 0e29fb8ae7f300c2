/*
 * Trains, stores and applies a product-quantization codebook. train copies each subspace's columns
 * out of the training rows and runs k-means on the copies in parallel, writing K centroids per
 * subspace into centroids_. build_tables then derives the by-dimension copy that encoding and the
 * query tables read, and marks the codebook trained. The SDC table is computed on the first
 * sdc_table() call, behind a mutex and an atomic flag, and is dropped whenever build_tables runs
 * again. load checks the shape and the stored centroid count before building a codebook, then
 * calls build_tables just as train does.
 */
#include "quant/pq_codebook.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "kernels/distance.h"
#include "kernels/pq_tables.h"
#include "quant/kmeans.h"
#include "core/parallel.h"
#include "io/serialize.h"

namespace tarn {

void PQCodebook::check_shape(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    // The zero checks must come first: with num_subspaces 0, the divisibility test below would
    // divide by zero.
    if (dim == 0 || num_subspaces == 0) throw std::invalid_argument("dim and num_subspaces must be >= 1");
    if (dim % num_subspaces != 0) throw std::invalid_argument("dim must be divisible by num_subspaces");
    if (centroids_per_subspace < 1 || centroids_per_subspace > 256)
        throw std::invalid_argument("centroids_per_subspace must be in [1, 256]");
}

PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace)
    : dim_(dim), num_subspaces_(num_subspaces), subspace_dim_(0), centroids_per_subspace_(centroids_per_subspace) {
    check_shape(dim, num_subspaces, centroids_per_subspace);
    // Set only after check_shape has rejected num_subspaces of 0, which is why the initializer
    // leaves it 0.
    subspace_dim_ = dim / num_subspaces;
    // K * dim must not wrap: a wrapped size would give arrays shorter than
    // the loops that index them. No such array could be allocated anyway.
    if (dim > centroids_.max_size() / centroids_per_subspace) throw std::bad_alloc();
    // Both layouts hold the same K * dim floats, one a permutation of the other.
    centroids_.assign(centroids_per_subspace * dim, 0.0f);
    centroids_by_dim_.assign(centroids_per_subspace * dim, 0.0f);
}

// No checks here: load runs check_shape and verifies centroids.size() == K * dim before calling.
// centroids_by_dim_ is only sized, all zero, until build_tables fills it.
PQCodebook::PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace,
                       std::vector<float> centroids)
    : dim_(dim),
      num_subspaces_(num_subspaces),
      subspace_dim_(dim / num_subspaces),
      centroids_per_subspace_(centroids_per_subspace),
      centroids_(std::move(centroids)),
      centroids_by_dim_(centroids_.size()) {}

void PQCodebook::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                       std::optional<std::uint32_t> seed) {
    const std::size_t K = centroids_per_subspace_;
    const std::size_t S = subspace_dim_;
    // Rejected before any work, in the codebook's terms; kmeans would otherwise reject n < K
    // itself.
    if (n < K) throw std::invalid_argument("training set must have at least centroids_per_subspace_ vectors");
    // k-means reads n full rows through the pointer; a shorter span would be
    // read past its end.
    if (n > data.size() / dim_) throw std::invalid_argument("training data holds fewer than n rows");

    // One stage for all subspaces: every k-means iteration of any subspace advances it by one, so
    // the total is M * max_iters.
    detail::Progress progress("PQ k-means", "iterations", num_subspaces_ * max_iters);
    // Subspaces train on the engine's threads, each with small products: a
    // team of BLAS threads per product would only oversubscribe the cores.
    // With a single subspace (or thread) the k-means spreads its own blocks.
    std::optional<detail::SerialBlas> serial;
    // For example, 8 workers and M = 16 give true, so subspaces run in parallel, each k-means
    // keeping its blocks on its own thread. With M = 1, or one worker, it is false and the single
    // k-means spreads its blocks over the engine threads. serial lives until train returns.
    const bool per_subspace = std::min(detail::worker_limit(), num_subspaces_) > 1;
    if (per_subspace) serial.emplace();
    const auto blocks = per_subspace ? detail::BlockThreads::caller : detail::BlockThreads::engine;
    detail::parallel_for(num_subspaces_, [&](std::size_t m) {
        std::optional<std::uint32_t> sub_seed;
        // For example, seed 4294967295 gives subspace 1 the seed 0; with no seed every subspace
        // passes nullopt.
        if (seed) sub_seed = static_cast<std::uint32_t>(*seed + static_cast<std::uint32_t>(m));  // wraps mod 2^32
        // The subspace's columns copied out: every pass of the k-means then
        // reads n * S contiguous floats instead of a slice of every row's
        // cache lines. A column slice clusters exactly like its copy.
        std::vector<float> slice(n * S);
        for (std::size_t i = 0; i < n; ++i)
            std::copy_n(data.data() + i * dim_ + m * S, S, slice.data() + i * S);
        const detail::KMeansResult r =
            detail::kmeans(slice.data(), n, S, S, K, max_iters, sub_seed, &progress, blocks);
        // Subspace m's K rows of S floats go to offset m * K * S. Each task writes a disjoint
        // range, so the tasks never write the same floats.
        std::copy(r.centroids.begin(), r.centroids.end(), centroids_.begin() + m * K * S);
    });
    // Runs after every subspace has finished, so the by-dimension copy and the dropped SDC table
    // reflect the new centroids.
    build_tables();
}

void PQCodebook::build_tables() {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, S = subspace_dim_;
    std::vector<float> by_dim(M * K * S);
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t j = 0; j < K; ++j)
            for (std::size_t d = 0; d < S; ++d) by_dim[m * K * S + d * K + j] = centroids_[(m * K + j) * S + d];
    centroids_by_dim_ = std::move(by_dim);
    // Swapping with an empty vector releases the table's memory, which clear() would keep.
    std::vector<float>().swap(sdc_table_);
    // Cleared so the next sdc_table() call rebuilds from the new centroids; build_tables runs with
    // exclusive access, so no reader races this store.
    sdc_ready_.store(false, std::memory_order_relaxed);
    trained_ = true;
}

const std::vector<float>& PQCodebook::sdc_table() const {
    // An acquire load that sees true also sees the finished table stored before the release. An
    // untrained codebook gets its empty table without locking.
    if (sdc_ready_.load(std::memory_order_acquire) || !trained_) return sdc_table_;
    std::lock_guard<std::mutex> lock(sdc_mutex_);
    // Checked again under the mutex, so a thread that waited while another built the table returns
    // it instead of building again.
    if (sdc_ready_.load(std::memory_order_relaxed)) return sdc_table_;
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, S = subspace_dim_;
    std::vector<float> sdc(M * K * K, 0.0f);
    for (std::size_t m = 0; m < M; ++m) {
        float* table = sdc.data() + m * K * K;
        // Accumulates squared differences one dimension at a time: entry (a, b) is the sum over d
        // of (c_a,d - c_b,d)^2. For example, centroids (0,0) and (3,4) give 9 + 16 = 25.
        for (std::size_t d = 0; d < S; ++d) {
            const float* col = centroids_by_dim_.data() + m * K * S + d * K;
            for (std::size_t a = 0; a < K; ++a) {
                const float ca = col[a];
                float* __restrict row = table + a * K;
                for (std::size_t b = 0; b < K; ++b) {
                    const float diff = ca - col[b];
                    row[b] = std::fma(diff, diff, row[b]);
                }
            }
        }
    }
    // Moved in before the release store, so a reader on the lock-free path never sees a partial
    // table.
    sdc_table_ = std::move(sdc);
    sdc_ready_.store(true, std::memory_order_release);
    return sdc_table_;
}

void PQCodebook::compute_adc_table(std::span<const float> x, std::span<float> out) const {
    // A batch of one for the shared kernel; out must hold M * K floats.
    const float* v[1] = {x.data()};
    float* o[1] = {out.data()};
    detail::pq_tables(detail::PqTable::adc, centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_,
                      subspace_dim_, v, o, 1);
}

void PQCodebook::compute_adc_tables(std::span<const float> x0, std::span<const float> x1, std::span<float> out0,
                                    std::span<float> out1) const {
    const float* v[2] = {x0.data(), x1.data()};
    float* o[2] = {out0.data(), out1.data()};
    detail::pq_tables(detail::PqTable::adc, centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_,
                      subspace_dim_, v, o, 2);
}

void PQCodebook::compute_adc_tables_x8(const float* x_t, float* out) const {
    // Unlike the other table functions, this one reads the centroid-major centroids_ rather than
    // the by-dimension copy.
    detail::pq_adc_tables_x8(centroids_.data(), x_t, num_subspaces_, centroids_per_subspace_, subspace_dim_, out);
}

void PQCodebook::compute_inner_table(std::span<const float> x, std::span<float> out) const {
    const float* v[1] = {x.data()};
    float* o[1] = {out.data()};
    detail::pq_tables(detail::PqTable::inner, centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_,
                      subspace_dim_, v, o, 1);
}

void PQCodebook::compute_list_term(std::span<const float> y, std::span<float> out) const {
    const float* v[1] = {y.data()};
    float* o[1] = {out.data()};
    detail::pq_tables(detail::PqTable::list_term, centroids_by_dim_.data(), num_subspaces_, centroids_per_subspace_,
                      subspace_dim_, v, o, 1);
}

void PQCodebook::encode_batch(const float* x, std::size_t n, std::uint8_t* out) const {
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_, S = subspace_dim_;
    // Subspace by subspace, so one subspace's K * S centroids stay in the
    // first-level cache while every row of the block is coded against them.
    for (std::size_t m = 0; m < M; ++m) {
        const float* cb = centroids_by_dim_.data() + m * K * S;
        // Row i's byte m goes to out[i * M + m], so each row's M bytes stay contiguous although
        // subspaces form the outer loop; K <= 256 keeps every index within a byte.
        for (std::size_t i = 0; i < n; ++i) out[i * M + m] = detail::pq_encode_slice(x + i * dim_ + m * S, cb, K, S);
    }
}

void PQCodebook::encode_into(std::span<const float> x, std::uint8_t* out, float* /*scratch*/) const {
    encode_batch(x.data(), 1, out);
}

void PQCodebook::decode(const std::uint8_t* code, float* out) const {
    const std::size_t S = subspace_dim_;
    for (std::size_t m = 0; m < num_subspaces_; ++m) {
        // For example, with K = 256, S = 4, m = 2 and code 10, the centroid starts at (512 + 10) *
        // 4 = 2088.
        const float* c = centroids_.data() + (m * centroids_per_subspace_ + code[m]) * S;
        std::copy(c, c + S, out + m * S);
    }
}

std::vector<std::uint8_t> PQCodebook::encode(std::span<const float> x) const {
    std::vector<std::uint8_t> code(num_subspaces_);
    encode_batch(x.data(), 1, code.data());
    return code;
}

float PQCodebook::distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    if (!trained_) throw std::logic_error("codebook has not been trained");
    const std::size_t M = num_subspaces_, K = centroids_per_subspace_;
    // The first call builds the lazy table; with trained_ set, the returned table holds M * K * K
    // floats.
    const float* table = sdc_table().data();
    float s = 0.0f;
    // The byte is widened before multiplying; a and b must each hold at least M bytes.
    for (std::size_t m = 0; m < M; ++m) s += table[m * K * K + std::size_t{a[m]} * K + b[m]];
    return s;
}

// Only the shape and centroids_ are written; load rebuilds the by-dimension copy, and the SDC
// table is built on demand.
void PQCodebook::save(std::ostream& out) const {
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, num_subspaces_);
    detail::write_pod<std::uint64_t>(out, centroids_per_subspace_);
    detail::write_vec(out, centroids_);
}

std::unique_ptr<PQCodebook> PQCodebook::load(std::istream& in) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto num_subspaces = detail::read_pod<std::uint64_t>(in);
    const auto centroids_per_subspace = detail::read_pod<std::uint64_t>(in);
    // Runs before any allocation and guarantees K >= 1, which the division below needs.
    check_shape(dim, num_subspaces, centroids_per_subspace);

    // The centroids are read before anything is sized from the header, so a
    // hostile dim cannot allocate more than the stream actually holds. A
    // product K * dim that does not fit in 64 bits matches no stored length.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const bool wraps = dim > kMax / centroids_per_subspace;
    const std::uint64_t expected = wraps ? kMax : centroids_per_subspace * dim;
    std::vector<float> centroids = detail::read_vec<float>(in, expected);
    if (wraps || centroids.size() != expected) detail::throw_corrupt("unexpected number of centroids");

    std::unique_ptr<PQCodebook> cb(
        new PQCodebook(dim, num_subspaces, centroids_per_subspace, std::move(centroids)));
    // Without this, the encoders and table kernels would read the all-zero by-dimension copy, and
    // has_tables() would stay false.
    cb->build_tables();
    return cb;
}

}  // namespace tarn
