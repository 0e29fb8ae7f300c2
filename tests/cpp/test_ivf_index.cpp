// IVFIndex: configuration and state rules, training and probe selection,
// insertion and removal, and the file body. Searches and precomputed tables
// are in test_ivf_search.cpp.
#include <gtest/gtest.h>

#include "ivf_test_util.h"

using namespace tarn;
using namespace tarn::ivf_testing;

// ---- construction, configuration and state rules ------------------------------

TEST(IVFConfig, ConstructorChecksInOrder) {
    struct Case {
        std::size_t dim, nlist, nprobe;
        const char* error;  // null: accepted
    } cases[] = {
        {4, 99, 1, "nlist must be in [100, 65535]"},
        {4, 65536, 1, "nlist must be in [100, 65535]"},
        {0, 50, 1, "nlist must be in [100, 65535]"},
        {0, 100, 1, "dim must be >= 1"},
        {0, 100, 0, "dim must be >= 1"},
        {4, 100, 0, "nprobe must be in [1, nlist]"},
        {4, 100, 101, "nprobe must be in [1, nlist]"},
        {4, 100, 100, nullptr},
        {4, 65535, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dim) + "/" + std::to_string(c.nlist) + "/" + std::to_string(c.nprobe));
        if (c.error) {
            expect_error<std::invalid_argument>([&] { IVFIndex(c.dim, c.nlist, c.nprobe, false); }, c.error);
        } else {
            // The accepted cases use custom ids, so the flag is also checked to come out as given.
            IVFIndex idx(c.dim, c.nlist, c.nprobe, true);
            EXPECT_EQ(idx.nlist(), c.nlist);
            EXPECT_EQ(idx.nprobe(), c.nprobe);
            EXPECT_EQ(idx.dim(), c.dim);
            EXPECT_TRUE(idx.custom_ids());
            EXPECT_FALSE(idx.trained());
            EXPECT_EQ(idx.pq(), nullptr);
            // A new index uses ADC distances and has precomputed tables turned off.
            EXPECT_EQ(idx.pq_distance(), PQDistance::ADC);
            EXPECT_FALSE(idx.precomputed_tables());
            EXPECT_EQ(idx.slots(), 0u);
            EXPECT_EQ(idx.size(), 0u);
        }
    }
}

TEST(IVFConfig, SetNprobeAndEnablePqKeepStateOnRefusal) {
    IVFIndex idx(8, kNlist, 3, false);
    // 0 and kNlist + 1 are the values just outside [1, nlist].
    for (std::size_t bad : {std::size_t{0}, kNlist + 1})
        expect_error<std::invalid_argument>([&] { idx.set_nprobe(bad); }, "nprobe must be in [1, nlist]");
    // Refused calls keep the earlier nprobe of 3.
    EXPECT_EQ(idx.nprobe(), 3u);
    idx.set_nprobe(kNlist);
    EXPECT_EQ(idx.nprobe(), kNlist);

    idx.enable_pq(4, 16);
    idx.enable_pq(2, 32);  // the second call wins
    ASSERT_NE(idx.pq(), nullptr);
    EXPECT_EQ(idx.pq()->num_subspaces(), 2u);
    // A refused codebook leaves the previous one in place.
    expect_error<std::invalid_argument>([&] { idx.enable_pq(3, 16); }, "dim must be divisible by num_subspaces");
    // 257 is one past the maximum of 256 centroids per subspace.
    expect_error<std::invalid_argument>([&] { idx.enable_pq(4, 257); },
                                        "centroids_per_subspace must be in [1, 256]");
    EXPECT_EQ(idx.pq()->num_subspaces(), 2u);
    EXPECT_EQ(idx.pq()->centroids_per_subspace(), 32u);
}

