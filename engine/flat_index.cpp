#include "flat_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "distance.h"
#include "serialize.h"

namespace tarn {

namespace {

struct Candidate {
    float distance;
    std::uint64_t slot;
};

// Strict weak order on (distance, slot). A NaN distance ranks after every
// number (and NaNs among themselves by slot), so the heap stays well formed
// even when a stored row or the query holds NaN components.
bool candidate_less(const Candidate& a, const Candidate& b) {
    const bool a_nan = std::isnan(a.distance);
    const bool b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
    return a.slot < b.slot;
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids) : dim_(dim), id_map_(custom_ids) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // dim * capacity must not wrap around to a small, silently wrong reserve.
    if (capacity > data_.max_size() / dim) throw std::length_error("FlatIndex capacity too large for this dim");
    data_.reserve(dim * capacity);
}

void FlatIndex::add(std::span<const float> data) {
    FlatIndex::add_batch(data.first(dim_), 1, nullptr);
}

void FlatIndex::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    // The id map checks every rule before it changes anything. If the rows
    // then cannot be stored, its new slots are taken back, so data_ always
    // holds exactly slots() rows.
    const std::uint64_t old_slots = id_map_.slots();
    id_map_.add(n, ids);
    try {
        data_.insert(data_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n * dim_));
    } catch (...) {
        id_map_.truncate(old_slots);
        throw;
    }
}

std::vector<Neighbor> FlatIndex::query(std::span<const float> x, std::size_t k) const {
    const std::uint64_t slots = id_map_.slots();
    if (slots == 0 || k == 0) return {};
    // Never reserve k itself: callers may ask for far more than is stored.
    const std::size_t m_max = static_cast<std::size_t>(std::min<std::uint64_t>(k, id_map_.live()));
    std::vector<Candidate> heap;
    heap.reserve(m_max);
    const float* row = data_.data();
    for (std::uint64_t s = 0; s < slots; ++s, row += dim_) {
        if (id_map_.is_deleted(s)) continue;
        const Candidate c{l2_distance_avx2(row, x.data(), dim_), s};
        if (heap.size() < m_max) {
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), candidate_less);
        } else if (candidate_less(c, heap.front())) {
            // Scanning in ascending slot order, an equal distance never wins,
            // so the earlier slot is kept among ties.
            std::pop_heap(heap.begin(), heap.end(), candidate_less);
            heap.back() = c;
            std::push_heap(heap.begin(), heap.end(), candidate_less);
        }
    }
    std::vector<Neighbor> result(heap.size());
    for (std::size_t i = heap.size(); i > 0; --i) {
        const Candidate& top = heap.front();
        result[i - 1] = Neighbor{id_map_.id_of(top.slot), top.distance};
        std::pop_heap(heap.begin(), heap.end(), candidate_less);
        heap.pop_back();
    }
    return result;
}

std::size_t FlatIndex::remove(std::span<const std::int64_t> ids) {
    return id_map_.remove(ids, nullptr);
}

void FlatIndex::save(std::ostream& out) const {
    detail::write_header(out, detail::FileKind::Flat);
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    detail::write_vec(out, data_);
    id_map_.save(out);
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
        index->id_map_ = detail::IdMap::load(in, n);
    }
    return index;
}

}  // namespace tarn
