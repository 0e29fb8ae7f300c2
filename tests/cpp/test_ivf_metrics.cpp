// IVFIndex under the inner-product and cosine metrics: answers against
// oracles computed here, batch answers against single ones bit for bit,
// probe selection, the refusals of precomputed tables and SDC, files, and
// cosine's normalisation (zero vectors, training).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "index_test_util.h"
#include "io/serialize.h"
#include "ivf/ivf_index.h"
#include "kernels/distance.h"
#include "search/row_scoring.h"

using namespace tarn;
using tarn::testing::expect_error;
using tarn::testing::expect_same;

namespace {

constexpr std::size_t kNlist = 100;

struct Shape {
    std::size_t dim = 8;
    std::size_t nprobe = 5;
    std::size_t pq_m = 0;  // 0: full vectors
    std::size_t pq_k = 16;
    bool custom = false;
};

// Rows around a few random centres, each scaled by its own factor in [0.5, 2]
// (so the inner product ranks differently from L2 and cosine), every seventh
// a copy of the row before it (exact ties under every metric).
std::vector<float> make_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> centre(-10.0f, 10.0f), noise(-2.0f, 2.0f), scale(0.5f, 2.0f);
    std::vector<float> centres(12 * dim);
    for (float& c : centres) c = centre(gen);
    std::vector<float> out(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        float* r = out.data() + i * dim;
        if (i % 7 == 6) {
            std::copy(r - dim, r, r);
            continue;
        }
        const float* c = centres.data() + (gen() % 12) * dim;
        const float s = scale(gen);
        for (std::size_t d = 0; d < dim; ++d) r[d] = s * (c[d] + noise(gen));
    }
    return out;
}

std::unique_ptr<IVFIndex> build(Metric metric, const Shape& s) {
    auto idx = std::make_unique<IVFIndex>(s.dim, kNlist, s.nprobe, s.custom, metric);
    if (s.pq_m != 0) idx->enable_pq(s.pq_m, s.pq_k);
    const std::vector<float> train = make_rows(1000, s.dim, 7);
    idx->train(train, 1000, 8, 7);
    return idx;
}

// Adds the rows (the first three one by one), ids 5000 - 3i with custom ids.
std::vector<std::int64_t> add_rows(IVFIndex& idx, const std::vector<float>& rows) {
    const std::size_t dim = idx.dim(), n = rows.size() / dim;
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i)
        ids[i] = static_cast<std::int64_t>(idx.custom_ids() ? 5000 - 3 * i : i);
    if (idx.custom_ids()) {
        idx.add_batch(rows, n, ids.data());
    } else {
        for (std::size_t i = 0; i < 3; ++i) idx.add(std::span<const float>(rows.data() + i * dim, dim));
        idx.add_batch(std::span<const float>(rows.data() + 3 * dim, (n - 3) * dim), n - 3, nullptr);
    }
    return ids;
}

std::vector<float> unit(std::span<const float> x) {
    std::vector<float> out(x.size());
    detail::normalize(x.data(), x.size(), out.data());
    return out;
}

std::vector<std::pair<std::uint32_t, int>> as_bits(const IVFIndex::Probe* p, std::size_t n) {
    std::vector<std::pair<std::uint32_t, int>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::bit_cast<std::uint32_t>(p[i].distance), p[i].list);
    return out;
}

double dot(const float* a, const float* b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return s;
}

std::string saved(const IVFIndex& idx) {
    std::ostringstream out;
    idx.save(out);
    return out.str();
}

std::unique_ptr<IVFIndex> load(const std::string& bytes) {
    std::istringstream in(bytes);
    const detail::Header h = detail::read_header(in);
    return IVFIndex::load_body(in, h.version, h.metric);
}

}  // namespace

// ---- answers against oracles ---------------------------------------------------

