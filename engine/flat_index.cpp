#include "flat_index.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "distance.h"
#include "parallel.h"
#include "serialize.h"

namespace tarn {

namespace {

using detail::Candidate;
using detail::candidate_less;

}  // namespace

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids) : dim_(dim), id_map_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // dim * capacity must not wrap around to a small, silently wrong reserve.
    if (capacity > data_.max_size() / dim) throw std::length_error("FlatIndex capacity too large for this dim");
    data_.reserve(dim * capacity);
}

void FlatIndex::do_add(std::span<const float> data) {
    FlatIndex::do_add_batch(data.first(dim_), 1, nullptr);
}

void FlatIndex::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    // The id map checks every rule before it changes anything. If the rows
    // then cannot be stored, its new slots are taken back, so data_ always
    // holds exactly slots() rows. The rows are copied in chunks of about
    // 64 MiB, each a step of progress; a stop in between takes the copied rows
    // back the same way.
    const std::uint64_t old_slots = id_map_.slots();
    const std::size_t old_values = data_.size();
    id_map_.add(n, ids);
    try {
        detail::Progress progress("add", "rows", n);
        const std::size_t chunk = std::max<std::size_t>(1, (std::size_t{64} << 20) / (dim_ * sizeof(float)));
        for (std::size_t start = 0; start < n; start += chunk) {
            const std::size_t rows = std::min(chunk, n - start);
            const auto first = data.begin() + static_cast<std::ptrdiff_t>(start * dim_);
            data_.insert(data_.end(), first, first + static_cast<std::ptrdiff_t>(rows * dim_));
            progress.advance(rows);
        }
    } catch (...) {
        data_.resize(old_values);
        id_map_.truncate(old_slots);
        throw;
    }
}

namespace {

// The k best (distance, slot) pairs seen so far, as a max-heap. Offered in
// ascending slot order, an equal distance never displaces a kept pair, so the
// earlier slot wins ties.
class TopK {
public:
    explicit TopK(std::size_t cap) : cap_(cap) { heap_.reserve(cap); }

    void offer(const Candidate& c) {
        if (heap_.size() < cap_) {
            heap_.push_back(c);
            std::push_heap(heap_.begin(), heap_.end(), candidate_less);
        } else if (candidate_less(c, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), candidate_less);
            heap_.back() = c;
            std::push_heap(heap_.begin(), heap_.end(), candidate_less);
        }
    }

    // Empties the heap into a list in ascending (distance, slot) order.
    std::vector<Neighbor> finish(const detail::IdMap& ids) {
        std::vector<Neighbor> result(heap_.size());
        for (std::size_t i = heap_.size(); i > 0; --i) {
            const Candidate& top = heap_.front();
            result[i - 1] = Neighbor{ids.id_of(top.slot), top.distance};
            std::pop_heap(heap_.begin(), heap_.end(), candidate_less);
            heap_.pop_back();
        }
        return result;
    }

private:
    std::size_t cap_;
    std::vector<Candidate> heap_;
};

// Queries scored together per pass over the rows: 16 rows of up to a few
// hundred floats stay in L1 while each stored row is streamed once.
constexpr std::size_t kQueryBlock = 16;

}  // namespace

std::vector<Neighbor> FlatIndex::query(std::span<const float> x, std::size_t k) const {
    const std::uint64_t slots = id_map_.slots();
    if (slots == 0 || k == 0) return {};
    // Never reserve k itself: callers may ask for far more than is stored.
    TopK top(static_cast<std::size_t>(std::min<std::uint64_t>(k, id_map_.live())));
    const float* row = data_.data();
    std::uint64_t s = 0;
    // Four rows at a time through the four-chain kernel (same distances as
    // one call per row), then offered in slot order.
    for (; s + 4 <= slots; s += 4, row += 4 * dim_) {
        const float* rows[4] = {row, row + dim_, row + 2 * dim_, row + 3 * dim_};
        float d[4];
        detail::l2_distance_avx2_x4(rows, x.data(), dim_, d);
        for (std::uint64_t j = 0; j < 4; ++j)
            if (!id_map_.is_deleted(s + j)) top.offer(Candidate{d[j], s + j});
    }
    for (; s < slots; ++s, row += dim_) {
        if (id_map_.is_deleted(s)) continue;
        top.offer(Candidate{l2_distance_avx2(row, x.data(), dim_), s});
    }
    return top.finish(id_map_);
}