TEST(IVFConfig, StateTableRefusals) {
    const std::vector<float> v = make_data(200, 8, 3);
    // The expected text matches the library's message exactly, wording included.
    const std::string not_trained = "train() has not be run yet";
    const std::string after_add = "train() cannot be called after add()";
    const std::string already = "train() has already been called";
    const std::string pq_late = "enable_pq must be called before train()/add()";

    enum class State { Untrained, TrainedEmpty, HeldData };
    struct Case {
        State state;
        const char* what;
        std::function<void(IVFIndex&)> op;
        bool invalid_argument;  // else logic_error
        std::string message;
    };
    // Untrained add, add_batch and query are refused even with n = 0 or k = 0, so the state check
    // comes before any shortcut for empty input. With data held, "train too small" reports
    // after_add, so that check comes before the size check.
    const std::vector<Case> cases = {
        {State::Untrained, "add", [&](IVFIndex& i) { i.add(row(v, 0, 8)); }, false, not_trained},
        {State::Untrained, "add_batch", [&](IVFIndex& i) { i.add_batch(v, 3, nullptr); }, false, not_trained},
        {State::Untrained, "add_batch n=0", [&](IVFIndex& i) { i.add_batch(v, 0, nullptr); }, false, not_trained},
        {State::Untrained, "query", [&](IVFIndex& i) { i.query(row(v, 0, 8), 5); }, false, not_trained},
        {State::Untrained, "query k=0", [&](IVFIndex& i) { i.query(row(v, 0, 8), 0); }, false, not_trained},
        {State::Untrained, "query_batch", [&](IVFIndex& i) { i.query_batch(v, 4, 5); }, false, not_trained},
        {State::Untrained, "query_batch n=0", [&](IVFIndex& i) { i.query_batch(v, 0, 5); }, false, not_trained},
        {State::Untrained, "train too small", [&](IVFIndex& i) { i.train(v, kNlist - 1, 2, 1u); }, true,
         "training set must have at least nlist vectors"},
        {State::TrainedEmpty, "train", [&](IVFIndex& i) { i.train(v, 200, 2, 1u); }, false, already},
        {State::TrainedEmpty, "enable_pq", [&](IVFIndex& i) { i.enable_pq(4, 16); }, false, pq_late},
        {State::HeldData, "train", [&](IVFIndex& i) { i.train(v, 200, 2, 1u); }, false, after_add},
        {State::HeldData, "train too small", [&](IVFIndex& i) { i.train(v, 1, 2, 1u); }, false, after_add},
        {State::HeldData, "enable_pq", [&](IVFIndex& i) { i.enable_pq(4, 16); }, false, pq_late},
        {State::HeldData, "add without ids", [&](IVFIndex& i) { i.add(row(v, 0, 8)); }, true,
         "ids are required: this index was created with custom ids"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the HeldData cases use custom ids, which is what makes "add without ids" fail
        // there.
        IVFIndex idx(8, kNlist, 2, c.state == State::HeldData);
        // Trains with 200 rows, 2 iterations and seed 5.
        if (c.state != State::Untrained) idx.train(v, 200, 2, 5u);
        if (c.state == State::HeldData) {
            const std::int64_t ids[] = {4, 9};
            idx.add_batch(v, 2, ids);
            EXPECT_EQ(idx.remove(std::vector<std::int64_t>{4, 9}), 2u);  // all removed: still "held data"
        }
        // Slots, centroids, PQ and the trained flag are captured so the checks below can show that
        // a refused call changes none of them.
        const std::vector<float> centroids_before = idx.centroids();
        const std::size_t slots_before = idx.slots();
        if (c.invalid_argument) expect_error<std::invalid_argument>([&] { c.op(idx); }, c.message);
        else expect_error<std::logic_error>([&] { c.op(idx); }, c.message);
        EXPECT_EQ(idx.slots(), slots_before);
        EXPECT_EQ(idx.centroids(), centroids_before);
        EXPECT_EQ(idx.pq(), nullptr);
        EXPECT_EQ(idx.trained(), c.state != State::Untrained);
    }
}

// ---- training and probe selection ---------------------------------------------

TEST(IVFTrain, ExactlyNlistRowsAndSeedWiring) {
    {
        // Exactly kNlist rows, the smallest training set that is accepted.
        const std::vector<float> v = make_data(kNlist, 4, 11);
        IVFIndex idx(4, kNlist, 1, false);
        idx.train(v, kNlist, 3, 1u);
        EXPECT_TRUE(idx.trained());
        // Centroids are stored flat, nlist rows of dim floats each.
        EXPECT_EQ(idx.centroids().size(), kNlist * 4);
    }
    // Centroids come from k-means with the seed; the codebook is trained on
    // the residuals with seed + 1, wrapping at 2^32.
    const std::size_t dim = 8, n = 600, iters = 4;
    const std::vector<float> data = make_data(n, dim, 12);
    // The seed 4294967295 makes seed + 1 wrap to 0.
    for (std::uint32_t seed : {41u, 4294967295u}) {
        SCOPED_TRACE(seed);
        IVFIndex idx(dim, kNlist, 1, false);
        idx.enable_pq(4, 16);
        idx.train(data, n, iters, seed);

        // The same k-means call with the same seed must reproduce the index's centroids exactly.
        const detail::KMeansResult km = detail::kmeans(data.data(), n, dim, dim, kNlist, iters, seed);
        EXPECT_EQ(idx.centroids(), km.centroids);
        // Each residual is the row minus the centroid it was assigned to.
        std::vector<float> residuals(n * dim);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t d = 0; d < dim; ++d)
                residuals[i * dim + d] = data[i * dim + d] - km.centroids[km.assignments[i] * dim + d];
        PQCodebook expected(dim, 4, 16);
        expected.train(residuals, n, iters, seed == 4294967295u ? 0u : seed + 1);
        EXPECT_EQ(idx.pq()->centroids(), expected.centroids());
    }
}

