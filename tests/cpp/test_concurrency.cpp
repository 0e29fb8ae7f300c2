// One index shared by several threads the way the Python layer shares it:
// readers run query and query_batch (which fan out over worker threads of
// their own) under the shared lock chain, one writer adds, removes and
// changes nprobe (or compacts) under the exclusive chain. Every answer a reader sees must be
// the answer of one of the states the writer passed through, computed
// beforehand on a serial replica. Progress is forced by ordering (readers wait
// for the writer to get ahead), never by timing; this test is the workload
// that ThreadSanitizer checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "flat/flat_index.h"
#include "io/index_io.h"
#include "index_test_util.h"
#include "ivf/ivf_index.h"
#include "lock_chain.h"
#include "core/parallel.h"
#include "refine/refine_index.h"

using namespace tarn;
using tarn::testing::random_vectors;

namespace {

constexpr std::size_t kDim = 8;
constexpr std::size_t kQueries = 6;
constexpr std::size_t kK = 5;
constexpr int kReaders = 3;
constexpr std::size_t kReadsPerReader = 24;

struct Op {
    enum Kind { Add, Remove, Nprobe, Compact } kind;
    std::vector<float> rows;
    std::vector<std::int64_t> ids;  // Add with custom ids, or the ids to remove
    std::size_t nprobe = 0;
};

// What identifies a state to a reader: slots, live count and the probe count
// of the IVF index involved (0 without one). The op sequences below keep it
// unique per state, which expected_answers() asserts.
using StateKey = std::tuple<std::size_t, std::size_t, std::size_t>;

struct Answers {
    std::vector<std::vector<Neighbor>> batch;
    std::vector<Neighbor> single;
};

IVFIndex* ivf_of(Index& index) {
    if (auto* refine = dynamic_cast<RefineIndex*>(&index)) return dynamic_cast<IVFIndex*>(&refine->base());
    return dynamic_cast<IVFIndex*>(&index);
}

StateKey key_of(Index& index) {
    const IVFIndex* ivf = ivf_of(index);
    return {index.slots(), index.size(), ivf != nullptr ? ivf->nprobe() : 0};
}

void apply(Index& index, const Op& op) {
    switch (op.kind) {
        case Op::Add:
            index.add_batch(op.rows, op.rows.size() / kDim, op.ids.empty() ? nullptr : op.ids.data());
            break;
        case Op::Remove:
            index.remove(op.ids);
            break;
        case Op::Nprobe:
            ivf_of(index)->set_nprobe(op.nprobe);
            break;
        case Op::Compact:
            index.compact();
            break;
    }
}

Answers answers_of(const Index& index, const std::vector<float>& queries) {
    return {index.query_batch(queries, kQueries, kK), index.query(std::span<const float>(queries).first(kDim), kK)};
}

bool same(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || std::memcmp(&a[i].distance, &b[i].distance, sizeof(float)) != 0) return false;
    return true;
}

bool same(const Answers& a, const Answers& b) {
    if (a.batch.size() != b.batch.size() || !same(a.single, b.single)) return false;
    for (std::size_t i = 0; i < a.batch.size(); ++i)
        if (!same(a.batch[i], b.batch[i])) return false;
    return true;
}

std::unique_ptr<Index> replica_of(const Index& index) {
    std::stringstream bytes(tarn::testing::saved(index), std::ios::in | std::ios::out | std::ios::binary);
    return load_index(bytes);
}

// Replays the ops on a copy and records the answers of every state, of the
// index itself and, for a wrapper, of its base as readers of the base see it.
struct Expected {
    std::map<StateKey, Answers> top;
    std::map<StateKey, Answers> base;
    StateKey final_top;
};

Expected expected_answers(const Index& index, const std::vector<Op>& ops, const std::vector<float>& queries) {
    Expected e;
    auto copy = replica_of(index);
    auto* refine = dynamic_cast<RefineIndex*>(copy.get());
    auto record = [&] {
        EXPECT_TRUE(e.top.emplace(key_of(*copy), answers_of(*copy, queries)).second) << "state key repeats";
        if (refine != nullptr)
            EXPECT_TRUE(e.base.emplace(key_of(refine->base()), answers_of(refine->base(), queries)).second);
    };
    record();
    for (const Op& op : ops) {
        apply(*copy, op);
        record();
    }
    e.final_top = key_of(*copy);
    return e;
}

