// IVFIndex: the four scoring modes, the batch plans and the precomputed
// tables.
#include <gtest/gtest.h>

#include "ivf_test_util.h"

using namespace tarn;
using namespace tarn::ivf_testing;

// ---- search ------------------------------------------------------------------

TEST(IVFSearch, FlatWithAllListsIsExact) {
    for (bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom ids" : "sequential ids");
        auto idx = trained_index(Config{.dim = 12, .nprobe = kNlist, .custom = custom});
        Stored s = fill(*idx, 800, 31);
        remove_every(*idx, s, 3);
        const std::vector<float> queries = make_data(30, 12, 32);
        for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{64}}) {
            const auto batch = idx->query_batch(queries, 30, k);
            for (std::size_t q = 0; q < 30; ++q) {
                const auto want = brute_force(s, row(queries, q, 12), k);
                SCOPED_TRACE("k " + std::to_string(k) + " query " + std::to_string(q));
                expect_same(idx->query(row(queries, q, 12), k), want);
                expect_same(batch[q], want);
            }
        }
    }
}

TEST(IVFSearch, KZeroHugeKAndDeletedEntries) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = kNlist, .custom = true});
    Stored s = fill(*idx, 300, 33);
    remove_every(*idx, s, 2);
    const std::vector<float> q = make_data(5, 8, 34);

    EXPECT_TRUE(idx->query(row(q, 0, 8), 0).empty());
    const auto none = idx->query_batch(q, 5, 0);
    ASSERT_EQ(none.size(), 5u);
    for (const auto& r : none) EXPECT_TRUE(r.empty());
    EXPECT_TRUE(idx->query_batch(q, 0, 3).empty());
    const auto probes = idx->coarse(row(q, 0, 8));
    EXPECT_TRUE(idx->scan(row(q, 0, 8), probes, 0).empty());

    // k far above the index size answers with every live vector.
    const auto all = idx->query(row(q, 0, 8), kHuge);
    EXPECT_EQ(all.size(), idx->size());
    expect_same(all, brute_force(s, row(q, 0, 8), kHuge));
    const auto all_batch = idx->query_batch(q, 5, kHuge);
    for (std::size_t i = 0; i < 5; ++i) expect_same(all_batch[i], brute_force(s, row(q, i, 8), kHuge));

    std::set<std::int64_t> removed;
    for (std::size_t i = 0; i < s.ids.size(); ++i)
        if (s.deleted[i]) removed.insert(s.ids[i]);
    for (const auto& n : all) EXPECT_EQ(removed.count(n.id), 0u);

    // A removed id added again comes back only with its new vector.
    const std::int64_t back = s.ids[0];
    const std::vector<float> fresh(8, 50.0f);
    idx->add_batch(fresh, 1, &back);
    auto r = idx->query(fresh, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, back);
    EXPECT_EQ(r[0].distance, 0.0f);
    std::size_t hits = 0;
    for (const auto& n : idx->query(row(s.rows, 0, 8), kHuge)) hits += n.id == back;
    EXPECT_EQ(hits, 1u);

    // Every vector of the probed lists removed: empty result.
    std::vector<std::int64_t> everything(s.ids.begin(), s.ids.end());
    idx->remove(everything);
    EXPECT_TRUE(idx->query(row(q, 1, 8), 10).empty());
}

TEST(IVFSearch, EqualDistancesOrderedById) {
    IVFIndex idx(4, kNlist, kNlist, true);
    idx.train(make_data(200, 4, 35), 200, 3, 1u);
    const std::vector<float> same(8 * 4, 0.5f);
    const std::int64_t ids[] = {70, 30, 90, 10, 50, 20, 80, 40};
    idx.add_batch(same, 8, ids);
    const auto r = idx.query(std::vector<float>(4, 0.0f), 8);
    ASSERT_EQ(r.size(), 8u);
    const std::int64_t expected[] = {10, 20, 30, 40, 50, 70, 80, 90};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(r[i].id, expected[i]);
        EXPECT_EQ(r[i].distance, 1.0f);
    }
}