TEST(IVFTrain, CodebookFailureLeavesIndexUntrainedAndRetryable) {
    const std::vector<float> data = make_data(300, 8, 13);
    IVFIndex idx(8, kNlist, 1, false);
    // Two subspaces of 256 centroids each.
    idx.enable_pq(2, 256);
    const std::string untrained = saved(idx);
    // The coarse k-means succeeds, the codebook's fails: nothing is kept, so
    // the index saves exactly as before and the file loads.
    expect_error<std::invalid_argument>([&] { idx.train(data, 150, 2, 1u); },
                                        "training set must have at least centroids_per_subspace_ vectors");
    EXPECT_FALSE(idx.trained());
    EXPECT_FALSE(idx.precomputed_tables());
    EXPECT_TRUE(idx.centroids().empty());
    EXPECT_EQ(saved(idx), untrained);
    // The file saved after the failure loads as untrained.
    EXPECT_FALSE(load_file(saved(idx))->trained());
    // A retry with 300 ≥ 256 rows succeeds, and a PQ index turns on precomputed tables once
    // trained.
    idx.train(data, 300, 2, 1u);
    EXPECT_TRUE(idx.trained());
    EXPECT_TRUE(idx.precomputed_tables());
}

TEST(IVFCoarse, TiesGoToLowerListAndOrderIsFarthestFirst) {
    const float origin[2] = {0.0f, 0.0f};
    using P = std::vector<std::pair<float, int>>;
    const struct {
        std::size_t nprobe;
        P expected;
    } cases[] = {
        {1, P{{0.25f, 50}}},
        {2, P{{1.0f, 3}, {0.25f, 50}}},
        {3, P{{1.0f, 9}, {1.0f, 3}, {0.25f, 50}}},
        {4, P{{1.0f, 70}, {1.0f, 9}, {1.0f, 3}, {0.25f, 50}}},
        {5, P{{4.0f, 2}, {1.0f, 70}, {1.0f, 9}, {1.0f, 3}, {0.25f, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nprobe);
        // From the expectations: list 50 is nearest at 0.25, lists 3, 9 and 70 tie at 1.0, and
        // list 2 follows at 4.0. With nprobe 3 the tie keeps lists 3 and 9 and drops 70, so among
        // equal distances the lower list wins. The output runs farthest first, with the higher
        // list first within a tie.
        auto idx = hand_placed(c.nprobe);
        const auto single = idx->coarse(origin);
        EXPECT_EQ(as_pairs(single.data(), single.size()), c.expected);

        // Batch: the same lists at exactly equal scores, exact distances,
        // emitted in the same order.
        const float queries[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // The batch output is nprobe probes per query, stored contiguously.
        std::vector<IVFIndex::Probe> batch(2 * c.nprobe);
        idx->coarse_batch(queries, 2, batch.data());
        for (std::size_t q = 0; q < 2; ++q) EXPECT_EQ(as_pairs(batch.data() + q * c.nprobe, c.nprobe), c.expected);
    }
}

TEST(IVFCoarse, AllListsAndBatchAgreesWithSingle) {
    // nprobe = kNlist, so every list is probed.
    auto idx = trained_index(Config{.dim = 8, .nprobe = kNlist});
    const std::vector<float> queries = make_data(40, 8, 99);
    for (std::size_t q = 0; q < 3; ++q) {
        const auto probes = idx->coarse(row(queries, q, 8));
        ASSERT_EQ(probes.size(), kNlist);
        std::set<int> lists;
        for (std::size_t t = 0; t < probes.size(); ++t) {
            lists.insert(probes[t].list);
            // The stored distance must equal l2_distance between the query and that centroid
            // exactly.
            EXPECT_EQ(probes[t].distance,
                      l2_distance(queries.data() + q * 8, idx->centroids().data() + probes[t].list * 8, 8));
            if (t > 0) {
                // Each step must go to a strictly smaller distance, or to an equal distance with a
                // smaller list number.
                const bool decreasing = probes[t - 1].distance > probes[t].distance ||
                                        (probes[t - 1].distance == probes[t].distance &&
                                         probes[t - 1].list > probes[t].list);
                EXPECT_TRUE(decreasing) << "position " << t;
            }
        }
        EXPECT_EQ(lists.size(), kNlist);
    }

    // Batch selection (product keys, eight at a time, 100 lists leaving a
    // tail of four; streamed through a heap up to 16 probes, a whole-array
    // selection above) against the single path; a query holding a NaN has
    // only NaN keys and distances, ranked after every number, so both keep
    // the lowest lists.
    std::vector<float> mixed = queries;
    // Query 5 gets a NaN in coordinate 2.
    mixed[5 * 8 + 2] = std::numeric_limits<float>::quiet_NaN();
    // (distance bits, list): NaN distances compare equal to themselves.
    auto as_bits = [](const IVFIndex::Probe* p, std::size_t n) {
        std::vector<std::pair<std::uint32_t, int>> out;
        for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::bit_cast<std::uint32_t>(p[i].distance), p[i].list);
        return out;
    };
    // 1 and 100 are the extremes. 16 and 17 sit on either side of the heap/whole-array switch, and
    // 6 and 9 fall below and above one block of eight.
    for (const std::size_t nprobe : {1u, 6u, 9u, 16u, 17u, 40u, 100u}) {
        SCOPED_TRACE(nprobe);
        idx->set_nprobe(nprobe);
        std::vector<IVFIndex::Probe> batch(40 * nprobe);
        idx->coarse_batch(mixed.data(), 40, batch.data());
        for (std::size_t q = 0; q < 40; ++q) {
            const auto single = idx->coarse(row(mixed, q, 8));
            EXPECT_EQ(as_bits(batch.data() + q * nprobe, nprobe), as_bits(single.data(), single.size()))
                << "query " << q;
        }
    }
}

// ---- insertion and removal -----------------------------------------------------

TEST(IVFAdd, ListsKeepCallOrderAndNearestAssignment) {
    auto idx = trained_index(Config{.dim = 8});
    // The coordinates of centroid 7.
    const float* c7 = idx->centroids().data() + 7 * 8;
    std::vector<float> near7(6 * 8);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t d = 0; d < 8; ++d) near7[i * 8 + d] = c7[d] + 1e-3f * static_cast<float>(i + d);
    // Three rows go in as a batch, then row 3 alone, then rows 4 and 5 as a batch (16 floats
    // starting at float 32).
    idx->add_batch(std::span<const float>(near7.data(), 24), 3, nullptr);
    idx->add(row(near7, 3, 8));
    idx->add_batch(std::span<const float>(near7.data() + 32, 16), 2, nullptr);
    const InvertedList* l7 = idx->list(7);
    ASSERT_NE(l7, nullptr);
    // Slots 0 to 5 appear in call order across the three calls.
    EXPECT_EQ(l7->ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(l7->vectors, near7);
    // Without PQ the list keeps raw vectors and no codes.
    EXPECT_TRUE(l7->codes.empty());
    std::size_t existing = 0;
    for (std::size_t l = 0; l < kNlist; ++l) existing += idx->list(static_cast<std::uint16_t>(l)) != nullptr;
    EXPECT_EQ(existing, 1u);  // lists come into being with their first entry

    // Every slot sits once in the list it was assigned to: by the exact
    // kernel for single adds (the first 5 rows), by the batch assignment else.
    Stored s = fill(*idx, 300, 21);
    std::map<std::uint32_t, std::size_t> where;
    for (std::size_t l = 0; l < kNlist; ++l)
        if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l)))
            for (std::uint32_t slot : list->ids) EXPECT_TRUE(where.emplace(slot, l).second);
    // 306 = the 6 rows near centroid 7 plus the 300 filled rows.
    ASSERT_EQ(where.size(), 306u);
    std::vector<std::uint32_t> batch_assign(295);
    // The batch assignment is recomputed for rows 5 onward, the ones that fill added as a batch.
    detail::assign_nearest(s.rows.data() + 5 * 8, 295, 8, idx->centroids().data(), kNlist, 8, batch_assign.data());
    for (std::size_t i = 0; i < 300; ++i) {
        const std::size_t want = i < 5 ? detail::nearest_centroid(s.rows.data() + i * 8, idx->centroids().data(),
                                                                  kNlist, 8)
                                       : batch_assign[i - 5];
        // Row i occupies slot 6 + i, after the first six.
        EXPECT_EQ(where[static_cast<std::uint32_t>(6 + i)], want) << "row " << i;
    }
}