// Adds of 10 rows, removals of 3 live ids, (with an IVF index) a new nprobe
// and (if asked) a compaction, in rotation.
std::vector<Op> make_ops(const Index& index, bool with_nprobe, std::uint32_t seed, bool with_compact = false) {
    std::vector<Op> ops;
    std::size_t next_slot = index.slots();
    std::int64_t next_id = 5000;
    std::vector<std::int64_t> live;  // ids added by the ops, oldest first
    for (int round = 0; round < 6; ++round) {
        Op add{Op::Add, random_vectors(10 * kDim, seed + round), {}, 0};
        for (int i = 0; i < 10; ++i) {
            const std::int64_t id = index.custom_ids() ? next_id++ : static_cast<std::int64_t>(next_slot);
            if (index.custom_ids()) add.ids.push_back(id);
            live.push_back(id);
            ++next_slot;
        }
        ops.push_back(std::move(add));
        if (with_nprobe) ops.push_back(Op{Op::Nprobe, {}, {}, round % 2 == 0 ? std::size_t{100} : std::size_t{7}});
        Op remove{Op::Remove, {}, {}, 0};
        for (int i = 0; i < 3; ++i) {
            remove.ids.push_back(live.front());
            live.erase(live.begin());
        }
        ops.push_back(std::move(remove));
        if (with_compact) ops.push_back(Op{Op::Compact, {}, {}, 0});
    }
    return ops;
}

