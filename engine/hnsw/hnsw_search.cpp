// HNSWIndex searches: K-NN-SEARCH over the graph, and the exact scan of the
// eligible rows that replaces it where the graph cannot help.
#include <algorithm>

#include "core/parallel.h"
#include "hnsw/hnsw_index.h"
#include "search/row_scoring.h"
#include "search/selection.h"

namespace tarn {

namespace {

// Queries per claim of a batch, and per progress step.
constexpr std::size_t kQueriesPerClaim = 16;

}  // namespace

// The exact scan's threshold (kScanRatio). A graph search that must find ef
// eligible nodes among slots of which a share p = eligible / slots is
// eligible expands about ef / p nodes and scores up to 2M rows for each; the
// scan scores the eligible rows once each. The two cost about the same near
//     r = eligible^2 / (ef * slots * 2M) = constant.
// Measured per query (thread CPU time, one thread; ef 64, M 16, k 10;
// Gaussian-mixture rows, the filter a random share p of the slots), in us:
//   slots x dim           p:  0.05   0.1   0.2   0.3   0.5   1.0
//   20k x 32     graph         535   234   144   123    93    61
//                scan           13    23    41    62   107   180
//   100k x 32    graph        1031   829   354   297   211   126
//                scan           69   345   399   631  1061  1263
//   20k x 128    graph         624   429   268   227   149    91
//                scan           26    68   190   302   425   524
// The scan is faster below r = 1.8, 1.5 and 0.6 respectively; scanning
// below r = 1 takes the slower path by at most a third at these points (20k
// x 128, p = 0.3), and the graph's recall there was 0.98 to 1, the scan's 1.
// Unfiltered indexes of fewer than ef * 2M live rows are scanned too.
std::vector<std::vector<Neighbor>> HNSWIndex::search(Form form, const float* queries, std::size_t n, std::size_t k,
                                                     const SlotFilter* const* filters) const {
    check_filters(filters, n);
    const auto filter_of = [&](std::size_t i) { return filters != nullptr ? filters[i] : nullptr; };
    const std::size_t d = dim();
    std::vector<std::vector<Neighbor>> results(n);
    if (form == Form::single) {
        results[0] = search_one(queries, k, filter_of(0));
        return results;
    }
    if (n == 0) return results;
    detail::Progress progress("query", "queries", n);
    const std::size_t claims = (n + kQueriesPerClaim - 1) / kQueriesPerClaim;
    detail::parallel_for(claims, [&](std::size_t c) {
        const std::size_t first = c * kQueriesPerClaim;
        const std::size_t end = std::min(n, first + kQueriesPerClaim);
        for (std::size_t i = first; i < end; ++i) results[i] = search_one(queries + i * d, k, filter_of(i));
        progress.advance(end - first);
    });
    return results;
}

std::vector<Neighbor> HNSWIndex::search_one(const float* x, std::size_t k, const SlotFilter* filter) const {
    if (filter != nullptr && filter->permits_all()) filter = nullptr;
    const std::uint64_t slots = id_map_.slots();
    const std::uint64_t eligible = filter != nullptr ? filter->permitted() : id_map_.live();
    if (k == 0 || eligible == 0) return {};
    const std::uint64_t ef = std::max<std::uint64_t>(ef_search_, k);
    // Where the graph cannot narrow the search (it would reach every slot,
    // or expand a multiple of the eligible rows to find ef of them), the
    // eligible rows are scanned.
    const double squared = static_cast<double>(eligible) * static_cast<double>(eligible);
    const double walk = static_cast<double>(ef) * static_cast<double>(slots) * 2.0 * static_cast<double>(M());
    if (ef >= slots || squared < kScanRatio * walk) return scan_exact(x, k, eligible, filter);

    const detail::GraphView v = view(nullptr);
    auto lease = scratch_.lease();
    detail::SearchScratch& s = *lease;
    const std::uint32_t ep = graph_.entry();
    detail::Candidate cur{detail::pair_distance(metric(), v.row(ep), x, v.dim), ep};
    for (unsigned l = graph_.top_level(); l > 0; --l) cur = detail::greedy_step(v, x, cur, l, s);
    s.begin(slots);
    s.visit(cur.slot);
    detail::search_layer(v, x, std::span<const detail::Candidate>(&cur, 1), static_cast<std::size_t>(ef), 0,
                         detail::Eligible{&id_map_, filter}, s);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(k, eligible));
    // The graph came up short (eligible nodes it does not reach from the
    // entry point): the scan finds them all.
    if (s.found.size() < want) return scan_exact(x, k, eligible, filter);
    std::vector<Neighbor> out(want);
    for (std::size_t i = 0; i < want; ++i) out[i] = Neighbor{id_map_.id_of(s.found[i].slot), s.found[i].distance};
    return out;
}

std::vector<Neighbor> HNSWIndex::scan_exact(const float* x, std::size_t k, std::uint64_t eligible,
                                            const SlotFilter* filter) const {
    detail::TopK top(static_cast<std::size_t>(std::min<std::uint64_t>(k, eligible)));
    detail::RowScorer scorer(metric(), rows_.data(), dim(), x, top);
    if (filter != nullptr) {
        filter->for_each([&](std::uint64_t s) {
            if (!id_map_.is_deleted(s)) scorer.push(s);
        });
    } else {
        const std::uint64_t slots = id_map_.slots();
        for (std::uint64_t s = 0; s < slots; ++s)
            if (!id_map_.is_deleted(s)) scorer.push(s);
    }
    scorer.finish();
    return top.finish([this](std::uint64_t slot) { return id_map_.id_of(slot); });
}

}  // namespace tarn