namespace {
// Expected scan of one list, scored from the codebook's own tables.
std::vector<Neighbor> expected_list_scan(const IVFIndex& idx, std::span<const float> q, std::uint16_t l,
                                         float probe_distance) {
    const PQCodebook& pq = *idx.pq();
    const std::size_t M = pq.num_subspaces(), K = pq.centroids_per_subspace(), dim = idx.dim();
    const InvertedList& list = *idx.list(l);
    std::vector<float> residual(dim);
    for (std::size_t d = 0; d < dim; ++d) residual[d] = q[d] - idx.centroids()[l * dim + d];
    std::vector<float> table(M * K);
    // ADC, plain or precomputed: the query's inner table plus the list's term
    // table (stored, or built from the centroid) plus the coarse distance.
    if (idx.pq_distance() == PQDistance::ADC) {
        std::vector<float> inner(M * K), block(M * K);
        pq.compute_inner_table(q, inner);
        pq.compute_list_term(std::span<const float>(idx.centroids().data() + l * dim, dim), block);
        for (std::size_t j = 0; j < M * K; ++j) table[j] = inner[j] + block[j];
        for (std::size_t j = 0; j < K; ++j) table[j] += probe_distance;
    }
    const auto qcode = pq.encode(residual);
    std::vector<Neighbor> out;
    for (std::size_t e = 0; e < list.ids.size(); ++e) {
        std::span<const std::uint8_t> code(list.codes.data() + e * M, M);
        float d = 0.0f;
        if (idx.pq_distance() == PQDistance::SDC) {
            d = pq.distance_sdc(qcode, code);
        } else {
            for (std::size_t s = 0; s < M; ++s) d += table[s * K + code[s]];
        }
        out.push_back(Neighbor{static_cast<std::int64_t>(list.ids[e]), d});
    }
    std::sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    return out;
}
}  // namespace

TEST(IVFSearch, EachPqModeScoresEveryCodeExactly) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = 1, .pq_m = 4, .pq_k = 16});
    fill(*idx, 700, 36);
    const std::vector<float> q = make_data(3, 8, 37);
    std::set<std::size_t> remainders;  // list lengths mod 4 covered
    std::set<bool> split;              // ADC lists scored split and through tables
    for (PQDistance mode : {PQDistance::ADC, PQDistance::SDC}) {
        for (bool tables : {true, false}) {
            idx->set_pq_distance(mode);
            idx->set_precomputed_tables(tables);
            ASSERT_EQ(idx->precomputed_tables(), tables);
            for (std::size_t l = 0; l < kNlist; ++l) {
                const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
                if (!list) continue;
                remainders.insert(list->ids.size() % 4);
                if (mode == PQDistance::ADC) split.insert(idx->scores_split(list->ids.size()));
                for (std::size_t i = 0; i < 3; ++i) {
                    const float pd = l2_distance(q.data() + i * 8, idx->centroids().data() + l * 8, 8);
                    const IVFIndex::Probe probe{pd, static_cast<std::uint16_t>(l)};
                    const auto got = idx->scan(row(q, i, 8), std::span<const IVFIndex::Probe>(&probe, 1), kHuge);
                    SCOPED_TRACE("list " + std::to_string(l) + " mode " + std::to_string(int(mode)) +
                                 (tables ? " tables" : " plain"));
                    expect_same(got, expected_list_scan(*idx, row(q, i, 8), static_cast<std::uint16_t>(l), pd));
                }
            }
        }
    }
    EXPECT_EQ(remainders.size(), 4u);
    EXPECT_EQ(split.size(), 2u);
}