// With every list probed, IVF-Flat is exact: its ids are the oracle's (the
// dot product in double over the caller's rows, normalised for COSINE), its
// distances pair_distance of the stored query and row. IVF-PQ's ids and
// distances are those of a table built here: from_dot of q.c plus, per
// subspace, -q_m . codeword, in double. Deleted rows and, filtered, the
// rows the filter holds back never appear.
TEST(IVFMetrics, AllListsMatchOracles) {
    const std::size_t dim = 8, n = 1200, k = 10;
    for (const Metric metric : {Metric::IP, Metric::COSINE}) {
        for (const std::size_t pq_m : {0u, 4u}) {
            for (const bool filtered : {false, true}) {
                SCOPED_TRACE(std::string(metric_name(metric)) + (pq_m ? " pq" : " flat") +
                             (filtered ? " filtered" : ""));
                auto idx = build(metric, Shape{.dim = dim, .nprobe = kNlist, .pq_m = pq_m});
                const std::vector<float> rows = make_rows(n, dim, 40);
                add_rows(*idx, rows);
                std::vector<std::int64_t> gone;
                for (std::size_t i = 0; i < n; i += 9) gone.push_back(static_cast<std::int64_t>(i));
                idx->remove(gone);
                std::vector<std::int64_t> allowed;
                for (std::size_t i = 0; i < n; ++i)
                    if (i % 3 != 1) allowed.push_back(static_cast<std::int64_t>(i));
                const SlotFilter filter = idx->slot_filter(allowed, false);
                const auto permitted = [&](std::size_t slot) {
                    return slot % 9 != 0 && (!filtered || slot % 3 != 1);
                };
                // Each entry's list and code, by slot.
                std::vector<std::pair<std::size_t, const std::uint8_t*>> where(n);
                for (std::size_t l = 0; l < kNlist; ++l)
                    if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l)))
                        for (std::size_t e = 0; e < list->ids.size(); ++e)
                            where[list->ids[e]] = {l, pq_m ? list->codes.data() + e * pq_m : nullptr};

                const std::vector<float> queries = make_rows(12, dim, 41);
                for (std::size_t qi = 0; qi < 12; ++qi) {
                    SCOPED_TRACE(qi);
                    const std::span<const float> raw(queries.data() + qi * dim, dim);
                    const std::vector<float> q = metric == Metric::COSINE ? unit(raw)
                                                                          : std::vector<float>(raw.begin(), raw.end());
                    const double offset = metric == Metric::COSINE ? 1.0 : 0.0;
                    std::vector<std::pair<double, std::int64_t>> oracle;
                    std::map<std::int64_t, double> by_id;
                    for (std::size_t s = 0; s < n; ++s) {
                        if (!permitted(s)) continue;
                        double d;
                        const float* x = rows.data() + s * dim;
                        if (pq_m == 0) {
                            d = metric == Metric::IP ? -dot(raw.data(), x, dim)
                                                     : 1.0 - dot(raw.data(), x, dim) /
                                                                 std::sqrt(dot(raw.data(), raw.data(), dim) *
                                                                           dot(x, x, dim));
                        } else {
                            const PQCodebook& pq = *idx->pq();
                            const std::size_t S = pq.subspace_dim(), K = pq.centroids_per_subspace();
                            d = offset - dot(q.data(), idx->centroids().data() + where[s].first * dim, dim);
                            for (std::size_t m = 0; m < pq_m; ++m)
                                d -= dot(q.data() + m * S, pq.centroids().data() + (m * K + where[s].second[m]) * S, S);
                        }
                        oracle.emplace_back(d, static_cast<std::int64_t>(s));
                        by_id[static_cast<std::int64_t>(s)] = d;
                    }
                    std::sort(oracle.begin(), oracle.end());
                    const auto got = filtered ? idx->query_filtered(raw, k, filter) : idx->query(raw, k);
                    ASSERT_EQ(got.size(), k);
                    for (std::size_t r = 0; r < k; ++r) {
                        SCOPED_TRACE(r);
                        if (pq_m == 0) {
                            EXPECT_EQ(got[r].id, oracle[r].second);
                            const std::vector<float> stored = idx->get(std::vector<std::int64_t>{got[r].id});
                            EXPECT_EQ(got[r].distance, detail::pair_distance(metric, stored.data(), q.data(), dim));
                        } else {
                            // Float sums against double ones: equal up to rounding.
                            const double tol = 1e-5 * (1.0 + std::abs(oracle[0].first));
                            ASSERT_TRUE(by_id.count(got[r].id)) << got[r].id << " is not a permitted live row";
                            EXPECT_NEAR(got[r].distance, by_id[got[r].id], tol);
                            EXPECT_NEAR(by_id[got[r].id], oracle[r].first, tol);
                        }
                    }
                }
            }
        }
    }
}

