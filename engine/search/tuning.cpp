/*
 * Scores approximate id rows against true ones and bisects a setting's range for the smallest
 * value whose recall reaches a target. tune_setting changes the index only through the setting's
 * set callback, runs one batch query per probed value, pads the answers into id rows with
 * answer_ids and scores them with mean_recall. Without given truth, the answers at hi serve as
 * truth. A scope guard puts back the caller's value on every throw.
 */
#include "search/tuning.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/index.h"

namespace tarn {

// Each row drops -1, deduplicates both sides and counts found ids present in truth. For example,
// truth {3,5,-1,5} and found {5,5,9} become {3,5} and {5,9}, giving one hit and a recall of 0.5.
double mean_recall(const std::int64_t* found, std::size_t found_k, const std::int64_t* truth, std::size_t truth_k,
                   std::size_t n) {
    const auto check = [](std::int64_t id) {
        if (id < -1) throw std::invalid_argument("ids must be >= 0, or -1 for padding");
    };
    for (std::size_t i = 0; i < n * found_k; ++i) check(found[i]);
    for (std::size_t i = 0; i < n * truth_k; ++i) check(truth[i]);

    double sum = 0.0;
    std::size_t rows = 0;
    std::vector<std::int64_t> want, got;
    for (std::size_t r = 0; r < n; ++r) {
        want.assign(truth + r * truth_k, truth + (r + 1) * truth_k);
        std::erase(want, -1);
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        // Rows without a true id are left out of the mean, not scored as zero.
        if (want.empty()) continue;
        got.assign(found + r * found_k, found + (r + 1) * found_k);
        std::erase(got, -1);
        std::sort(got.begin(), got.end());
        got.erase(std::unique(got.begin(), got.end()), got.end());
        std::size_t hits = 0;
        for (std::int64_t id : got) hits += std::binary_search(want.begin(), want.end(), id) ? 1 : 0;
        sum += static_cast<double>(hits) / static_cast<double>(want.size());
        ++rows;
    }
    if (rows == 0) throw std::invalid_argument("true_ids holds no ids (only -1 padding)");
    return sum / static_cast<double>(rows);
}

namespace detail {

namespace {

// The answers' ids as n rows of k, -1 where a row has fewer.
std::vector<std::int64_t> answer_ids(const std::vector<std::vector<Neighbor>>& answers, std::size_t k) {
    std::vector<std::int64_t> ids(answers.size() * k, -1);
    for (std::size_t r = 0; r < answers.size(); ++r)
        for (std::size_t j = 0; j < answers[r].size() && j < k; ++j) ids[r * k + j] = answers[r][j].id;
    return ids;
}

}  // namespace

std::size_t tune_setting(const Index& index, const TunedSetting& setting, std::size_t current, const float* queries,
                         std::size_t n, std::size_t k, double target, const std::int64_t* truth, std::size_t truth_k) {
    if (!(target > 0.0 && target <= 1.0)) throw std::invalid_argument("target_recall must be in (0, 1]");
    if (k == 0) throw std::invalid_argument("k must be >= 1");
    if (n == 0) throw std::invalid_argument("tune needs at least one query");
    if (truth != nullptr && truth_k == 0) throw std::invalid_argument("ground_truth must have at least one column");

    // Each query row holds index.dim() floats.
    const std::span<const float> rows(queries, n * index.dim());
    // Restores the caller's value unless a result was chosen.
    struct Restore {
        const TunedSetting& setting;
        std::size_t value;
        bool armed = true;
        // Runs on the early throws below too, including the unreached-target error.
        ~Restore() {
            if (armed) setting.set(value);
        }
    } restore{setting, current};

    std::vector<std::int64_t> exact;
    std::size_t cols = std::min(k, truth_k);
    const bool truth_at_hi = truth == nullptr;
    // Truth taken at hi has exactly k columns, so cols becomes k.
    if (truth_at_hi) {
        setting.set(setting.hi);
        exact = answer_ids(index.query_batch(rows, n, k), k);
        truth = exact.data();
        truth_k = cols = k;
    }
    // The first `cols` columns of the truth, row-major.
    std::vector<std::int64_t> want(n * cols);
    // Copying only the first cols columns trims a truth array wider than k.
    for (std::size_t r = 0; r < n; ++r)
        std::copy(truth + r * truth_k, truth + r * truth_k + cols, want.data() + r * cols);

    const auto recall_at = [&](std::size_t v) {
        setting.set(v);
        return mean_recall(answer_ids(index.query_batch(rows, n, k), k).data(), k, want.data(), cols, n);
    };
    // Truth taken at hi is what hi answers: no second search for it.
    const double top = truth_at_hi ? mean_recall(exact.data(), k, want.data(), cols, n) : recall_at(setting.hi);
    // Once hi reaches the target, the bisection below always finds a passing value.
    if (top < target) {
        char message[256];
        std::snprintf(message, sizeof message,
                      "target_recall %.6g is not reached even at %s = %zu: recall@%zu there is %.6g", target,
                      setting.name, setting.hi, k, top);
        throw std::invalid_argument(message);
    }
    // Invariant: recall at hi reaches the target; below lo nothing is known.
    std::size_t lo = setting.lo, hi = setting.hi;
    // Each probe is a full batch query. With lo=1 and hi=8, recall passing from 3 upward probes 4,
    // 2 and 3, ending at 3.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (recall_at(mid) >= target) hi = mid;
        else lo = mid + 1;
    }
    // The last probe may have been a failing mid, so the setting is set to the result again.
    setting.set(hi);
    restore.armed = false;
    return hi;
}

}  // namespace detail

}  // namespace tarn
