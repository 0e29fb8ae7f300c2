#include "core/index.h"

#include <immintrin.h>

#include <stdexcept>
#include <string>

#include "kernels/distance.h"
#include "core/parallel.h"

namespace tarn {

// ---- IndexLock ----------------------------------------------------------------

void IndexLock::lock() {
    std::unique_lock<std::mutex> guard(state_);
    ++waiting_writers_;
    writer_turn_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
}

bool IndexLock::try_lock() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
}

void IndexLock::unlock() {
    std::lock_guard<std::mutex> guard(state_);
    writer_ = false;
    // Another writer goes next if one waits; otherwise every waiting reader.
    // Notified under the mutex, so the lock may be destroyed as soon as the
    // woken thread has released it.
    if (waiting_writers_ != 0)
        writer_turn_.notify_one();
    else
        readers_turn_.notify_all();
}

void IndexLock::lock_shared() {
    std::unique_lock<std::mutex> guard(state_);
    ++waiting_readers_;
    readers_turn_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
    --waiting_readers_;
    ++readers_;
}

bool IndexLock::try_lock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
}

void IndexLock::unlock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    // Readers never wait while no writer does, so only a writer needs waking.
    if (--readers_ == 0 && waiting_writers_ != 0) writer_turn_.notify_one();
}

std::size_t IndexLock::waiting_writers() const {
    std::lock_guard<std::mutex> guard(state_);
    return waiting_writers_;
}

std::size_t IndexLock::waiting_readers() const {
    std::lock_guard<std::mutex> guard(state_);
    return waiting_readers_;
}

// ---- Index ---------------------------------------------------------------------

void Index::check_not_wrapped(std::string_view operation) const {
    if (!wrapped_.load()) return;
    std::string message = "cannot ";
    message += operation;
    message += " on the base of a RefineIndex; ";
    message += operation;
    message += " through the RefineIndex instead";
    throw std::invalid_argument(message);
}

void Index::add(std::span<const float> data) {
    check_not_wrapped("add");
    const GenerationBump bump{*this};
    do_add(data);
}

void Index::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    check_not_wrapped("add");
    const GenerationBump bump{*this};
    do_add_batch(data, n, ids);
}

std::size_t Index::remove(std::span<const std::int64_t> ids) {
    check_not_wrapped("remove");
    const GenerationBump bump{*this};
    return do_remove(ids);
}

void Index::compact() {
    check_not_wrapped("compact");
    const GenerationBump bump{*this};
    do_compact(false);
}

SlotFilter Index::slot_filter(std::span<const std::int64_t>, bool) const {
    throw std::logic_error("this index kind cannot filter its searches");
}

std::vector<Neighbor> Index::query_filtered(std::span<const float>, std::size_t, const SlotFilter&) const {
    throw std::logic_error("this index kind cannot filter its searches");
}

std::vector<std::vector<Neighbor>> Index::query_batch_filtered(std::span<const float>, std::size_t, std::size_t,
                                                               const SlotFilter* const*) const {
    throw std::logic_error("this index kind cannot filter its searches");
}

// ---- SlotFilter ----------------------------------------------------------------

SlotFilter::SlotFilter(std::uint64_t slots, bool all)
    : words_(static_cast<std::size_t>((slots + 63) / 64), all ? ~std::uint64_t{0} : 0), slots_(slots) {
    // Bits past the last slot stay clear, so for_each never reports them.
    if (all && slots % 64 != 0) words_.back() = (std::uint64_t{1} << (slots % 64)) - 1;
}