// ---- batch against single ------------------------------------------------------

// Every batch path answers exactly as the single one, under every metric:
// list-major over vectors and codes, one probe over vectors, codes scored
// eight pairs at a time (lists probed by four or more pairs; for IP and
// COSINE only lists of 2 K entries or more, which K 4 gives), two and one at
// a time, filters per row, duplicate rows (ties), several thread counts.
TEST(IVFMetrics, BatchEqualsSingleOnEveryPath) {
    const struct {
        const char* name;
        Shape shape;
    } modes[] = {
        {"flat", Shape{.dim = 8, .nprobe = 5}},
        {"flat custom ids", Shape{.dim = 8, .nprobe = 5, .custom = true}},
        {"flat one probe", Shape{.dim = 8, .nprobe = 1}},
        {"pq m4", Shape{.dim = 8, .nprobe = 5, .pq_m = 4}},
        {"pq m4 k4", Shape{.dim = 8, .nprobe = 5, .pq_m = 4, .pq_k = 4}},
        {"pq m3 k10", Shape{.dim = 12, .nprobe = 5, .pq_m = 3, .pq_k = 10}},
        {"pq m16 custom ids", Shape{.dim = 32, .nprobe = 3, .pq_m = 16, .custom = true}},
    };
    const std::size_t n = 900, nq = 60;
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::COSINE}) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(metric_name(metric)) + " " + mode.name);
            auto idx = build(metric, mode.shape);
            const std::size_t dim = mode.shape.dim, P = mode.shape.nprobe;
            std::vector<float> rows = make_rows(n + nq, dim, 40);
            const std::vector<float> q(rows.begin() + n * dim, rows.end());
            rows.resize(n * dim);
            const std::vector<std::int64_t> ids = add_rows(*idx, rows);
            std::vector<std::int64_t> gone;
            for (std::size_t i = 0; i < n; i += 5) gone.push_back(ids[i]);
            idx->remove(gone);
            std::vector<std::int64_t> some, few;
            for (std::size_t i = 0; i < n; ++i) (i % 2 ? some : few).push_back(ids[i]);
            few.resize(40);
            const SlotFilter allow = idx->slot_filter(some, false), deny = idx->slot_filter(few, true);
            std::vector<const SlotFilter*> filters(nq);
            for (std::size_t i = 0; i < nq; ++i) filters[i] = i % 3 == 0 ? nullptr : i % 3 == 1 ? &allow : &deny;

            // The batch probes (in stored form, as search() passes them)
            // are the single ones; count the pairs per list for the paths.
            std::vector<float> stored = q;
            if (metric == Metric::COSINE)
                for (std::size_t i = 0; i < nq; ++i)
                    detail::normalize(q.data() + i * dim, dim, stored.data() + i * dim);
            std::vector<IVFIndex::Probe> probes(nq * P);
            idx->coarse_batch(stored.data(), nq, probes.data());
            std::map<int, std::size_t> per_list;  // pairs per list
            for (std::size_t i = 0; i < nq; ++i) {
                const auto single = idx->coarse(std::span<const float>(stored.data() + i * dim, dim));
                ASSERT_EQ(as_bits(probes.data() + i * P, P), as_bits(single.data(), single.size())) << "query " << i;
                for (std::size_t t = 0; t < P; ++t) ++per_list[probes[i * P + t].list];
            }
            // Lists probed by under 4 pairs, by 4 to 7 and by 8 or more;
            // with K 4, by 8 or more over at least 2 K entries.
            std::set<int> kinds;
            for (const auto& [l, c] : per_list) {
                kinds.insert(c < 4 ? 0 : c < 8 ? 1 : 2);
                const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
                if (c >= 8 && list != nullptr && list->ids.size() >= 2 * mode.shape.pq_k) kinds.insert(3);
            }
            if (mode.shape.pq_m != 0) EXPECT_EQ(kinds.size(), mode.shape.pq_k == 4 ? 4u : 3u + kinds.count(3));

            for (const std::size_t threads : {1u, 2u}) {
                set_num_threads(threads);
                for (const std::size_t count : {std::size_t{1}, std::size_t{2}, nq}) {
                    for (const std::size_t k : {1u, 7u, 40u}) {
                        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " queries, k " +
                                     std::to_string(k));
                        const auto batch = idx->query_batch(q, count, k);
                        const auto fbatch = idx->query_batch_filtered(q, count, k, filters.data());
                        for (std::size_t i = 0; i < count; ++i) {
                            SCOPED_TRACE(i);
                            const std::span<const float> x(q.data() + i * dim, dim);
                            expect_same(batch[i], idx->query(x, k));
                            expect_same(fbatch[i],
                                        filters[i] ? idx->query_filtered(x, k, *filters[i]) : idx->query(x, k));
                        }
                    }
                }
            }
            set_num_threads(0);
        }
    }
}