TEST(IVFAdd, PqListsHoldResidualCodes) {
    auto idx = trained_index(Config{.dim = 8, .pq_m = 4});
    const Stored s = fill(*idx, 200, 22);
    std::size_t seen = 0;
    for (std::size_t l = 0; l < kNlist; ++l) {
        const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
        if (!list) continue;
        EXPECT_TRUE(list->vectors.empty());
        // One code byte per subspace, four per entry.
        ASSERT_EQ(list->codes.size(), list->ids.size() * 4);
        for (std::size_t e = 0; e < list->ids.size(); ++e, ++seen) {
            // Sequential ids make the stored slot also the row index into s.rows.
            const float* v = s.rows.data() + list->ids[e] * 8;
            std::vector<float> residual(8);
            // The residual is taken against the centroid of the list the entry sits in.
            for (std::size_t d = 0; d < 8; ++d) residual[d] = v[d] - idx->centroids()[l * 8 + d];
            const auto code = idx->pq()->encode(residual);
            EXPECT_TRUE(std::equal(code.begin(), code.end(), list->codes.begin() + e * 4)) << "slot " << list->ids[e];
        }
    }
    EXPECT_EQ(seen, 200u);
}

// A batch coded in blocks over any number of threads stores, for every row,
// the list assign_nearest picks and the code encode gives its residual,
// rows on coarse centroids, huge rows (their squares overflow) and rows
// with NaN or infinite coordinates included.
TEST(IVFAdd, BatchCodesMatchEncodeAtEveryThreadCount) {
    const std::size_t dim = 8, M = 4;
    auto idx = trained_index(Config{.dim = dim, .pq_m = M});
    const std::size_t n = 700;
    std::vector<float> rows = make_data(n, dim, 31);
    const float kInf = std::numeric_limits<float>::infinity();
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 3e19f};
    // Every ninth row gets one odd coordinate, cycling through NaN, +inf, -inf and 3e19. The
    // square of 3e19 is about 9e38, which overflows float.
    for (std::size_t i = 0; i < n; i += 9) rows[i * dim + i % dim] = odd[(i / 9) % 4];
    for (std::size_t i = 4; i < n; i += 11)
        std::copy_n(idx->centroids().data() + (i % kNlist) * dim, dim, rows.data() + i * dim);
    std::vector<std::uint32_t> assign(n);
    detail::assign_nearest(rows.data(), n, dim, idx->centroids().data(), kNlist, dim, assign.data());

    // list -> (slots, codes) after one batch add at the given thread count.
    using Lists = std::map<std::size_t, std::pair<std::vector<std::uint32_t>, std::vector<std::uint8_t>>>;
    const auto add_all = [&](std::size_t threads) {
        // The thread count is set only around the add, then reset to 0.
        set_num_threads(threads);
        auto fresh = trained_index(Config{.dim = dim, .pq_m = M});
        fresh->add_batch(rows, n, nullptr);
        set_num_threads(0);
        Lists lists;
        for (std::size_t l = 0; l < kNlist; ++l)
            if (const InvertedList* list = fresh->list(static_cast<std::uint16_t>(l))) lists[l] = {list->ids, list->codes};
        return lists;
    };
    const Lists one = add_all(1);
    std::size_t seen = 0;
    for (const auto& [l, entry] : one) {
        const auto& [slots, codes] = entry;
        for (std::size_t e = 0; e < slots.size(); ++e, ++seen) {
            const std::uint32_t slot = slots[e];
            // The stored list must be the one assign_nearest picked for that slot.
            EXPECT_EQ(assign[slot], l) << "slot " << slot;
            std::vector<float> residual(dim);
            detail::residual(rows.data() + slot * dim, idx->centroids().data() + l * dim, dim, residual.data());
            const auto code = idx->pq()->encode(residual);
            EXPECT_TRUE(std::equal(code.begin(), code.end(), codes.begin() + e * M)) << "slot " << slot;
        }
    }
    EXPECT_EQ(seen, n);
    // The multi-threaded results must equal the single-thread result list for list.
    for (const std::size_t threads : {2u, 3u, 8u}) EXPECT_EQ(add_all(threads), one) << threads << " threads";
}

