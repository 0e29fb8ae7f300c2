// Full-precision rows in slot order: the exact copy of the stored vectors
// that an index keeps (Flat's rows, a RefineIndex's copy), and the one
// implementation of get() over such a copy.
//
// Holds rows() rows of dim() floats, row s at data() + s * dim(). The owning
// index keeps rows() equal to its slots() (an add that fails truncates back).
// Growth is geometric, so appending one row at a time costs O(1) amortised.
// The rows are owned, or borrowed from a mapped file (io/section.h): then
// only the reads work, and the owner refuses every change before making it.
// Not synchronised: reads (row, data, gather) may run concurrently with each
// other; append, truncate and assign need the owner's exclusive access.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/id_map.h"
#include "core/parallel.h"
#include "core/sizes.h"
#include "io/section.h"

namespace tarn::detail {

class RowStore {
public:
    explicit RowStore(std::size_t dim) : dim_(dim) {}

    std::size_t dim() const { return dim_; }
    std::size_t rows() const { return values_.size() / dim_; }
    const float* data() const { return values_.data(); }
    const float* row(std::uint64_t s) const { return values_.data() + s * dim_; }
    // Floats of room (tests count reallocations through it).
    std::size_t capacity() const { return values_.capacity(); }
    // All rows, slot order (what a file stores).
    const Section<float>& values() const { return values_; }
    // Whether the rows are borrowed from a mapped file.
    bool mapped() const { return values_.mapped(); }

    // Room for `rows` rows in all, exactly (a capacity asked for up front).
    void reserve_exact(std::size_t rows) { values_.owned().reserve(rows * dim_); }
    // Room for `rows` rows in all, grown at least geometrically; afterwards
    // appending up to that many rows cannot throw.
    void reserve(std::size_t rows) { reserve_geometric(values_.owned(), saturating_mul(rows, dim_)); }
    // Appends n rows from src (n * dim() floats).
    void append(const float* src, std::size_t n) {
        std::vector<float>& v = values_.owned();
        v.insert(v.end(), src, src + n * dim_);
    }
    // Drops every row from `rows` on.
    void truncate(std::size_t rows) { values_.owned().resize(rows * dim_); }
    // Replaces every row (a loaded file's, owned or borrowed, or a compacted
    // copy's).
    void assign(Section<float>&& values) { values_ = std::move(values); }

    // Rows handled per step of progress when adding or compacting: about
    // 64 MiB of them.
    std::size_t rows_per_step() const {
        return std::max<std::size_t>(1, (std::size_t{64} << 20) / (dim_ * sizeof(float)));
    }
    // Appends n rows from src (room reserved beforehand) in steps of
    // rows_per_step(): after each, stepped(rows) (e.g. the owner's own
    // per-row data), then progress.advance(rows). A stop at a step leaves the
    // rows appended so far; the owner truncates them back.
    template <class Stepped>
    void append_in_steps(const float* src, std::size_t n, Progress& progress, Stepped&& stepped) {
        const std::size_t step = rows_per_step();
        for (std::size_t start = 0; start < n; start += step) {
            const std::size_t rows = std::min(step, n - start);
            append(src + start * dim_, rows);
            stepped(rows);
            progress.advance(rows);
        }
    }
    // The rows of map's live slots, in slot order, at their exact size: the
    // rows a compaction keeps. kept(s) runs for each live slot s (the owner
    // compacts its own per-row data alongside); progress advances by the
    // slots read, a step every rows_per_step(). Changes nothing here.
    template <class Kept>
    std::vector<float> live_rows(const IdMap& map, Progress& progress, Kept&& kept) const {
        const std::uint64_t slots = map.slots();
        std::vector<float> out;
        out.reserve(static_cast<std::size_t>(map.live()) * dim_);
        const std::uint64_t step = rows_per_step();
        for (std::uint64_t start = 0; start < slots; start += step) {
            const std::uint64_t end = std::min(slots, start + step);
            for (std::uint64_t s = start; s < end; ++s)
                if (!map.is_deleted(s)) {
                    out.insert(out.end(), row(s), row(s + 1));
                    kept(s);
                }
            progress.advance(end - start);
        }
        return out;
    }

    // The rows of ids through map, in the order given (repeats allowed):
    // dim() floats each. Throws std::invalid_argument "id <id> is not in the
    // index" for the first unknown or deleted id.
    std::vector<float> gather(std::span<const std::int64_t> ids, const IdMap& map) const {
        std::vector<float> out(ids.size() * dim_);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // memcpy: a borrowed row need not be aligned.
            std::memcpy(out.data() + i * dim_, row(map.live_slot(ids[i])), dim_ * sizeof(float));
        }
        return out;
    }

private:
    std::size_t dim_;
    Section<float> values_;
};

}  // namespace tarn::detail
