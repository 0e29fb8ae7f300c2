/*
 * Implements the non-virtual entries of Index. Each changing entry refuses memory-mapped and
 * wrapped indexes, turns the caller's rows into the stored form, and hands them to a virtual do_
 * operation under a GenerationBump. The four query entries turn rows into the stored form the same
 * way and all funnel into the one virtual search(). Defaults for optional capabilities throw
 * std::logic_error, except storage_capacities, which returns nothing, and save_versioned, which
 * ignores the version and calls save().
 */
#include "core/index.h"


#include <stdexcept>
#include <string>

#include "kernels/distance.h"
#include "core/parallel.h"

namespace tarn {

// ---- Index ---------------------------------------------------------------------

void Index::check_not_wrapped(std::string_view operation) const {
    if (!wrapped_.load()) return;
    // The operation name appears twice, e.g. "cannot add on the base of a RefineIndex; add through
    // the RefineIndex instead".
    std::string message = "cannot ";
    message += operation;
    message += " on the base of a RefineIndex; ";
    message += operation;
    message += " through the RefineIndex instead";
    throw std::invalid_argument(message);
}

void Index::check_not_memory_mapped() const {
    if (memory_mapped_)
        throw std::runtime_error("index is memory-mapped read-only: load it without mmap=True to modify it");
}

namespace detail {
void mark_memory_mapped(Index& index) { index.memory_mapped_ = true; }
}  // namespace detail

const float* Index::stored_form(const float* data, std::size_t n, std::vector<float>& buffer) const {
    // Only COSINE rewrites rows. For n 0 or any other metric, the caller's pointer comes back and
    // buffer is untouched, which callers detect by comparing pointers.
    if (metric_ != Metric::COSINE || n == 0) return data;
    const std::size_t d = dim();
    buffer.resize(n * d);
    // Each row is normalised into buffer at the same offset i * d it had in data.
    for (std::size_t i = 0; i < n; ++i) detail::normalize(data + i * d, d, buffer.data() + i * d);
    return buffer.data();
}

void Index::add(std::span<const float> data) {
    check_not_memory_mapped();
    check_not_wrapped("add");
    std::vector<float> buffer;
    const float* rows = stored_form(data.data(), 1, buffer);
    // Declared after both checks, so a refused call leaves generation() unchanged; its destructor
    // bumps the generation even when do_add throws.
    const GenerationBump bump{*this};
    // Passes the caller's span as given when no normalising happened, and otherwise the buffer,
    // which holds the same number of floats.
    do_add(rows == data.data() ? data : std::span<const float>(buffer));
}

void Index::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    check_not_memory_mapped();
    check_not_wrapped("add");
    std::vector<float> buffer;
    const float* rows = stored_form(data.data(), n, buffer);
    const GenerationBump bump{*this};
    do_add_batch(rows == data.data() ? data : std::span<const float>(buffer), n, ids);
}

std::size_t Index::remove(std::span<const std::int64_t> ids) {
    check_not_memory_mapped();
    check_not_wrapped("remove");
    const GenerationBump bump{*this};
    return do_remove(ids);
}

void Index::compact() {
    check_not_memory_mapped();
    check_not_wrapped("compact");
    const GenerationBump bump{*this};
    do_compact(false);
}

SlotFilter Index::slot_filter(std::span<const std::int64_t>, bool) const {
    throw std::logic_error("this index kind cannot filter its searches");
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
    // Row i is the dim() floats at offset i * d. A throw part-way leaves the earlier rows added.
    for (std::size_t i = 0; i < n; ++i) do_add(data.subspan(i * d, d));
}

std::vector<Neighbor> Index::query(std::span<const float> x, std::size_t k) const {
    std::vector<float> buffer;
    // search() returns one answer per row; with one row, front() is that answer, moved out rather
    // than copied.
    return std::move(search(Form::single, stored_form(x.data(), 1, buffer), 1, k, nullptr).front());
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> data, std::size_t n,
                                                      std::size_t k) const {
    std::vector<float> buffer;
    return search(Form::batch, stored_form(data.data(), n, buffer), n, k, nullptr);
}

std::vector<Neighbor> Index::query_filtered(std::span<const float> x, std::size_t k,
                                            const SlotFilter& filter) const {
    // A one-element array, so the single query uses the same form of n filter pointers that a
    // batch does.
    const SlotFilter* const filters[1] = {&filter};
    std::vector<float> buffer;
    return std::move(search(Form::single, stored_form(x.data(), 1, buffer), 1, k, filters).front());
}

std::vector<std::vector<Neighbor>> Index::query_batch_filtered(std::span<const float> data, std::size_t n,
                                                               std::size_t k,
                                                               const SlotFilter* const* filters) const {
    std::vector<float> buffer;
    return search(Form::batch, stored_form(data.data(), n, buffer), n, k, filters);
}

bool Index::contains(std::int64_t) const {
    throw std::logic_error("this index kind cannot look up ids");
}

}  // namespace tarn