// ---- probe selection -----------------------------------------------------------

// coarse() under IP keeps the lists of largest q.c (COSINE: of the unit
// query, against centroids that are not renormalised), its distance -q.c as
// dot gives it, farthest first; coarse_batch() picks the same probes
// bit for bit for any nprobe, a query holding a NaN included.
TEST(IVFMetrics, CoarsePicksLargestDotAndBatchAgrees) {
    const std::size_t dim = 8, nq = 40;
    for (const Metric metric : {Metric::IP, Metric::COSINE}) {
        SCOPED_TRACE(metric_name(metric));
        auto idx = build(metric, Shape{.dim = dim, .nprobe = 10});
        const std::vector<float>& c = idx->centroids();
        // COSINE's centroids are means of unit rows, inside the sphere.
        bool inside = false;
        for (std::size_t l = 0; l < kNlist; ++l) inside |= dot(&c[l * dim], &c[l * dim], dim) < 0.999;
        EXPECT_EQ(inside, metric == Metric::COSINE);
        std::vector<float> q = make_rows(nq, dim, 99);
        if (metric == Metric::COSINE)
            for (std::size_t i = 0; i < nq; ++i) detail::normalize(&q[i * dim], dim, &q[i * dim]);
        for (std::size_t i = 0; i < 5; ++i) {
            const float* qi = &q[i * dim];
            std::vector<std::pair<double, int>> by_dot;
            for (std::size_t l = 0; l < kNlist; ++l)
                by_dot.emplace_back(-dot(qi, &c[l * dim], dim), static_cast<int>(l));
            std::sort(by_dot.begin(), by_dot.end());
            const auto probes = idx->coarse(std::span<const float>(qi, dim));
            ASSERT_EQ(probes.size(), 10u);
            for (std::size_t t = 0; t < 10; ++t) {
                const IVFIndex::Probe& p = probes[9 - t];  // farthest first
                EXPECT_EQ(p.list, by_dot[t].second) << "rank " << t;
                EXPECT_EQ(p.distance, -detail::dot(qi, &c[p.list * dim], dim));
            }
        }
        q[5 * dim + 2] = std::numeric_limits<float>::quiet_NaN();
        for (const std::size_t nprobe : {1u, 6u, 16u, 17u, 40u, 100u}) {
            SCOPED_TRACE(nprobe);
            idx->set_nprobe(nprobe);
            std::vector<IVFIndex::Probe> batch(nq * nprobe);
            idx->coarse_batch(q.data(), nq, batch.data());
            for (std::size_t i = 0; i < nq; ++i) {
                const auto single = idx->coarse(std::span<const float>(&q[i * dim], dim));
                EXPECT_EQ(as_bits(&batch[i * nprobe], nprobe), as_bits(single.data(), single.size())) << "query " << i;
            }
        }
    }
}