TEST(IVFSearch, PrecomputedMatchesPlainAdcAndSdcSwitchesBack) {
    auto idx = trained_index(Config{.dim = 16, .nprobe = 6, .pq_m = 8, .pq_k = 32});
    fill(*idx, 1500, 38);
    const std::vector<float> q = make_data(25, 16, 39);
    ASSERT_TRUE(idx->precomputed_tables());

    const auto with_tables = idx->query_batch(q, 25, kHuge);
    idx->set_precomputed_tables(false);
    const auto plain = idx->query_batch(q, 25, kHuge);
    idx->set_precomputed_tables(true);
    for (std::size_t i = 0; i < 25; ++i) {
        ASSERT_EQ(with_tables[i].size(), plain[i].size());
        std::map<std::int64_t, float> a, b;
        for (const auto& n : with_tables[i]) a[n.id] = n.distance;
        for (const auto& n : plain[i]) b[n.id] = n.distance;
        ASSERT_EQ(a.size(), b.size());
        for (const auto& [id, d] : a) {
            ASSERT_EQ(b.count(id), 1u);
            EXPECT_NEAR(d, b[id], 1e-4f * std::max(1.0f, std::abs(d)));
        }
    }

    const auto adc = idx->query_batch(q, 25, 10);
    idx->set_pq_distance(PQDistance::SDC);
    EXPECT_TRUE(idx->precomputed_tables());
    const auto sdc = idx->query_batch(q, 25, 10);
    bool differs = false;
    for (std::size_t i = 0; i < 25; ++i)
        for (std::size_t r = 0; r < std::min(adc[i].size(), sdc[i].size()); ++r)
            differs |= adc[i][r].distance != sdc[i][r].distance;
    EXPECT_TRUE(differs);
    idx->set_pq_distance(PQDistance::ADC);
    expect_same(idx->query_batch(q, 25, 10), adc);
}

