// Lloyd's k-means with BLAS-backed assignment and empty-cluster reseeding:
// the trainer of IVF's coarse cells and of every PQ subspace.
//
// Deterministic for a seed: the same points, k and seed give the same
// centroids bit for bit at any thread count (nearest-centroid ties go to the
// lower centroid). Free functions over
// caller-owned arrays; each call runs on the engine's worker threads and
// reports progress through the calling thread's observer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/parallel.h"

namespace tarn::detail {

struct KMeansResult {
    std::vector<float> centroids;           // k rows of dim floats
    std::vector<std::uint32_t> assignments;  // one cluster per point
};

// Uniform integer in [lo, hi] from a 32-bit Mersenne Twister, by a fixed rule
// (multiply-shift with rejection) so a seed selects the same values on every
// platform and standard library.
std::uint64_t uniform_draw(std::mt19937& engine, std::uint64_t lo, std::uint64_t hi);

// How assign_nearest spreads its blocks: over the engine's threads (each
// block's product then runs on one BLAS thread), or all on the calling thread
// (for callers that already run one k-means per engine thread).
enum class BlockThreads { engine, caller };

// Points are n rows of dim floats, row i starting i * stride floats after data.
// Throws std::invalid_argument "kmeans: need at least k points" when n < k,
// then for k or dim of 0, stride below dim, or k, dim or stride too large for
// the 32-bit sizes of the BLAS interface. Each iteration advances `progress`
// by one (a "k-means" stage of max_iters iterations of its own when null).
// The result does not depend on `threads` nor on the engine's thread count.
KMeansResult kmeans(const float* data, std::size_t n, std::size_t stride, std::size_t dim, std::size_t k,
                    std::size_t max_iters, std::optional<std::uint32_t> seed, Progress* progress = nullptr,
                    BlockThreads threads = BlockThreads::engine);

// Nearest centroid of every point by one BLAS product per block of at most
// 1024 points; ties go to the lowest centroid number. Throws
// std::invalid_argument for the same k, dim and stride problems as kmeans.
// Checks `progress` (if given) before every block. With several blocks and
// engine threads, blocks run in parallel, each product on one BLAS thread:
// the library splits a product over its threads by output blocks, never
// along the summed dimension, so every score, and so every answer, is the
// one a single call on all BLAS threads gives.
void assign_nearest(const float* data, std::size_t n, std::size_t stride, const float* centroids, std::size_t k,
                    std::size_t dim, std::uint32_t* out, Progress* progress = nullptr,
                    BlockThreads threads = BlockThreads::engine);

// Linear scan with the exact kernel; ties go to the lowest index; 0 when no
// distance is below the largest finite float.
std::size_t nearest_centroid(const float* vec, const float* centroids, std::size_t k, std::size_t dim);

// Test seam: when set, called with the row count of every block product that
// assign_nearest issues, in block order on the calling thread, before any of
// those products starts. Not for production use.
using AssignBlockHook = void (*)(std::size_t rows);
void set_assign_block_hook(AssignBlockHook hook);

// Gives every empty cluster (count 0) a new centroid: the points farthest from
// their own centroid first, then splits of the largest cluster.
void reseed_empty_clusters(const float* data, std::size_t n, std::size_t stride, std::size_t dim, float* centroids,
                           std::size_t k, std::span<const std::uint32_t> assignments,
                           std::span<std::uint64_t> counts);

}  // namespace tarn::detail
