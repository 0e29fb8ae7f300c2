#include "quant/kmeans.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "kernels/distance.h"

namespace tarn::detail {
namespace {

constexpr std::size_t kBlockRows = 1024;
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

std::atomic<AssignBlockHook> g_block_hook{nullptr};

// The products take 32-bit sizes; anything larger is refused up front with a
// message that names the argument.
void check_shape(const char* who, std::size_t k, std::size_t dim, std::size_t stride) {
    const auto fail = [who](const char* what) { throw std::invalid_argument(std::string(who) + ": " + what); };
    if (k == 0) fail("k must be >= 1");
    if (dim == 0) fail("dim must be >= 1");
    if (stride < dim) fail("stride must be >= dim");
    if (!blas_size_ok(k)) fail("k exceeds the 32-bit BLAS size limit");
    if (!blas_size_ok(dim)) fail("dim exceeds the 32-bit BLAS size limit");
    if (!blas_size_ok(stride)) fail("stride exceeds the 32-bit BLAS size limit");
}



}  // namespace

void set_assign_block_hook(AssignBlockHook hook) { g_block_hook.store(hook, std::memory_order_release); }

std::uint64_t uniform_draw(std::mt19937& engine, std::uint64_t lo, std::uint64_t hi) {
    if (hi < lo) throw std::invalid_argument("uniform_draw: lo must not exceed hi");
    const std::uint64_t r = hi - lo;
    if (r < kTwo32 - 1) {
        // Multiply-shift: the high word of x * m is uniform in [0, m) once the
        // low words that would bias it (below 2^32 mod m) are rejected.
        const std::uint64_t m = r + 1;
        std::uint64_t p = static_cast<std::uint64_t>(static_cast<std::uint32_t>(engine())) * m;
        if ((p & 0xffffffffu) < m) {
            const std::uint64_t t = (kTwo32 - m) % m;
            while ((p & 0xffffffffu) < t) p = static_cast<std::uint64_t>(static_cast<std::uint32_t>(engine())) * m;
        }
        return lo + (p >> 32);
    }
    if (r == kTwo32 - 1) return lo + static_cast<std::uint32_t>(engine());
    // Wider ranges: a uniform high word, then a raw low word, retried until
    // the pair lands inside [0, r].
    for (;;) {
        const std::uint64_t h = uniform_draw(engine, 0, r >> 32);
        const std::uint64_t v = (h << 32) + static_cast<std::uint32_t>(engine());
        if (v <= r && v >= (h << 32)) return lo + v;
    }
}

std::size_t nearest_centroid(const float* vec, const float* centroids, std::size_t k, std::size_t dim) {
    float best = std::numeric_limits<float>::max();
    std::size_t best_j = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const float d = l2_distance(vec, centroids + j * dim, dim);
        if (d < best) {
            best = d;
            best_j = j;
        }
    }
    return best_j;
}

void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids, std::size_t k,
                    std::size_t dim, std::uint32_t* out, Progress* progress, BlockThreads threads) {
    check_shape("assign_nearest", k, dim, stride);
    if (n == 0) return;

    std::vector<float> norms(k);
    for (std::size_t j = 0; j < k; ++j) {
        const float* c = centroids + j * dim;
        float s = 0.0f;
        for (std::size_t d = 0; d < dim; ++d) s += c[d] * c[d];
        norms[j] = s;
    }

    const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
    if (const AssignBlockHook hook = g_block_hook.load(std::memory_order_acquire))
        for (std::size_t b = 0; b < blocks; ++b) hook(std::min(kBlockRows, n - b * kBlockRows));

    // Scores of one block (rows x k, leading dimension k) and the nearest
    // centroid of each of its rows. All sizes are already known to fit in an
    // int. g is scratch of at least rows * k floats.
    //
    // A block's scores larger than kUncachedProductFloats do not stay in cache
    // until the next product, so the library's own clearing of them (a full
    // extra write) is replaced by clearing each row right after its
    // selection, while it is still cached: the scratch then starts out zero
    // and stays so between products. Smaller blocks are cheaper to let the
    // library clear.
    const bool cleared = std::min(n, kBlockRows) * k > kUncachedProductFloats;
    const auto assign_block = [&](std::size_t b, float* g) {
        const std::size_t start = b * kBlockRows;
        const std::size_t rows = std::min(kBlockRows, n - start);
        if (progress != nullptr) progress->check();
        product_nt(data + start * stride, rows, stride, centroids, k, dim, dim, g, k,
                   cleared ? ProductOutput::zeroed : ProductOutput::overwrite);
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = g + r * k;
            out[start + r] = nearest_from_products(row, norms.data(), k);
            if (cleared) clear_floats(row, k);
        }
    };
    const auto scratch_of = [cleared](std::size_t floats) {
        return cleared ? std::make_unique<float[]>(floats) : std::make_unique_for_overwrite<float[]>(floats);
    };

    // One scratch product per thread, never more than kBlockRows rows; the
    // first block is the largest, so its size is enough for every block.
    const std::size_t block_cap = std::min(n, kBlockRows);
    const std::size_t workers =
        threads == BlockThreads::engine ? std::min(worker_limit(), blocks) : std::size_t{1};
    if (workers <= 1) {
        const auto g = scratch_of(block_cap * k);
        for (std::size_t b = 0; b < blocks; ++b) assign_block(b, g.get());
        return;
    }
    // Blocks on the engine's threads, one BLAS thread each: the selection
    // after each product runs in parallel too, and the cores are not shared
    // between two teams of threads. Each worker claims blocks until none is
    // left, into scratch of its own.
    const std::size_t scratch = block_cap * k;
    const auto g = scratch_of(workers * scratch);
    std::atomic<std::size_t> next{0};
    SerialBlas serial;
    parallel_for(workers, [&](std::size_t w) {
        for (std::size_t b = next.fetch_add(1); b < blocks; b = next.fetch_add(1))
            assign_block(b, g.get() + w * scratch);
    });
}