// The batch path picks lists through BLAS scores and scans list by list (each
// list once for all the queries that probe it: vectors with the four-query
// kernel, codes with the multi-query gather kernel against each query's own
// table, or in plain ADC eight queries' interleaved tables at once, or, for
// lists of at most K / 2 codes, split: no table, up to four pairs sharing
// each code load); per
// query it must still answer exactly like query(), ties at the pruning
// threshold included.
// Stored data: clustered, small-integer lattice points (ties everywhere) and
// clusters with NaN and infinite rows; batches of 1, 2 and 60 queries (one or
// two queries per list, and many); several thread counts; deleted entries.
// Code lists are transposed 16 entries by 16 subspaces at a time, the rest
// one byte at a time: M 16 and 24 with lists of over 16 and over 32 entries
// take both ways.
TEST(IVFSearch, BatchEqualsSingleInEveryMode) {
    struct Mode {
        const char* name;
        Config config;
        PQDistance distance;
        bool tables;
        // Trained on the clusters the data is drawn from (seed 40), or on others.
        std::uint32_t train_seed = 7;
    } modes[] = {
        {"flat", Config{.dim = 8, .nprobe = 5}, PQDistance::ADC, true},
        {"flat custom ids", Config{.dim = 8, .nprobe = 5, .custom = true}, PQDistance::ADC, true},
        // One probe: each list scored and selected in one pass.
        {"flat nprobe 1", Config{.dim = 8, .nprobe = 1}, PQDistance::ADC, true},
        {"flat nprobe 1 custom ids", Config{.dim = 8, .nprobe = 1, .custom = true}, PQDistance::ADC, true},
        {"adc precomputed", Config{.dim = 8, .nprobe = 5, .pq_m = 4}, PQDistance::ADC, true},
        {"adc plain", Config{.dim = 8, .nprobe = 5, .pq_m = 4}, PQDistance::ADC, false},
        {"adc plain m8 custom ids", Config{.dim = 8, .nprobe = 5, .pq_m = 8, .custom = true}, PQDistance::ADC, false},
        {"sdc", Config{.dim = 8, .nprobe = 5, .pq_m = 2, .custom = true}, PQDistance::SDC, true},
        {"sdc m4 plain", Config{.dim = 8, .nprobe = 5, .pq_m = 4}, PQDistance::SDC, false},
        {"adc precomputed m16", Config{.dim = 32, .nprobe = 5, .pq_m = 16}, PQDistance::ADC, true, 40},
        {"adc plain m24 k256", Config{.dim = 48, .nprobe = 5, .pq_m = 24, .pq_k = 256}, PQDistance::ADC, false, 40},
        // Eight interleaved tables are built four codewords at a time: K 10
        // leaves two one at a time.
        {"adc plain k10", Config{.dim = 12, .nprobe = 5, .pq_m = 3, .pq_k = 10}, PQDistance::ADC, false},
        // Precomputed tables are interleaved eight codewords at a time: K 10
        // leaves two one at a time.
        {"adc precomputed k10", Config{.dim = 12, .nprobe = 5, .pq_m = 3, .pq_k = 10}, PQDistance::ADC, true},
        {"sdc m16", Config{.dim = 16, .nprobe = 5, .pq_m = 16}, PQDistance::SDC, false, 40},
        // K 64: lists of up to 32 codes are scored split, longer ones
        // through tables; many queries probe each list (groups of four,
        // two and one share the split kernel's loads).
        {"adc precomputed m16 k64", Config{.dim = 32, .nprobe = 12, .pq_m = 16, .pq_k = 64}, PQDistance::ADC, true, 40},
        {"adc plain m8 k64", Config{.dim = 16, .nprobe = 12, .pq_m = 8, .pq_k = 64}, PQDistance::ADC, false, 40},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Data {
        const char* name;
        std::function<std::vector<float>(std::size_t n, std::size_t dim)> rows;
    } datasets[] = {
        {"clusters", [](std::size_t n, std::size_t dim) { return make_data(n, dim, 40); }},
        {"lattice", [](std::size_t n, std::size_t dim) {
             std::mt19937 gen(3);
             std::vector<float> v(n * dim);
             for (float& x : v) x = static_cast<float>(gen() % 3) * 4.0f - 4.0f;
             return v;
         }},
        {"nan and inf rows", [nan, inf](std::size_t n, std::size_t dim) {
             std::vector<float> v = make_data(n, dim, 40);
             for (std::size_t r = 3; r < n; r += 97) v[r * dim + r % dim] = r % 2 ? nan : inf;
             return v;
         }},
    };
    const std::size_t n = 900;
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        std::size_t mode_longest = 0;  // over the data sets: the lattice's lists reach past 32
        std::set<int> sharing_kinds;
        std::set<bool> split;  // ADC: lists scored split, and through tables
        for (const Data& data : datasets) {
            SCOPED_TRACE(data.name);
            auto idx = trained_index(m.config, m.train_seed);
            const std::size_t dim = m.config.dim;
            // The last 60 rows are the queries, drawn like the data.
            std::vector<float> rows = data.rows(n + 60, dim);
            const std::vector<float> q(rows.begin() + n * dim, rows.end());
            rows.resize(n * dim);
            std::vector<std::int64_t> ids;
            for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::int64_t>(5000 - 3 * i));
            idx->add_batch(rows, n, m.config.custom ? ids.data() : nullptr);
            // Code lists are scored eight entries per step: every remainder
            // of a list's length must occur.
            std::set<std::size_t> remainders;
            std::size_t longest = 0;
            for (std::size_t l = 0; l < kNlist; ++l)
                if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l))) {
                    remainders.insert(list->ids.size() % 8);
                    longest = std::max(longest, list->ids.size());
                }
            ASSERT_EQ(remainders.size(), 8u);
            ASSERT_GT(longest, 16u);
            mode_longest = std::max(mode_longest, longest);
            std::vector<std::int64_t> drop;
            for (std::size_t i = 0; i < n; i += 5) drop.push_back(m.config.custom ? ids[i] : static_cast<std::int64_t>(i));
            idx->remove(drop);
            idx->set_pq_distance(m.distance);
            idx->set_precomputed_tables(m.tables);
            // The batch path must have picked the same lists, in the same
            // order, for its answers to be comparable bit for bit.
            const std::size_t P = m.config.nprobe;
            std::vector<IVFIndex::Probe> probes(60 * P);
            idx->coarse_batch(q.data(), 60, probes.data());
            std::map<int, std::size_t> per_list;
            for (std::size_t i = 0; i < 60; ++i) {
                const auto single = idx->coarse(row(q, i, dim));
                ASSERT_EQ(as_pairs(probes.data() + i * P, P), as_pairs(single.data(), single.size())) << "query " << i;
                for (std::size_t t = 0; t < P; ++t) ++per_list[probes[i * P + t].list];
            }
            // Lists probed by one query, by two, and by four plus a rest
            // (the four-query step and the one-query step on the same list).
            if (P == 1) {
                std::set<std::size_t> sharing;
                for (const auto& [l, c] : per_list) sharing.insert(c > 4 && c % 4 != 0 ? 5 : c);
                EXPECT_TRUE(sharing.count(1) && sharing.count(2) && sharing.count(5));
            }
            // ADC, plain or precomputed, scores a list's pairs eight at a
            // time, a last group of four to seven in padded lanes, and a rest
            // of one to three pairs two and one at a time: lists probed by
            // under four pairs, by four to seven, by eight or more with a rest
            // under four, and with a padded group after a full one (over the
            // data sets).
            for (const auto& [l, c] : per_list) {
                sharing_kinds.insert(c < 4 ? 0 : c < 8 ? 1 : c % 8 < 4 ? 2 : 3);
                const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
                if (list != nullptr && m.config.pq_m != 0 && m.distance == PQDistance::ADC)
                    split.insert(idx->scores_split(list->ids.size()));
            }
            for (const std::size_t threads : {1u, 2u, 5u}) {
                set_num_threads(threads);
                for (const std::size_t nq : {1u, 2u, 60u}) {
                    for (const std::size_t k : {1u, 7u, 40u}) {
                        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(nq) + " queries, k " +
                                     std::to_string(k));
                        const auto batch = idx->query_batch(q, nq, k);
                        for (std::size_t i = 0; i < nq; ++i) {
                            SCOPED_TRACE(i);
                            expect_same(batch[i], idx->query(row(q, i, dim), k));
                        }
                    }
                }
            }
            set_num_threads(0);
        }
        EXPECT_GT(mode_longest, 32u);
        if (m.config.pq_m != 0 && m.distance == PQDistance::ADC) {
            EXPECT_EQ(sharing_kinds.size(), 4u);
            // Both paths, except at K 256, where every list here is short.
            EXPECT_TRUE(split.count(true));
            if (m.config.pq_k != 256) EXPECT_TRUE(split.count(false));
        }
    }
}