// Queries placed on the boundary between their two best lists (equal q.c,
// or equal distance for L2, up to the rounding of the float query): the
// product and the kernel round the two scores differently, so the batch
// selection must score every list near the nprobe-th exactly to pick what
// coarse() picks.
TEST(IVFMetrics, BatchProbesMatchSingleAtNearTies) {
    const std::size_t dim = 64, nq = 300;
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::COSINE}) {
        SCOPED_TRACE(metric_name(metric));
        auto idx = build(metric, Shape{.dim = dim, .nprobe = 1});
        const std::vector<float>& c = idx->centroids();
        const std::vector<float> raw = make_rows(nq, dim, 5);
        std::vector<float> q(nq * dim);
        for (std::size_t i = 0; i < nq; ++i) {
            std::vector<double> x(raw.begin() + i * dim, raw.begin() + (i + 1) * dim);
            if (metric == Metric::COSINE) {
                const double r = std::sqrt(dot(&raw[i * dim], &raw[i * dim], dim));
                for (double& v : x) v /= r;
            }
            // The two best lists by the metric, in double.
            std::vector<std::pair<double, std::size_t>> score;
            for (std::size_t l = 0; l < kNlist; ++l) {
                double s = 0.0;
                for (std::size_t d = 0; d < dim; ++d)
                    s += metric == Metric::L2 ? (x[d] - c[l * dim + d]) * (x[d] - c[l * dim + d])
                                              : -x[d] * c[l * dim + d];
                score.emplace_back(s, l);
            }
            std::sort(score.begin(), score.end());
            const float* a = &c[score[0].second * dim];
            const float* b = &c[score[1].second * dim];
            // Project x onto the set where both lists score the same:
            // (x - o) . (a - b) = 0, o the midpoint for L2 and 0 otherwise.
            double num = 0.0, den = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const double u = static_cast<double>(a[d]) - b[d];
                const double o = metric == Metric::L2 ? 0.5 * (static_cast<double>(a[d]) + b[d]) : 0.0;
                num += (x[d] - o) * u;
                den += u * u;
            }
            for (std::size_t d = 0; d < dim; ++d)
                q[i * dim + d] = static_cast<float>(x[d] - num / den * (static_cast<double>(a[d]) - b[d]));
        }
        for (const std::size_t nprobe : {1u, 2u}) {
            idx->set_nprobe(nprobe);
            std::vector<IVFIndex::Probe> batch(nq * nprobe);
            idx->coarse_batch(q.data(), nq, batch.data());
            std::size_t differ = 0;
            for (std::size_t i = 0; i < nq; ++i) {
                const auto single = idx->coarse(std::span<const float>(&q[i * dim], dim));
                differ += as_bits(&batch[i * nprobe], nprobe) != as_bits(single.data(), single.size());
            }
            EXPECT_EQ(differ, 0u) << "nprobe " << nprobe;
        }
    }
}

// ---- precomputed tables and SDC --------------------------------------------------