TEST(IVFAdd, RefusedBatchChangesNothing) {
    auto idx = trained_index(Config{.dim = 8, .pq_m = 4, .custom = true});
    const std::vector<float> v = make_data(60, 8, 23);
    std::vector<std::int64_t> ids(40);
    for (std::size_t i = 0; i < 40; ++i) ids[i] = static_cast<std::int64_t>(i);
    // Ids 0 to 39 occupy 40 slots before the refused batches.
    idx->add_batch(v, 40, ids.data());

    auto snapshot = [&] {
        std::vector<std::size_t> s{idx->slots(), idx->size()};
        for (std::size_t l = 0; l < kNlist; ++l) {
            const InvertedList* list = idx->list(static_cast<std::uint16_t>(l));
            // An existing list counts as its length + 1, so an empty list still differs from an
            // absent one.
            s.push_back(list ? list->ids.size() + 1 : 0);
            s.push_back(list ? list->codes.size() : 0);
        }
        return s;
    };
    const auto before = snapshot();
    struct Case {
        std::vector<std::int64_t> ids;
        std::string message;
    } cases[] = {
        {{200, 201, -1}, "ids must be >= 0, got -1"},
        {{300, 301, 300}, "duplicate id 300 in this batch"},
        {{400, 5}, "id 5 is already in the index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_error<std::invalid_argument>(
            [&] { idx->add_batch(std::span<const float>(v.data() + 40 * 8, c.ids.size() * 8), c.ids.size(), c.ids.data()); },
            c.message);
        EXPECT_EQ(snapshot(), before);
    }
    expect_error<std::invalid_argument>([&] { idx->add_batch(v, 3, nullptr); },
                                        "ids are required: this index was created with custom ids");
    // The ids requirement applies even to an empty batch.
    expect_error<std::invalid_argument>([&] { idx->add_batch(v, 0, nullptr); },
                                        "ids are required: this index was created with custom ids");
    EXPECT_EQ(snapshot(), before);

    // A failure while encoding (a worker that cannot start) issues no slot either.
    set_num_threads(2);
    // Starting a worker throws resource_unavailable_try_again, which fails the encoding of a batch
    // with two threads.
    detail::set_thread_start_hook([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    const std::int64_t more[] = {500, 501, 502, 503};
    EXPECT_THROW(idx->add_batch(std::span<const float>(v.data() + 40 * 8, 32), 4, more), std::system_error);
    detail::set_thread_start_hook(nullptr);
    set_num_threads(0);
    EXPECT_EQ(snapshot(), before);
    // The same ids are accepted on retry, reaching 44 = 40 + 4 slots. The failed attempt used up
    // no slot and registered no id.
    idx->add_batch(std::span<const float>(v.data() + 40 * 8, 32), 4, more);
    EXPECT_EQ(idx->slots(), 44u);
}

TEST(IVFRemove, CountsOnceAndKeepsEntries) {
    auto idx = trained_index(Config{.dim = 8});
    Stored s = fill(*idx, 50, 24);
    // The duplicate 7 counts once. The absent id 999 and the negative -1 add nothing, so the total
    // is 1.
    EXPECT_EQ(idx->remove(std::vector<std::int64_t>{7, 7, 999, -1}), 1u);
    // Removing an id a second time counts 0.
    EXPECT_EQ(idx->remove(std::vector<std::int64_t>{7}), 0u);
    EXPECT_EQ(idx->size(), 49u);
    // Slots stay at 50 and every list still holds its entries. Removal only marks entries; it does
    // not drop them.
    EXPECT_EQ(idx->slots(), 50u);
    std::size_t entries = 0;
    for (std::size_t l = 0; l < kNlist; ++l)
        if (const InvertedList* list = idx->list(static_cast<std::uint16_t>(l))) entries += list->ids.size();
    EXPECT_EQ(entries, 50u);
}

// ---- persistence -------------------------------------------------------------

TEST(IVFPersist, RoundTripsAnswerExactlyAsBefore) {
    struct Case {
        const char* name;
        Config config;
        PQDistance distance;
        bool tables;
        std::size_t vectors;
        std::size_t remove_step;  // 0: none
    } cases[] = {
        {"flat", Config{.dim = 8, .nprobe = 7}, PQDistance::ADC, true, 500, 4},
        {"flat custom", Config{.dim = 8, .nprobe = 7, .custom = true}, PQDistance::ADC, true, 500, 3},
        {"adc", Config{.dim = 8, .nprobe = 7, .pq_m = 4}, PQDistance::ADC, true, 500, 0},
        {"adc plain custom", Config{.dim = 8, .nprobe = 7, .pq_m = 4, .custom = true}, PQDistance::ADC, false, 500,
         2},
        {"sdc", Config{.dim = 8, .nprobe = 7, .pq_m = 2}, PQDistance::SDC, true, 500, 5},
        {"trained empty pq", Config{.dim = 8, .nprobe = 7, .pq_m = 4}, PQDistance::SDC, true, 0, 0},
        {"trained empty flat", Config{.dim = 8, .nprobe = 7, .custom = true}, PQDistance::ADC, true, 0, 0},
    };
    const std::vector<float> q = make_data(40, 8, 51);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto idx = trained_index(c.config);
        // Cases with zero vectors save a trained index that holds no data.
        Stored s = c.vectors ? fill(*idx, c.vectors, 50) : Stored{};
        if (c.remove_step) remove_every(*idx, s, c.remove_step);
        idx->set_pq_distance(c.distance);
        idx->set_precomputed_tables(c.tables);

        const std::string bytes = saved(*idx);
        // Everything after the nine-byte header must match the layout that describe builds.
        EXPECT_EQ(bytes.substr(9), describe(*idx, s).body());  // layout, field by field
        auto back = load_file(bytes);
        EXPECT_TRUE(back->trained());
        EXPECT_EQ(back->nprobe(), c.config.nprobe);
        EXPECT_EQ(back->pq_distance(), c.distance);
        EXPECT_EQ(back->slots(), idx->slots());
        EXPECT_EQ(back->size(), idx->size());
        EXPECT_EQ(back->custom_ids(), c.config.custom);
        EXPECT_EQ(back->centroids(), idx->centroids());
        // The wish for tables is not stored: a PQ index comes back with them.
        EXPECT_EQ(back->precomputed_tables(), c.config.pq_m != 0);
        // The table setting is restored so that a re-save can be compared with the original bytes.
        back->set_precomputed_tables(c.tables);
        // Saving the loaded index must reproduce the file byte for byte.
        EXPECT_EQ(saved(*back), bytes);
        expect_same(back->query_batch(q, 40, 12), idx->query_batch(q, 40, 12));
        for (std::size_t i = 0; i < 40; i += 9) expect_same(back->query(row(q, i, 8), 12), idx->query(row(q, i, 8), 12));

        if (c.vectors == 0) {
            // A trained empty file still refuses a second training.
            expect_error<std::logic_error>([&] { back->train(q, 40, 1, 1u); }, "train() has already been called");
            const std::vector<float> one(8, 1.0f);
            const std::int64_t id = 3;
            // The loaded empty index accepts an add, with an id only when it uses custom ids.
            back->add_batch(one, 1, c.config.custom ? &id : nullptr);
            EXPECT_EQ(back->size(), 1u);
        }
    }
}

TEST(IVFPersist, UntrainedRoundTrip) {
    for (bool with_pq : {false, true}) {
        SCOPED_TRACE(with_pq);
        IVFIndex idx(8, kNlist, 9, true);
        // Two subspaces of 64 centroids each.
        if (with_pq) idx.enable_pq(2, 64);
        idx.set_pq_distance(PQDistance::SDC);
        const std::string bytes = saved(idx);
        auto back = load_file(bytes);
        EXPECT_FALSE(back->trained());
        EXPECT_TRUE(back->centroids().empty());
        EXPECT_TRUE(back->custom_ids());
        EXPECT_EQ(back->nprobe(), 9u);
        EXPECT_EQ(back->pq_distance(), PQDistance::SDC);
        EXPECT_EQ(back->pq() != nullptr, with_pq);
        if (with_pq) EXPECT_EQ(back->pq()->centroids_per_subspace(), 64u);
        // An untrained index comes back without tables, even with PQ configured.
        EXPECT_FALSE(back->precomputed_tables());
        EXPECT_EQ(saved(*back), bytes);
        expect_error<std::logic_error>([&] { back->query(std::vector<float>(8), 1); }, "train() has not be run yet");
        back->enable_pq(4, 16);  // still allowed: no slots, not trained
        // The loaded index can still be trained normally.
        back->train(make_data(300, 8, 52), 300, 2, 1u);
        EXPECT_TRUE(back->trained());
    }
}

TEST(IVFPersist, VersionOneBodyGetsSequentialIds) {
    auto idx = trained_index(Config{.dim = 8, .nprobe = kNlist, .custom = true});
    Stored s = fill(*idx, 120, 53);
    IvfFile f = describe(*idx, s);
    // A version 1 body has no id map.
    f.with_id_map = false;
    auto back = load_body(f.body(), 1);
    // Without an id map, ids fall back to sequential slot numbers.
    EXPECT_FALSE(back->custom_ids());
    EXPECT_EQ(back->slots(), 120u);
    EXPECT_EQ(back->size(), 120u);
    const std::vector<float> q = make_data(5, 8, 54);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto got = back->query(row(q, i, 8), 15);
        const auto before = idx->query(row(q, i, 8), 15);
        ASSERT_EQ(got.size(), before.size());
        for (std::size_t r = 0; r < got.size(); ++r) {
            // Same entries, now reported by slot (custom id 1000 + 3 * (n - slot)).
            EXPECT_EQ(got[r].distance, before[r].distance);
            // For example, slot 0 stands for custom id 1360 and slot 119 for custom id 1003.
            EXPECT_EQ(1000 + 3 * (120 - got[r].id), before[r].id);
        }
    }
}