// Runs one writer over `ops` and kReaders readers: each reader asks
// `read_target` (the index itself, or the base of a wrapper) under its shared
// chain and checks the answer against the states in `expected`.
void run_shared(Index& index, Index& read_target, const std::vector<Op>& ops,
                const std::map<StateKey, Answers>& expected, const std::vector<float>& queries) {
    std::atomic<std::size_t> ops_done{0};
    std::atomic<int> readers_inside{0};
    std::atomic<int> writer_saw_readers{0};
    std::atomic<int> unknown_states{0};
    std::atomic<int> wrong_answers{0};

    std::thread writer([&] {
        for (const Op& op : ops) {
            {
                // nprobe lives in the IVF index: lock that index's own chain,
                // as the Python setter does, even when it is a wrapped base.
                auto chain = op.kind == Op::Nprobe ? vorn::lock_chain_exclusive(*ivf_of(index))
                                                   : vorn::lock_chain_exclusive(index);
                // Every reader chain holds the IVF index too, so none may be inside.
                if (readers_inside.load() != 0) writer_saw_readers.fetch_add(1);
                apply(index, op);
            }
            ops_done.fetch_add(1);
        }
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (std::size_t i = 0; i < kReadsPerReader; ++i) {
                // Wait, holding no lock, until the writer is far enough along
                // that readers see states spread over its whole sequence.
                const std::size_t want = (i * ops.size() + static_cast<std::size_t>(r)) / kReadsPerReader;
                while (ops_done.load() < want) std::this_thread::yield();
                StateKey key;
                Answers got;
                {
                    auto chain = vorn::lock_chain_shared(read_target);
                    readers_inside.fetch_add(1);
                    key = key_of(read_target);
                    got = answers_of(read_target, queries);
                    readers_inside.fetch_sub(1);
                }
                const auto it = expected.find(key);
                if (it == expected.end())
                    unknown_states.fetch_add(1);
                else if (!same(it->second, got))
                    wrong_answers.fetch_add(1);
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();

    EXPECT_EQ(ops_done.load(), ops.size());
    EXPECT_EQ(writer_saw_readers.load(), 0);
    EXPECT_EQ(unknown_states.load(), 0);
    EXPECT_EQ(wrong_answers.load(), 0);
}

class ConcurrentUse : public ::testing::Test {
protected:
    void SetUp() override {
        tarn::set_num_threads(3);  // every query_batch starts two workers of its own
        queries_ = random_vectors(kQueries * kDim, 99);
    }
    void TearDown() override { tarn::set_num_threads(0); }

    static std::unique_ptr<IVFIndex> trained_ivf_pq() {
        auto ivf = std::make_unique<IVFIndex>(kDim, 100, 10, false);
        ivf->enable_pq(4, 16);
        const auto train = random_vectors(300 * kDim, 1);
        ivf->train(train, 300, 8, 42u);
        return ivf;
    }

    void check(Index& index, bool with_nprobe, bool with_compact = false) {
        const auto ops = make_ops(index, with_nprobe, 200, with_compact);
        const Expected e = expected_answers(index, ops, queries_);
        run_shared(index, index, ops, e.top, queries_);
        EXPECT_EQ(key_of(index), e.final_top);
        EXPECT_TRUE(same(answers_of(index, queries_), e.top.at(e.final_top)));
    }

    std::vector<float> queries_;
};

TEST_F(ConcurrentUse, FlatWithCustomIds) {
    FlatIndex flat(kDim, 0, true);
    std::vector<std::int64_t> ids(40);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 100 + static_cast<std::int64_t>(i) * 7;
    flat.add_batch(random_vectors(40 * kDim, 2), 40, ids.data());
    check(flat, false);
}

// The list-major batch scan: each worker scores whole lists for every query
// that probes them and offers into that query's selector.
TEST_F(ConcurrentUse, IvfFlat) {
    IVFIndex ivf(kDim, 100, 10, false);
    ivf.train(random_vectors(300 * kDim, 1), 300, 8, 42u);
    ivf.add_batch(random_vectors(60 * kDim, 3), 60, nullptr);
    check(ivf, true);
}

TEST_F(ConcurrentUse, IvfPq) {
    auto ivf = trained_ivf_pq();
    ivf->add_batch(random_vectors(60 * kDim, 3), 60, nullptr);
    check(*ivf, true);
}

TEST_F(ConcurrentUse, RefineOverIvfPqWithCustomIds) {
    auto ivf = trained_ivf_pq();
    RefineIndex refine(*ivf, 3, true);
    std::vector<std::int64_t> ids(50);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1 + static_cast<std::int64_t>(i) * 3;
    refine.add_batch(random_vectors(50 * kDim, 4), 50, ids.data());
    check(refine, true);
}

// Compactions amid readers: a reader waits for the compaction and then sees
// the compacted index, whose answers equal those before it. Ids keep counting
// from the number of rows ever added.
TEST_F(ConcurrentUse, CompactionsOnFlat) {
    FlatIndex flat(kDim, 0, false);
    flat.add_batch(random_vectors(40 * kDim, 7), 40, nullptr);
    check(flat, false, true);
}

TEST_F(ConcurrentUse, CompactionsOnRefineOverIvfPq) {
    auto ivf = trained_ivf_pq();
    RefineIndex refine(*ivf, 3, false);
    refine.add_batch(random_vectors(50 * kDim, 8), 50, nullptr);
    check(refine, true, true);
}

// The symmetric PQ table is built by whichever reader first scores with SDC,
// while the others wait for it under their shared locks: every reader, all
// starting together on a freshly loaded index, gets the answers of a serial
// replica loaded from the same bytes.
TEST_F(ConcurrentUse, FirstSdcQueriesFromSeveralReaders) {
    auto trained = trained_ivf_pq();
    trained->add_batch(random_vectors(60 * kDim, 6), 60, nullptr);
    trained->set_pq_distance(PQDistance::SDC);
    std::ostringstream out;
    trained->save(out);
    const auto load = [&] {
        std::istringstream in(out.str());
        return load_index(in);
    };
    const auto replica = load();
    const auto want = answers_of(*replica, queries_);

    const auto shared = load();
    std::atomic<int> ready{0};
    std::vector<Answers> got(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            ready.fetch_add(1);
            while (ready.load() < kReaders) std::this_thread::yield();
            auto chain = vorn::lock_chain_shared(*shared);
            got[r] = answers_of(*shared, queries_);
        });
    for (auto& t : readers) t.join();
    for (const Answers& a : got) EXPECT_TRUE(same(a, want));
}

// Readers that go straight to the wrapped base (as `RefineIndex.base` does in
// Python) while the writer adds and removes through the wrapper and changes
// nprobe on the base.
TEST_F(ConcurrentUse, ReadersOfAWrappedBase) {
    auto ivf = trained_ivf_pq();
    RefineIndex refine(*ivf, 2, false);
    refine.add_batch(random_vectors(50 * kDim, 5), 50, nullptr);
    const auto ops = make_ops(refine, true, 300);
    const Expected e = expected_answers(refine, ops, queries_);
    run_shared(refine, *ivf, ops, e.base, queries_);
    EXPECT_EQ(key_of(refine), e.final_top);
}

}  // namespace