// Under IP and COSINE both are refused with their reason and change nothing;
// precomputed_tables_requested() is false from construction and after a
// load (so a copy that replays it with false works), true under L2.
TEST(IVFMetrics, PrecomputedTablesAndSdcRefusedOutsideL2) {
    const std::vector<float> rows = make_rows(300, 8, 40);
    const std::vector<float> q = make_rows(5, 8, 41);
    for (const Metric metric : {Metric::IP, Metric::COSINE}) {
        SCOPED_TRACE(metric_name(metric));
        auto idx = build(metric, Shape{.dim = 8, .pq_m = 4});
        add_rows(*idx, rows);
        const auto before = idx->query_batch(q, 5, 10);
        const auto check_unchanged = [&](const IVFIndex& i) {
            EXPECT_FALSE(i.precomputed_tables());
            EXPECT_FALSE(i.precomputed_tables_requested());
            EXPECT_TRUE(i.precomputed().empty());
            EXPECT_EQ(i.pq_distance(), PQDistance::ADC);
            const auto after = i.query_batch(q, 5, 10);
            for (std::size_t r = 0; r < 5; ++r) expect_same(after[r], before[r]);
        };
        check_unchanged(*idx);
        expect_error<std::invalid_argument>(
            [&] { idx->set_precomputed_tables(true); },
            "precomputed tables apply only to the L2 metric: inner-product tables are already shared by every list");
        check_unchanged(*idx);
        expect_error<std::invalid_argument>([&] { idx->set_pq_distance(PQDistance::SDC); },
                                            "PQDistance.SDC applies only to the L2 metric");
        check_unchanged(*idx);
        idx->set_precomputed_tables(false);
        idx->set_pq_distance(PQDistance::ADC);
        check_unchanged(*idx);
        check_unchanged(*load(saved(*idx)));
        // Untrained and refused before training too.
        IVFIndex fresh(8, kNlist, 5, false, metric);
        EXPECT_FALSE(fresh.precomputed_tables_requested());
        expect_error<std::invalid_argument>([&] { fresh.set_pq_distance(PQDistance::SDC); },
                                            "PQDistance.SDC applies only to the L2 metric");
    }
    IVFIndex l2(8, kNlist, 5, false, Metric::L2);
    EXPECT_TRUE(l2.precomputed_tables_requested());
    l2.set_pq_distance(PQDistance::SDC);
    l2.set_precomputed_tables(true);
}

// A file whose metric is IP or COSINE and whose pq_distance byte says SDC is
// corrupt (with or without a codebook); the same byte under L2 loads.
TEST(IVFMetrics, SdcByteOutsideL2IsCorrupt) {
    for (const Metric metric : {Metric::L2, Metric::IP, Metric::COSINE}) {
        for (const std::size_t pq_m : {0u, 4u}) {
            SCOPED_TRACE(std::string(metric_name(metric)) + (pq_m ? " pq" : " flat"));
            auto idx = build(metric, Shape{.dim = 8, .pq_m = pq_m});
            std::string bytes = saved(*idx);
            // Header: magic, version, kind, then (version 4) the metric byte;
            // then dim, nlist, nprobe, slots (u64 each), trained (u8).
            const std::size_t header = 4 + 4 + 1 + (metric == Metric::L2 ? 0 : 1);
            const std::size_t at = header + 4 * 8 + 1;
            ASSERT_EQ(bytes[at], 0);
            bytes[at] = 1;
            if (metric == Metric::L2) {
                EXPECT_EQ(load(bytes)->pq_distance(), PQDistance::SDC);
            } else {
                expect_error<std::runtime_error>([&] { load(bytes); }, "corrupt file: invalid IVFIndex shape");
            }
        }
    }
}

// ---- files, compaction, cosine ------------------------------------------------------

