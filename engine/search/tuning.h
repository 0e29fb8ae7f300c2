// Recall of approximate answers against true ones, and the search for the
// smallest setting of an index (IVF's nprobe, HNSW's ef_search) whose recall
// reaches a target.
//
// Recall of one row is |found ∩ true| / |true| over the row's ids, -1 entries
// (padding) left out on both sides and repeated found ids counted once; the
// recall of a batch is the mean over the rows that hold at least one true
// id. Stateless: every function may run concurrently with any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarn {

class Index;

// Mean recall of n rows: found holds n rows of found_k ids, truth n rows of
// truth_k ids (row-major). Throws std::invalid_argument "ids must be >= 0,
// or -1 for padding" for any other negative id, and "true_ids holds no ids
// (only -1 padding)" when no row has a true id.
double mean_recall(const std::int64_t* found, std::size_t found_k, const std::int64_t* truth, std::size_t truth_k,
                   std::size_t n);

namespace detail {

// What a tune call varies: the setting's name for messages ("nprobe",
// "ef_search"), its range [lo, hi] (hi answers exactly when the storage is
// exact), and how to set it on the index (the caller holds exclusive access).
struct TunedSetting {
    const char* name;
    std::size_t lo;
    std::size_t hi;
    std::function<void(std::size_t)> set;
};

// The smallest value v of the setting in [lo, hi] whose recall@k over the n
// queries (dim floats each, in the caller's form) reaches target, found by
// bisection (recall is taken as non-decreasing in v, which holds while the
// storage is exact: a larger setting searches a superset). truth: n rows of
// truth_k true ids (only the first min(k, truth_k) columns count), or null
// when exact, whereupon the answers at hi are the truth. Leaves the setting
// at the value returned. Throws std::invalid_argument (setting restored to
// `current`) for target outside (0, 1], k or n of 0, or when even hi falls
// short, naming the recall reached.
std::size_t tune_setting(const Index& index, const TunedSetting& setting, std::size_t current, const float* queries,
                         std::size_t n, std::size_t k, double target, const std::int64_t* truth, std::size_t truth_k);

}  // namespace detail

}  // namespace tarn