TEST(IVFPersist, EachLoadErrorInOrder) {
    // Small valid files: a flat one and a PQ one (K = 16), with removals.
    auto flat_idx = trained_index(Config{.dim = 4, .nprobe = 3});
    Stored flat_s = fill(*flat_idx, 60, 55);
    remove_every(*flat_idx, flat_s, 4);
    auto pq_idx = trained_index(Config{.dim = 4, .nprobe = 3, .pq_m = 2, .pq_k = 16, .custom = true});
    Stored pq_s = fill(*pq_idx, 60, 56);
    const IvfFile flat = describe(*flat_idx, flat_s);
    const IvfFile pq = describe(*pq_idx, pq_s);
    // Both unchanged bodies load, so each failure below comes from the single change its case
    // makes.
    ASSERT_NO_THROW(load_body(flat.body()));
    ASSERT_NO_THROW(load_body(pq.body()));

    enum Kind { Runtime, InvalidArg };
    const std::string shape = "corrupt file: invalid IVFIndex shape";
    const std::string too_long = "corrupt file: vector length exceeds expected size";
    struct Case {
        const char* name;
        bool use_pq;
        std::function<void(IvfFile&)> corrupt;
        Kind kind;
        std::string message;
        std::size_t keep = 0;  // non-zero: only the first keep bytes
        std::size_t drop = 0;  // bytes cut from the end
    };
    // When two fields are broken at once, the earlier check decides the message. Dimension 0 is
    // reported before nlist 99, and nprobe 0 before pq distance 2. nlist times 2^62 exceeds 2^64,
    // and 2^32 slots exceed the 32-bit slot ids.
    const std::vector<Case> cases = {
        {"trained 2", false, [](IvfFile& f) { f.trained = 2; }, Runtime, shape},
        {"dim 0", false, [](IvfFile& f) { f.dim = 0; }, Runtime, shape},
        {"2^32 slots", false, [](IvfFile& f) { f.slots = 4294967296ULL; }, Runtime, shape},
        {"dim 0 before nlist", false, [](IvfFile& f) { f.dim = 0; f.nlist = 99; }, Runtime, shape},
        {"nlist 99", false, [](IvfFile& f) { f.nlist = 99; }, InvalidArg, "nlist must be in [100, 65535]"},
        {"nlist 65536", false, [](IvfFile& f) { f.nlist = 65536; }, InvalidArg, "nlist must be in [100, 65535]"},
        {"nlist x dim overflows", false, [](IvfFile& f) { f.dim = 1ULL << 62; }, Runtime, shape},
        {"nprobe 0", false, [](IvfFile& f) { f.nprobe = 0; }, InvalidArg, "nprobe must be in [1, nlist]"},
        {"nprobe above nlist", false, [](IvfFile& f) { f.nprobe = 101; }, InvalidArg,
         "nprobe must be in [1, nlist]"},
        {"nprobe before pq distance", false, [](IvfFile& f) { f.nprobe = 0; f.pq_distance = 2; }, InvalidArg,
         "nprobe must be in [1, nlist]"},
        {"one centroid float too many", false, [](IvfFile& f) { f.centroids.push_back(0.0f); }, Runtime, too_long},
        {"pq distance 2", false, [](IvfFile& f) { f.pq_distance = 2; }, Runtime, shape},
        {"untrained with slots", false, [](IvfFile& f) { f.trained = 0; f.centroids.clear(); }, Runtime, shape},
        {"one centroid float missing", false, [](IvfFile& f) { f.centroids.pop_back(); }, Runtime, shape},
        {"untrained with centroids", false,
         [](IvfFile& f) {
             f.trained = 0;
             f.slots = f.map_slots = 0;
             f.deleted.clear();
             for (auto& l : f.ids) l.clear();
             for (auto& l : f.vectors) l.clear();
         },
         Runtime, shape},
        {"codebook dimension differs", true,
         [](IvfFile& f) {
             f.cb_dim = 8;
             f.cb_centroids.resize(16 * 8);
         },
         Runtime, shape},
        {"codebook K 0", true, [](IvfFile& f) { f.cb_k = 0; }, InvalidArg,
         "centroids_per_subspace must be in [1, 256]"},
        {"codebook centroid count", true, [](IvfFile& f) { f.cb_centroids.pop_back(); }, Runtime,
         "corrupt file: unexpected number of centroids"},
        {"ids longer than slot count", false,
         [](IvfFile& f) { f.ids[0].assign(f.slots + 1, 0); }, Runtime, too_long},
        {"code byte missing", true,
         [](IvfFile& f) { f.codes[first_list_with(f, 1)].pop_back(); }, Runtime,
         "corrupt file: IVF code length mismatch"},
        {"float missing", false,
         [](IvfFile& f) { f.vectors[first_list_with(f, 1)].pop_back(); }, Runtime,
         "corrupt file: IVF vector length mismatch"},
        {"slot equal to slot count", false,
         [](IvfFile& f) { f.ids[first_list_with(f, 1)][0] = static_cast<std::uint32_t>(f.slots); }, Runtime,
         "corrupt file: IVF id out of range"},
        {"code byte K", true, [](IvfFile& f) { f.codes[first_list_with(f, 1)][1] = 16; }, Runtime,
         "corrupt file: IVF code out of range"},
        {"code byte 255", true, [](IvfFile& f) { f.codes[first_list_with(f, 1)][0] = 255; }, Runtime,
         "corrupt file: IVF code out of range"},
        {"entry missing from its list", false,
         [](IvfFile& f) {
             const std::size_t l = first_list_with(f, 1);
             f.ids[l].pop_back();
             f.vectors[l].resize(f.vectors[l].size() - f.dim);
         },
         Runtime, shape},
        {"slot in two lists, total intact", true,
         [](IvfFile& f) {
             const std::size_t a = first_list_with(f, 1);
             std::size_t b = a + 1;
             while (f.ids[b].empty()) ++b;
             // List b's first slot is overwritten with list a's first slot. The total entry count
             // stays right, but one slot appears twice.
             f.ids[b][0] = f.ids[a][0];
         },
         Runtime, "corrupt file: IVF duplicate slot"},
        {"slot twice in one list", false,
         [](IvfFile& f) {
             const std::size_t l = first_list_with(f, 2);
             f.ids[l][1] = f.ids[l][0];
         },
         Runtime, "corrupt file: IVF duplicate slot"},
        {"id map slot count", false, [](IvfFile& f) { f.map_slots += 1; }, Runtime,
         "corrupt file: id map slot count mismatch"},
        {"id map deleted flag", false, [](IvfFile& f) { f.deleted[3] = 2; }, Runtime,
         "corrupt file: invalid deleted flag value"},
        {"id map duplicate live id", true, [](IvfFile& f) { f.map_ids[1] = f.map_ids[0]; }, Runtime,
         "corrupt file: duplicate live id"},
        {"no id map", false, [](IvfFile& f) { f.with_id_map = false; }, Runtime, "truncated file"},
        {"cut in the header", false, [](IvfFile&) {}, Runtime, "truncated file", 30},
        {"cut in the centroids", true, [](IvfFile&) {}, Runtime, "truncated file", 100},
        {"cut in the last list", true, [](IvfFile& f) { f.with_id_map = false; }, Runtime, "truncated file", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IvfFile f = c.use_pq ? pq : flat;
        c.corrupt(f);
        std::string body = f.body();
        // keep 30 cuts inside the header and keep 100 inside the centroids. "cut in the last list"
        // drops 3 bytes from a body that has no id map, so the cut lands in the final list.
        if (c.keep) body.resize(c.keep);
        body.resize(body.size() - c.drop);
        if (c.kind == Runtime) expect_error<std::runtime_error>([&] { load_body(body); }, c.message);
        else expect_error<std::invalid_argument>([&] { load_body(body); }, c.message);
    }
}