// IP and COSINE indexes (vectors and codes) saved and loaded answer exactly
// as before, keep their metric, and keep answering so through a removal and
// a compaction.
TEST(IVFMetrics, RoundTripAndCompactionKeepAnswers) {
    const std::vector<float> rows = make_rows(700, 16, 40);
    const std::vector<float> q = make_rows(30, 16, 41);
    for (const Metric metric : {Metric::IP, Metric::COSINE}) {
        for (const std::size_t pq_m : {0u, 8u}) {
            SCOPED_TRACE(std::string(metric_name(metric)) + (pq_m ? " pq" : " flat"));
            auto idx = build(metric, Shape{.dim = 16, .nprobe = 6, .pq_m = pq_m, .custom = true});
            const std::vector<std::int64_t> ids = add_rows(*idx, rows);
            const auto before = idx->query_batch(q, 30, 12);
            auto loaded = load(saved(*idx));
            EXPECT_EQ(loaded->metric(), metric);
            const auto after = loaded->query_batch(q, 30, 12);
            for (std::size_t i = 0; i < 30; ++i) {
                expect_same(after[i], before[i]);
                expect_same(loaded->query(std::span<const float>(&q[i * 16], 16), 12), before[i]);
            }
            std::vector<std::int64_t> gone(ids.begin(), ids.begin() + 200);
            loaded->remove(gone);
            const auto removed = loaded->query_batch(q, 30, 12);
            loaded->compact();
            const auto compacted = loaded->query_batch(q, 30, 12);
            for (std::size_t i = 0; i < 30; ++i) expect_same(compacted[i], removed[i]);
        }
    }
}

// COSINE: a stored zero vector stays zero and lies at distance exactly 1
// from any query; a zero query is at exactly 1 from every row, vectors and
// codes alike; get() returns the normalised rows.
TEST(IVFMetrics, CosineZeroVectorsAndStoredRows) {
    const std::size_t dim = 8;
    std::vector<float> rows = make_rows(400, dim, 40);
    std::fill(rows.begin() + 17 * dim, rows.begin() + 18 * dim, 0.0f);
    const std::vector<float> zero(dim, 0.0f);
    const std::vector<float> q = make_rows(4, dim, 41);
    for (const std::size_t pq_m : {0u, 4u}) {
        SCOPED_TRACE(pq_m ? "pq" : "flat");
        auto idx = build(Metric::COSINE, Shape{.dim = dim, .nprobe = kNlist, .pq_m = pq_m});
        add_rows(*idx, rows);
        for (const auto& res : idx->query_batch(zero, 1, 400)) {
            ASSERT_EQ(res.size(), 400u);
            for (const Neighbor& nb : res) EXPECT_EQ(nb.distance, 1.0f) << nb.id;
        }
        if (pq_m != 0) continue;
        EXPECT_EQ(idx->get(std::vector<std::int64_t>{17}), zero);
        EXPECT_EQ(idx->get(std::vector<std::int64_t>{3}), unit(std::span<const float>(&rows[3 * dim], dim)));
        for (std::size_t i = 0; i < 4; ++i) {
            const auto res = idx->query(std::span<const float>(&q[i * dim], dim), 400);
            const auto it = std::find_if(res.begin(), res.end(), [](const Neighbor& nb) { return nb.id == 17; });
            ASSERT_NE(it, res.end());
            EXPECT_EQ(it->distance, 1.0f);
        }
    }
}

// COSINE trains on the unit rows: training on the caller's rows gives the
// centroids and codebook that k-means gives on those rows normalised (an IP
// index, which trains on rows as given, trained on them), bit for bit, and
// not those of the raw rows.
TEST(IVFMetrics, CosineTrainsOnNormalisedRows) {
    const std::size_t dim = 8, n = 1000;
    const std::vector<float> raw = make_rows(n, dim, 7);
    std::vector<float> normed(raw.size());
    for (std::size_t i = 0; i < n; ++i) detail::normalize(&raw[i * dim], dim, &normed[i * dim]);
    const auto trained = [&](Metric metric, const std::vector<float>& rows) {
        auto idx = std::make_unique<IVFIndex>(dim, kNlist, 5, false, metric);
        idx->enable_pq(4, 16);
        idx->train(rows, n, 8, 3);
        return idx;
    };
    const auto cosine = trained(Metric::COSINE, raw);
    const auto on_unit = trained(Metric::IP, normed);
    EXPECT_EQ(cosine->centroids(), on_unit->centroids());
    EXPECT_EQ(cosine->pq()->centroids(), on_unit->pq()->centroids());
    EXPECT_NE(trained(Metric::IP, raw)->centroids(), on_unit->centroids());
}