void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim, float* centroids,
                           std::size_t k, std::span<const std::uint32_t> assignments,
                           std::span<std::uint64_t> counts) {
    if (assignments.size() < n) throw std::invalid_argument("reseed_empty_clusters: fewer assignments than points");
    if (counts.size() < k) throw std::invalid_argument("reseed_empty_clusters: fewer counts than clusters");

    std::vector<std::size_t> empty;
    for (std::size_t c = 0; c < k; ++c)
        if (counts[c] == 0) empty.push_back(c);
    if (empty.empty()) return;

    // Bounded min-heap of the |E| farthest points, ordered by (distance,
    // point); the top is the nearest of the kept ones. Only a strictly
    // farther point replaces it, so equal distances keep the earlier points.
    using Pick = std::pair<float, std::size_t>;
    std::vector<Pick> heap;
    heap.reserve(empty.size());
    const auto top_is_smallest = std::greater<Pick>();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = assignments[i];
        if (a >= k) throw std::invalid_argument("reseed_empty_clusters: assignment out of range");
        const float dist = l2_distance(data + i * stride, centroids + static_cast<std::size_t>(a) * dim, dim);
        // Points (almost) on their centroid would only duplicate it; a NaN
        // distance cannot be ordered and would seed a NaN centroid.
        if (!(dist >= 1e-6f)) continue;
        if (heap.size() < empty.size()) {
            heap.emplace_back(dist, i);
            std::push_heap(heap.begin(), heap.end(), top_is_smallest);
        } else if (dist > heap.front().first) {
            std::pop_heap(heap.begin(), heap.end(), top_is_smallest);
            heap.back() = Pick(dist, i);
            std::push_heap(heap.begin(), heap.end(), top_is_smallest);
        }
    }

    // Popping in increasing order: the first empty cluster gets the nearest
    // chosen point. These clusters keep count 0.
    std::sort(heap.begin(), heap.end());
    std::size_t e = 0;
    for (; e < heap.size(); ++e) {
        const float* p = data + heap[e].second * stride;
        std::copy(p, p + dim, centroids + empty[e] * dim);
    }

    // Not enough distinct points: split the largest cluster (first one on
    // ties), nudging the two copies apart by 1 +- 2^-10.
    for (; e < empty.size(); ++e) {
        const std::size_t target = empty[e];
        std::size_t big = 0;
        for (std::size_t c = 1; c < k; ++c)
            if (counts[c] > counts[big]) big = c;
        float* cb = centroids + big * dim;
        float* ce = centroids + target * dim;
        for (std::size_t d = 0; d < dim; ++d) {
            const float v = cb[d];
            ce[d] = v * 1.0009765625f;
            cb[d] = v * 0.9990234375f;
        }
        counts[target] = counts[big] / 2;
        counts[big] -= counts[target];
    }
}

KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim, std::size_t k,
                    std::size_t max_iters, std::optional<std::uint32_t> seed, Progress* progress,
                    BlockThreads threads) {
    if (n < k) throw std::invalid_argument("kmeans: need at least k points");
    check_shape("kmeans", k, dim, stride);
    std::optional<Progress> own_progress;
    if (progress == nullptr) progress = &own_progress.emplace("k-means", "iterations", max_iters);

    std::mt19937 engine(seed ? *seed : static_cast<std::uint32_t>(std::random_device("default")()));

    KMeansResult result;
    result.centroids.resize(k * dim);
    float* centroids = result.centroids.data();

    // Partial Fisher-Yates over the point numbers 0 .. n-1. Only the entries
    // touched by a swap differ from their own number, so a map of those keeps
    // the shuffle O(k) in memory whatever n is.
    {
        std::unordered_map<std::size_t, std::size_t> moved;
        moved.reserve(2 * k);
        const auto entry = [&moved](std::size_t i) {
            const auto it = moved.find(i);
            return it == moved.end() ? i : it->second;
        };
        for (std::size_t j = 0; j < k; ++j) {
            const auto s = static_cast<std::size_t>(uniform_draw(engine, j, n - 1));
            const std::size_t at_j = entry(j);
            const std::size_t at_s = entry(s);
            moved[s] = at_j;
            moved[j] = at_s;
            const float* p = data + at_s * stride;
            std::copy(p, p + dim, centroids + j * dim);
        }
    }

    result.assignments.assign(n, 0);
    std::uint32_t* assign = result.assignments.data();
    std::vector<float> next(k * dim);
    std::vector<std::uint64_t> counts(k);

    for (std::size_t it = 0; it < max_iters; ++it) {
        assign_nearest(data, n, stride, centroids, k, dim, assign, progress, threads);

        std::fill(next.begin(), next.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        float* __restrict sums = next.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = assign[i];
            const float* __restrict p = data + i * stride;
            float* __restrict dst = sums + c * dim;
            for (std::size_t d = 0; d < dim; ++d) dst[d] += p[d];
            ++counts[c];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;
            const auto cnt = static_cast<float>(counts[c]);
            float* dst = sums + c * dim;
            for (std::size_t d = 0; d < dim; ++d) dst[d] /= cnt;
        }

        reseed_empty_clusters(data, n, stride, dim, next.data(), k, result.assignments, counts);
        result.centroids.swap(next);
        centroids = result.centroids.data();
        progress->advance(1);
    }

    assign_nearest(data, n, stride, centroids, k, dim, assign, nullptr, threads);
    return result;
}

}  // namespace tarn::detail