TEST(IVFSearch, BlockSize) {
    EXPECT_EQ(IVFIndex::query_block_size(100), 1024u);
    EXPECT_EQ(IVFIndex::query_block_size(8192), 1024u);
    EXPECT_EQ(IVFIndex::query_block_size(8193), 1023u);
    EXPECT_EQ(IVFIndex::query_block_size(65535), 128u);
}

TEST(IVFSearch, BatchAcrossSeveralBlocks) {
    // 65535 lists: blocks of 128 queries, so 300 queries take three blocks.
    // Four lists sit near the data and every other centroid far away (squared
    // distance >= 5929 against <= 625), so nprobe = 4 finds every vector.
    const std::size_t nlist = 65535, dim = 4, n = 400, nq = 300;
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> far(50.0f, 100.0f);
    std::vector<float> centroids(nlist * dim);
    for (float& c : centroids) c = far(gen);
    const std::size_t near[4] = {5, 1000, 30000, 65534};
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t d = 0; d < dim; ++d) centroids[near[j] * dim + d] = d == j ? 1.0f : -1.0f;
    IvfFile f = empty_file(dim, nlist, centroids);
    f.nprobe = 4;
    Stored s;
    s.rows = make_data(n, dim, 43);
    for (std::size_t i = 0; i < n; ++i) {
        f.push(near[i % 4], s.rows.data() + i * dim, nullptr);
        s.ids.push_back(static_cast<std::int64_t>(i));
        s.deleted.push_back(false);
    }
    auto idx = load_body(f.body());
    const std::vector<float> q = make_data(nq, dim, 44);
    const auto batch = idx->query_batch(q, nq, 5);
    ASSERT_EQ(batch.size(), nq);
    for (std::size_t i = 0; i < nq; ++i) {
        SCOPED_TRACE(i);
        expect_same(batch[i], brute_force(s, row(q, i, dim), 5));
        expect_same(batch[i], idx->query(row(q, i, dim), 5));
    }
}