bool SlotFilter::set(std::uint64_t slot) {
    std::uint64_t& w = words_[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    const bool changed = (w & bit) == 0;
    w |= bit;
    return changed;
}

bool SlotFilter::clear(std::uint64_t slot) {
    std::uint64_t& w = words_[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    const bool changed = (w & bit) != 0;
    w &= ~bit;
    return changed;
}

std::vector<float> Index::get(std::span<const std::int64_t>) const {
    throw std::logic_error("this index kind cannot return its stored vectors");
}

void Index::do_compact(bool) { throw std::logic_error("this index kind cannot be compacted"); }

std::vector<std::size_t> Index::storage_capacities() const { return {}; }

void Index::save_versioned(std::ostream& out, std::uint32_t) const { save(out); }

void Index::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    if (ids != nullptr)
        throw std::invalid_argument("Index::add_batch: ids require an index created with custom_ids=true");
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) do_add(data.subspan(i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> data, std::size_t n,
                                                      std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    detail::Progress progress("query", "queries", n);
    detail::parallel_for(n, [&](std::size_t i) {
        results[i] = query(data.subspan(i * d, d), k);
        progress.advance(1);
    });
    return results;
}

namespace detail {

void RowScorer::prefetch(std::uint64_t slot) const {
    const char* row = reinterpret_cast<const char*>(rows_ + slot * dim_);
    const std::size_t bytes = dim_ * sizeof(float);
    for (std::size_t off = 0; off < bytes; off += 64) _mm_prefetch(row + off, _MM_HINT_T0);
    _mm_prefetch(row + bytes - 1, _MM_HINT_T0);
}

void RowScorer::score_four() {
    const float* r[4] = {rows_ + pending_[0] * dim_, rows_ + pending_[1] * dim_, rows_ + pending_[2] * dim_,
                         rows_ + pending_[3] * dim_};
    float d[4];
    l2_distance_avx2_x4(r, query_, dim_, d);
    for (std::size_t j = 0; j < 4; ++j) top_.offer(Candidate{d[j], pending_[j]});
    for (std::size_t j = 4; j < waiting_; ++j) pending_[j - 4] = pending_[j];
    waiting_ -= 4;
}

void RowScorer::finish() {
    if (waiting_ >= 4) score_four();
    for (std::size_t j = 0; j < waiting_; ++j)
        top_.offer(Candidate{l2_distance_avx2(rows_ + pending_[j] * dim_, query_, dim_), pending_[j]});
    waiting_ = 0;
}

}  // namespace detail

bool Index::contains(std::int64_t) const {
    throw std::logic_error("this index kind cannot look up ids");
}

namespace detail {

std::size_t select_smallest(const float* keys, std::size_t n, std::size_t k, SelectScratch& scratch,
                            Candidate* out) {
    k = std::min(k, n);
    if (k == 0) return 0;
    const auto less = [](const Candidate& a, const Candidate& b) { return candidate_less(a, b); };
    std::vector<Candidate>& cand = scratch.candidates;
    cand.clear();
    // A prefix a few times k long: its k-th smallest number u leaves about
    // n / 4 of the keys at or below it when keys are spread alike.
    const std::size_t prefix = std::min(n, 4 * k + 64);
    std::vector<float>& sample = scratch.sample;
    sample.clear();
    for (std::size_t i = 0; i < prefix; ++i)
        if (keys[i] == keys[i]) sample.push_back(keys[i]);
    if (sample.size() >= k) {
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(k - 1), sample.end());
        const float u = sample[k - 1];
        // Every key ranked among the k smallest is at or below u: eight
        // keys per compare, then the ones that passed.
        const __m256 bound = _mm256_set1_ps(u);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            auto mask = static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(keys + i), bound, _CMP_LE_OQ)));
            for (; mask != 0; mask &= mask - 1) {
                const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
                cand.push_back(Candidate{keys[j], j});
            }
        }
        for (; i < n; ++i)
            if (keys[i] <= u) cand.push_back(Candidate{keys[i], i});
    } else {
        // Mostly NaN keys, or k near n: rank them all.
        for (std::size_t i = 0; i < n; ++i) cand.push_back(Candidate{keys[i], i});
    }
    if (cand.size() > k)
        std::nth_element(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k - 1), cand.end(), less);
    std::copy(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k), out);
    return k;
}

}  // namespace detail

}  // namespace tarn
