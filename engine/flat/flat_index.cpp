// FlatIndex storage: construction, adding, removing, compaction, get and
// files. The searches are in flat_search.cpp.
#include "flat/flat_index.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kernels/distance.h"
#include "core/parallel.h"
#include "core/sizes.h"
#include "io/mapped_file.h"
#include "io/serialize.h"

namespace tarn {

FlatIndex::FlatIndex(std::size_t dim, std::size_t capacity, bool custom_ids, Metric metric)
    : MappedIndex(custom_ids, metric), dim_(dim), rows_(dim) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    // dim * capacity must not wrap around to a small, silently wrong reserve.
    if (capacity > std::vector<float>().max_size() / dim)
        throw std::length_error("FlatIndex capacity too large for this dim");
    rows_.reserve_exact(capacity);
    norms_.reserve(capacity);
}

void FlatIndex::do_add(std::span<const float> data) {
    FlatIndex::do_add_batch(data.first(dim_), 1, nullptr);
}

void FlatIndex::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    // The id map checks every rule before it changes anything. Rows and norms
    // then go into room grown geometrically (adds of one row at a time cost
    // O(1) each, amortised), in steps of about 64 MiB of rows. A failure or a
    // stop at any step, the last check before the commit included, takes the
    // new rows and slots back, so rows_ and norms_ always hold exactly
    // slots() rows.
    const std::uint64_t old_slots = id_map_.slots();
    id_map_.add(n, ids);
    try {
        detail::Progress progress("add", "rows", n);
        rows_.reserve(static_cast<std::size_t>(old_slots) + n);
        detail::reserve_geometric(norms_, static_cast<std::size_t>(old_slots) + n);
        rows_.append_in_steps(data.data(), n, progress, [this](std::size_t rows) { append_norms(rows); });
        detail::check_before_commit();
    } catch (...) {
        rows_.truncate(static_cast<std::size_t>(old_slots));
        norms_.resize(static_cast<std::size_t>(old_slots));
        id_map_.truncate(old_slots);
        throw;
    }
}

std::size_t FlatIndex::do_remove(std::span<const std::int64_t> ids) {
    return id_map_.remove(ids, nullptr);
}

std::vector<float> FlatIndex::get(std::span<const std::int64_t> ids) const { return rows_.gather(ids, id_map_); }

void FlatIndex::do_compact(bool renumber) {
    // Both replacements are built aside at their exact size, a step of
    // progress every 64 MiB of slots read; the moves after the last check
    // cannot throw. The next add grows them geometrically again.
    detail::Progress progress("compact", "rows", id_map_.slots());
    std::vector<float> norms;
    norms.reserve(static_cast<std::size_t>(id_map_.live()));
    std::vector<float> data = rows_.live_rows(id_map_, progress, [&](std::uint64_t s) { norms.push_back(norms_[s]); });
    detail::IdMap map = id_map_.compacted(renumber);
    detail::check_before_commit();
    rows_.assign(std::move(data));
    norms_ = std::move(norms);
    id_map_ = std::move(map);
}

std::vector<std::size_t> FlatIndex::storage_capacities() const {
    std::vector<std::size_t> out{rows_.capacity(), norms_.capacity()};
    id_map_.append_capacities(out);
    return out;
}

void FlatIndex::append_norms(std::size_t rows) {
    const std::size_t first = norms_.size();
    norms_.resize(first + rows);
    for (std::size_t s = first; s < first + rows; ++s)
        norms_[s] = detail::squared_norm(rows_.row(s), dim_);
}

const std::vector<float>& FlatIndex::row_norms() const {
    if (rows_.mapped())
        std::call_once(norms_once_, [this] {
            // The one write to a mapped index's state after loading, made
            // once under call_once (which orders it before every reader);
            // nothing else changes a mapped index.
            const_cast<FlatIndex*>(this)->append_norms(rows_.rows());
        });
    return norms_;
}

void FlatIndex::save(std::ostream& out) const { save_versioned(out, file_version()); }

void FlatIndex::save_versioned(std::ostream& out, std::uint32_t version) const {
    detail::write_header(out, detail::FileKind::Flat, version, metric());
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    detail::write_vec(out, rows_.values());
    id_map_.save(out, version);
}

std::size_t FlatIndex::dim() const { return dim_; }

std::unique_ptr<FlatIndex> FlatIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    if (dim == 0 || n > std::numeric_limits<std::uint64_t>::max() / dim)
        detail::throw_corrupt("invalid FlatIndex shape");
    const std::uint64_t values = dim * n;

    // Capacity 0: nothing is reserved from the (untrusted) header; the row
    // array grows only by what read_vec finds in the stream.
    auto index = std::make_unique<FlatIndex>(static_cast<std::size_t>(dim), 0, false, metric);
    detail::Section<float> rows = detail::read_section<float>(in, values);
    if (rows.size() != values) detail::throw_corrupt("FlatIndex data length mismatch");
    index->rows_.assign(std::move(rows));
    // Mapped rows get their norms on first need (row_norms), so loading
    // reads none of them.
    if (!index->rows_.mapped()) index->append_norms(static_cast<std::size_t>(n));
    index->id_map_ = detail::IdMap::load(in, n, version);
    return index;
}

}  // namespace tarn