TEST(IVFSearch, OneProbeBatchOverFilledAndEmptyLists) {
    // Only list 3 (at (1, 0)) receives entries; queries near list 50 (at
    // (0, 0.5)) probe a list that never received one and find nothing. Five
    // queries share list 3: one four-query step and one single query, two of
    // them with a filter.
    auto idx = hand_placed(1);
    std::vector<float> rows;
    for (int i = 0; i < 12; ++i) {
        rows.push_back(1.0f + 0.01f * static_cast<float>(i % 5));
        rows.push_back(0.01f * static_cast<float>(i % 3));  // equal rows: ties by id
    }
    idx->add_batch(rows, 12, nullptr);
    ASSERT_EQ(idx->list(3)->ids.size(), 12u);
    idx->remove(std::vector<std::int64_t>{4, 9});
    const std::vector<float> q = {1.0f, 0.0f, 0.0f, 0.5f, 1.02f, 0.01f, 0.9f, 0.0f, 0.0f, 0.4f, 1.0f, 0.02f, 1.01f, 0.0f};
    const std::size_t nq = q.size() / 2;
    const SlotFilter odd = idx->slot_filter(std::vector<std::int64_t>{1, 3, 5, 7, 11}, false);
    const SlotFilter* filters[] = {nullptr, nullptr, &odd, nullptr, nullptr, nullptr, &odd};
    for (const std::size_t threads : {1u, 2u, 5u}) {
        set_num_threads(threads);
        SCOPED_TRACE(threads);
        const auto batch = idx->query_batch(q, nq, 4);
        const auto filtered = idx->query_batch_filtered(q, nq, 4, filters);
        for (std::size_t i = 0; i < nq; ++i) {
            SCOPED_TRACE(i);
            const bool empty_list = i == 1 || i == 4;
            EXPECT_EQ(batch[i].empty(), empty_list);
            expect_same(batch[i], idx->query(row(q, i, 2), 4));
            expect_same(filtered[i], filters[i] ? idx->query_filtered(row(q, i, 2), 4, *filters[i])
                                                : idx->query(row(q, i, 2), 4));
        }
        EXPECT_EQ(filtered[2].size(), 4u);
        for (const Neighbor& nb : filtered[2]) EXPECT_EQ(nb.id % 2, 1);
    }
    set_num_threads(0);
}

TEST(IVFSearch, PqBatchAcrossSeveralChunks) {
    // 256 subspaces of 256 codewords: 64 Ki floats (256 KiB) of inner table
    // per query. In precomputed mode a batch of 300 at nprobe 3 takes chunks
    // of 127 queries (32 MiB of tables and runs), at nprobe 20 fifteen
    // chunks of 20 (4 pairs per list; the tables of only 4 queries fit
    // 1 MiB); one chunk in the other modes. Each query must answer like
    // query() whichever chunk, and place in it, it falls in.
    const std::size_t dim = 256, n = 600, nq = 300;
    ASSERT_EQ(IVFIndex::chunk_queries(65536, kNlist, 3), 133u);
    ASSERT_EQ(IVFIndex::chunk_queries(65536, kNlist, 20), 20u);
    auto idx = std::make_unique<IVFIndex>(dim, kNlist, 3, false);
    idx->enable_pq(256, 256);
    const std::vector<float> rows = make_data(n, dim, 45);
    idx->train(rows, n, 2, 46);
    idx->add_batch(rows, n, nullptr);
    const std::vector<float> q = make_data(nq, dim, 47);
    for (const std::size_t nprobe : {3u, 20u}) {
        idx->set_nprobe(nprobe);
        for (const auto& [mode, tables] : {std::pair{PQDistance::ADC, true}, std::pair{PQDistance::ADC, false},
                                           std::pair{PQDistance::SDC, true}}) {
            SCOPED_TRACE(std::to_string(nprobe) + " probes, " + std::to_string(int(mode)) +
                         (tables ? " tables" : " plain"));
            idx->set_pq_distance(mode);
            idx->set_precomputed_tables(tables);
            ASSERT_EQ(idx->precomputed_tables(), tables);
            const auto batch = idx->query_batch(q, nq, 6);
            for (std::size_t i = 0; i < nq; ++i) {
                SCOPED_TRACE(i);
                ASSERT_FALSE(batch[i].empty());
                expect_same(batch[i], idx->query(row(q, i, dim), 6));
            }
        }
    }
}

