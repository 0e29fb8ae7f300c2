/*
 * Default batch forms of Index: add_batch refuses ids, then calls add() on each dim()-wide row in
 * turn; query_batch runs query() on each row through parallel_for.
 */
#include "index.h"

#include <stdexcept>

#include "parallel.h"

namespace tarn {

void Index::add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    if (ids != nullptr)
        throw std::invalid_argument("Index::add_batch: ids require an index created with custom_ids=true");
    const std::size_t d = dim();
    for (std::size_t i = 0; i < n; ++i) add(data.subspan(i * d, d));
}

std::vector<std::vector<Neighbor>> Index::query_batch(std::span<const float> data, std::size_t n,
                                                      std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::size_t d = dim();
    // results is sized to n beforehand, so each parallel task writes only its own element.
    detail::parallel_for(n, [&](std::size_t i) { results[i] = query(data.subspan(i * d, d), k); });
    return results;
}

}  // namespace tarn