std::vector<std::vector<Neighbor>> FlatIndex::query_batch(std::span<const float> data, std::size_t n,
                                                          std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::uint64_t slots = id_map_.slots();
    if (n == 0 || slots == 0 || k == 0) return results;
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(k, id_map_.live()));
    if (dim_ >= kPrefilterMinDim && n >= kPrefilterMinQueries && cap < id_map_.live() &&
        query_batch_prefiltered(data.data(), n, cap, results))
        return results;
    // Small batches still spread over every worker thread.
    const std::size_t threads = std::max<std::size_t>(1, detail::worker_limit());
    const std::size_t block = std::clamp<std::size_t>((n + threads - 1) / threads, 1, kQueryBlock);
    const std::size_t blocks = (n + block - 1) / block;
    detail::Progress progress("query", "queries", n);
    detail::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t q0 = b * block;
        const std::size_t qn = std::min(block, n - q0);
        const float* queries = data.data() + q0 * dim_;
        std::vector<TopK> tops;
        tops.reserve(qn);
        for (std::size_t j = 0; j < qn; ++j) tops.emplace_back(cap);
        const float* row = data_.data();
        float d[4];
        for (std::uint64_t s = 0; s < slots; ++s, row += dim_) {
            if (id_map_.is_deleted(s)) continue;
            std::size_t j = 0;
            for (; j + 4 <= qn; j += 4) {
                const float* q[4] = {queries + j * dim_, queries + (j + 1) * dim_, queries + (j + 2) * dim_,
                                     queries + (j + 3) * dim_};
                detail::l2_distance_avx2_x4(q, row, dim_, d);
                for (std::size_t t = 0; t < 4; ++t) tops[j + t].offer(Candidate{d[t], s});
            }
            for (; j < qn; ++j) tops[j].offer(Candidate{l2_distance_avx2(row, queries + j * dim_, dim_), s});
        }
        for (std::size_t j = 0; j < qn; ++j) results[q0 + j] = tops[j].finish(id_map_);
        progress.advance(qn);
    });
    return results;
}

// Prefiltered batch search. One BLAS product per block of queries gives
// every (query, row) pair an approximate distance g = |x|^2 + |y|^2 - 2 x.y.
// Both g and the exact kernel distance d lie within
//     e(x, y) = (4 * dim + 32) * 2^-24 * (|x| + |y|)^2 + dim * 2^-120
// of the true squared distance (a few times the worst-case float rounding of
// a dim-term sum of products bounded by |x||y|, plus underflow), so
// |g - d| <= 2 e. Let t be the cap-th smallest g among live rows and
// U = t + 2 e(x, y_max) with y_max the largest stored norm: the cap exact
// smallest distances are all <= U, and any row whose g - 2 e(x, y) > U has
// d > U, strictly worse than every row of the answer. The survivors are then
// scored with the exact kernel and offered in slot order, which reproduces
// query()'s answer bit for bit, ties included. Non-finite norms leave the
// bound meaningless: such queries (or the whole batch, for a stored row) use
// the plain scan.
bool FlatIndex::query_batch_prefiltered(const float* queries, std::size_t n, std::size_t cap,
                                        std::vector<std::vector<Neighbor>>& results) const {
    const std::uint64_t slots = id_map_.slots();
    if (slots > static_cast<std::uint64_t>(INT_MAX) || dim_ > static_cast<std::size_t>(INT_MAX)) return false;
    const std::size_t rows = static_cast<std::size_t>(slots);

    detail::Progress progress("query", "queries", n);
    std::vector<float> row_sq(rows);
    std::atomic<bool> finite{true};
    constexpr std::size_t kNormChunk = 4096;
    detail::parallel_for((rows + kNormChunk - 1) / kNormChunk, [&](std::size_t c) {
        progress.check();
        const std::size_t end = std::min(rows, (c + 1) * kNormChunk);
        for (std::size_t s = c * kNormChunk; s < end; ++s) {
            const float* y = data_.data() + s * dim_;
            float acc = 0.0f;
            for (std::size_t i = 0; i < dim_; ++i) acc += y[i] * y[i];
            row_sq[s] = acc;
            if (!std::isfinite(acc) && !id_map_.is_deleted(s)) finite.store(false, std::memory_order_relaxed);
        }
    });
    if (!finite.load()) return false;
    std::vector<double> row_norm(rows);
    double max_row = 0.0;
    for (std::size_t s = 0; s < rows; ++s) {
        row_norm[s] = std::sqrt(static_cast<double>(row_sq[s]));
        if (!id_map_.is_deleted(s)) max_row = std::max(max_row, row_norm[s]);
    }
    const bool any_deleted = id_map_.deleted_count() != 0;

    const double rel = (4.0 * static_cast<double>(dim_) + 32.0) * 0x1p-24;
    const double abs_err = static_cast<double>(dim_) * 0x1p-120;
    auto margin = [&](double a, double b) { return 2.0 * (rel * (a + b) * (a + b) + abs_err); };

    // Queries per product: the score block stays within 64 MiB.
    const std::size_t block =
        std::clamp<std::size_t>((std::size_t{64} << 20) / (rows * sizeof(float)), 1, std::size_t{256});
    std::vector<float> scores(std::min(block, n) * rows);
    for (std::size_t q0 = 0; q0 < n; q0 += block) {
        const std::size_t qn = std::min(block, n - q0);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(qn), static_cast<int>(rows),
                    static_cast<int>(dim_), 1.0f, queries + q0 * dim_, static_cast<int>(dim_), data_.data(),
                    static_cast<int>(dim_), 0.0f, scores.data(), static_cast<int>(rows));
        detail::parallel_for(qn, [&](std::size_t j) {
            const float* x = queries + (q0 + j) * dim_;
            float x_sq = 0.0f;
            for (std::size_t i = 0; i < dim_; ++i) x_sq += x[i] * x[i];
            TopK top(cap);
            const auto deleted = [this](std::uint64_t s) { return id_map_.is_deleted(s); };
            if (!std::isfinite(x_sq)) {
                for (std::uint64_t s = 0; s < slots; ++s)
                    if (!deleted(s)) top.offer(Candidate{l2_distance_avx2(data_.data() + s * dim_, x, dim_), s});
                results[q0 + j] = top.finish(id_map_);
                progress.advance(1);
                return;
            }
            const double a = std::sqrt(static_cast<double>(x_sq));
            // Dot products in, approximate distances out. Their float rounding
            // (a few ulps of (|x| + |y|)^2) is far inside the margin's slack.
            float* __restrict g = scores.data() + j * rows;
            const float* __restrict rs = row_sq.data();
            for (std::size_t s = 0; s < rows; ++s) g[s] = (x_sq + rs[s]) - 2.0f * g[s];
            std::vector<float> live_g;
            if (any_deleted) {
                live_g.reserve(static_cast<std::size_t>(id_map_.live()));
                for (std::size_t s = 0; s < rows; ++s)
                    if (!deleted(s)) live_g.push_back(g[s]);
            } else {
                live_g.assign(g, g + rows);
            }
            std::nth_element(live_g.begin(), live_g.begin() + static_cast<std::ptrdiff_t>(cap - 1), live_g.end());
            const double bound = static_cast<double>(live_g[cap - 1]) + margin(a, max_row);
            // Rows above this fail the per-row test below whatever their norm.
            const double quick_exact = bound + margin(a, max_row);
            float quick = static_cast<float>(quick_exact);
            if (static_cast<double>(quick) < quick_exact) quick = std::nextafter(quick, HUGE_VALF);
            for (std::size_t s = 0; s < rows; ++s) {
                if (g[s] > quick) continue;
                if (static_cast<double>(g[s]) - margin(a, row_norm[s]) > bound || deleted(s)) continue;
                top.offer(Candidate{l2_distance_avx2(data_.data() + s * dim_, x, dim_), s});
            }
            results[q0 + j] = top.finish(id_map_);
            progress.advance(1);
        });
    }
    return true;
}