// ---- precomputed tables ------------------------------------------------------

TEST(IVFPrecomputed, BuiltFromListTermsAndRebuiltIdentically) {
    IVFIndex idx(8, kNlist, 2, false);
    idx.enable_pq(4, 16);
    idx.set_precomputed_tables(true);
    EXPECT_FALSE(idx.precomputed_tables());  // untrained: nothing to build
    idx.train(make_data(800, 8, 45), 800, 4, 3u);
    ASSERT_TRUE(idx.precomputed_tables());
    const std::vector<float> first = idx.precomputed();
    ASSERT_EQ(first.size(), kNlist * 4 * 16);
    std::vector<float> term(64);
    for (std::size_t l = 0; l < kNlist; ++l) {
        idx.pq()->compute_list_term(std::span<const float>(idx.centroids().data() + l * 8, 8), term);
        EXPECT_TRUE(std::equal(term.begin(), term.end(), first.begin() + l * 64)) << "list " << l;
    }
    idx.set_precomputed_tables(true);
    EXPECT_EQ(idx.precomputed(), first);
    idx.set_precomputed_tables(false);
    EXPECT_FALSE(idx.precomputed_tables());
    EXPECT_EQ(idx.precomputed().capacity(), 0u);
    fill(idx, 50, 46);  // adding does not bring them back
    EXPECT_FALSE(idx.precomputed_tables());
    idx.set_precomputed_tables(true);
    EXPECT_EQ(idx.precomputed(), first);

    // Not wanted before training: absent afterwards.
    IVFIndex off(8, kNlist, 2, false);
    off.enable_pq(4, 16);
    off.set_precomputed_tables(false);
    off.train(make_data(800, 8, 45), 800, 4, 3u);
    EXPECT_FALSE(off.precomputed_tables());

    // Without PQ there is nothing to precompute.
    auto flat = trained_index(Config{.dim = 8});
    flat->set_precomputed_tables(true);
    EXPECT_FALSE(flat->precomputed_tables());
}

TEST(IVFPrecomputed, CapIsInclusive) {
    // nlist * M * K * 4 bytes: 32768 * 8 * 256 * 4 is exactly 256 MiB.
    const std::size_t dim = 8, M = 8, K = 256;
    for (std::size_t nlist : {std::size_t{32769}, std::size_t{32768}}) {
        SCOPED_TRACE(nlist);
        IvfFile f = empty_file(dim, nlist, make_data(nlist, dim, 47));
        f.has_codebook = 1;
        f.cb_dim = dim;
        f.cb_m = M;
        f.cb_k = K;
        f.cb_centroids = make_data(K, dim, 48);
        auto idx = load_body(f.body());
        const bool within = nlist == 32768;
        EXPECT_EQ(idx->precomputed_tables(), within);
        EXPECT_EQ(idx->precomputed().size(), within ? nlist * M * K : 0u);
        if (!within) {
            const std::vector<float> v = make_data(12, dim, 49);
            for (std::size_t i = 0; i < 12; ++i) idx->add(row(v, i, dim));
            idx->set_nprobe(nlist);
            EXPECT_EQ(idx->query(row(v, 0, dim), 20).size(), 12u);
        }
    }
}
