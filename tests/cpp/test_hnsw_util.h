// Helpers of the HNSW tests: Gaussian-mixture data with held-out queries,
// exact answers through a FlatIndex, recall, and an independent walk over
// every block of a graph.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flat/flat_index.h"
#include "hnsw/hnsw_index.h"

namespace tarn::hnsw_test {

// n rows and nq queries of dim floats from one mixture: `clusters` centres
// drawn N(0, spread^2), each point a centre plus N(0, 1) noise. The centres
// overlap at spread 1, so neighbours often lie in other clusters.
struct Data {
    std::size_t n, nq, dim;
    std::vector<float> rows, queries;
};

inline Data mixture(std::size_t n, std::size_t nq, std::size_t dim, std::uint32_t seed, std::size_t clusters = 10,
                    float spread = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(clusters * dim);
    for (float& c : centres) c = spread * normal(gen);
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    auto draw = [&](std::size_t count) {
        std::vector<float> v(count * dim);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t c = pick(gen);
            for (std::size_t j = 0; j < dim; ++j) v[i * dim + j] = centres[c * dim + j] + normal(gen);
        }
        return v;
    };
    Data d{n, nq, dim, draw(n), {}};
    d.queries = draw(nq);
    return d;
}

inline std::string saved(const Index& index) {
    std::ostringstream out(std::ios::binary);
    index.save(out);
    return out.str();
}

// "" when two files are equal, else where they first differ (the bytes
// themselves would flood the test output).
inline std::string difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(at.first - a.begin());
}

// The exact k nearest among rows (ids 0 .. n - 1), optionally removing ids
// first and restricting to allowed ids (filters: null, or one per query).
inline std::vector<std::vector<Neighbor>> exact(Metric metric, const Data& d, std::size_t k,
                                                const std::vector<std::int64_t>& removed = {},
                                                const std::vector<std::int64_t>* allowed = nullptr) {
    FlatIndex flat(d.dim, d.n, false, metric);
    flat.add_batch(d.rows, d.n, nullptr);
    flat.remove(removed);
    if (allowed == nullptr) return flat.query_batch(d.queries, d.nq, k);
    const SlotFilter filter = flat.slot_filter(*allowed, false);
    std::vector<const SlotFilter*> filters(d.nq, &filter);
    return flat.query_batch_filtered(d.queries, d.nq, k, filters.data());
}

// Share of the true ids found, over all queries (k per query at most).
inline double recall(const std::vector<std::vector<Neighbor>>& got, const std::vector<std::vector<Neighbor>>& truth) {
    std::size_t hits = 0, total = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        std::set<std::int64_t> want;
        for (const Neighbor& t : truth[i]) want.insert(t.id);
        for (const Neighbor& g : got[i]) hits += want.count(g.id);
        total += truth[i].size();
    }
    return total == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(total);
}

// Every block of the graph, read through the public accessors: counts within
// the level's limit, links in range, never to the node itself nor twice,
// only to nodes on the block's level or above; the entry point on the top
// level, which no node exceeds; and no node without links on level 0.
inline void expect_valid_graph(const HNSWIndex& index) {
    const detail::HnswGraph& g = index.graph();
    const std::uint64_t n = index.slots();
    ASSERT_EQ(g.nodes(), n);
    if (n == 0) return;
    ASSERT_LT(g.entry(), n);
    EXPECT_EQ(g.level(g.entry()), g.top_level());
    for (std::uint64_t s = 0; s < n; ++s) {
        ASSERT_LE(g.level(s), g.top_level()) << "node " << s;
        for (unsigned l = 0; l <= g.level(s); ++l) {
            const auto out = g.links(s, l);
            ASSERT_LE(out.size(), l == 0 ? 2 * index.M() : index.M()) << "node " << s << " level " << l;
            std::set<std::uint32_t> seen;
            for (const std::uint32_t t : out) {
                ASSERT_LT(t, n) << "node " << s << " level " << l;
                ASSERT_NE(t, s) << "self link at level " << l;
                ASSERT_GE(g.level(t), l) << "node " << s << " links below level " << l;
                ASSERT_TRUE(seen.insert(t).second) << "node " << s << " links " << t << " twice";
            }
        }
        if (n > 1) EXPECT_FALSE(g.links(s, 0).empty()) << "node " << s << " has no links";
    }
}

}  // namespace tarn::hnsw_test