std::size_t FlatIndex::do_remove(std::span<const std::int64_t> ids) {
    return id_map_.remove(ids, nullptr);
}

std::vector<float> FlatIndex::get(std::span<const std::int64_t> ids) const {
    std::vector<float> out(ids.size() * dim_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const float* row = data_.data() + id_map_.live_slot(ids[i]) * dim_;
        std::copy(row, row + dim_, out.data() + i * dim_);
    }
    return out;
}

void FlatIndex::do_compact(bool renumber) {
    // Both replacements are built aside; the moves below cannot throw.
    const std::uint64_t slots = id_map_.slots();
    std::vector<float> data;
    data.reserve(static_cast<std::size_t>(id_map_.live()) * dim_);
    for (std::uint64_t s = 0; s < slots; ++s)
        if (!id_map_.is_deleted(s)) data.insert(data.end(), data_.begin() + s * dim_, data_.begin() + (s + 1) * dim_);
    detail::IdMap map = id_map_.compacted(renumber);
    data_ = std::move(data);
    id_map_ = std::move(map);
}

void FlatIndex::save(std::ostream& out) const { save_versioned(out, file_version()); }

void FlatIndex::save_versioned(std::ostream& out, std::uint32_t version) const {
    detail::write_header(out, detail::FileKind::Flat, version);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    detail::write_vec(out, data_);
    id_map_.save(out, version);
}

std::size_t FlatIndex::slots() const { return static_cast<std::size_t>(id_map_.slots()); }
bool FlatIndex::custom_ids() const { return id_map_.custom_ids(); }
std::size_t FlatIndex::size() const { return static_cast<std::size_t>(id_map_.live()); }
std::size_t FlatIndex::dim() const { return dim_; }

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in, std::uint32_t version) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    if (dim == 0 || n > std::numeric_limits<std::uint64_t>::max() / dim)
        detail::throw_corrupt("invalid FlatIndex shape");
    const std::uint64_t values = dim * n;

    // Capacity 0: nothing is reserved from the (untrusted) header; the row
    // array grows only by what read_vec finds in the stream.
    auto index = std::make_unique<FlatIndex>(static_cast<std::size_t>(dim), 0, false);
    index->data_ = detail::read_vec<float>(in, values);
    if (index->data_.size() != values) detail::throw_corrupt("FlatIndex data length mismatch");
    if (version <= 1) {
        index->id_map_.add(static_cast<std::size_t>(n), nullptr);
    } else {
        index->id_map_ = detail::IdMap::load(in, n, version);
    }
    return index;
}

}  // namespace tarn
