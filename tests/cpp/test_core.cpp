// Distance kernels, the parallel loop, the index lock, the id map and the
// serialization primitives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/distance.h"
#include "core/id_map.h"
#include "core/index.h"
#include "search/selection.h"
#include "core/parallel.h"
#include "io/serialize.h"

using namespace tarn;
using tarn::detail::IdMap;

namespace {

// Restores the process-wide thread setting after each test that changes it.
struct ThreadSetting : ::testing::Test {
    void TearDown() override {
        set_num_threads(0);
        detail::set_thread_start_hook(nullptr);
    }
};

template <class F>
void expect_throw_msg(F&& f, const std::string& msg) {
    try {
        f();
        FAIL() << "expected exception: " << msg;
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), msg);
    }
}

std::vector<float> random_vec(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

}  // namespace

// ---- distance kernels ---------------------------------------------------------

using Kernel = float (*)(const float*, const float*, std::size_t);
const Kernel kL2[] = {l2_distance_scalar, l2_distance_avx2, l2_distance_neon};
const Kernel kCos[] = {cosine_distance_scalar, cosine_distance_avx2, cosine_distance_neon};

TEST(Distance, EmptyAndIdenticalInputs) {
    const auto a = random_vec(37, 1);
    for (Kernel k : kL2) {
        EXPECT_EQ(k(a.data(), a.data(), 0), 0.0f);
        EXPECT_EQ(k(a.data(), a.data(), a.size()), 0.0f);
    }
    const std::vector<float> zero(37, 0.0f);
    const float tiny_a[] = {1e-6f}, tiny_b[] = {1e-5f};
    auto neg = a;
    for (auto& x : neg) x = -x;
    for (Kernel k : kCos) {
        EXPECT_EQ(k(a.data(), a.data(), 0), 1.0f);
        EXPECT_EQ(k(zero.data(), a.data(), a.size()), 1.0f);
        EXPECT_EQ(k(a.data(), zero.data(), a.size()), 1.0f);
        EXPECT_EQ(k(tiny_a, tiny_b, 1), 1.0f);  // norm product below 1e-10
        EXPECT_NEAR(k(a.data(), a.data(), a.size()), 0.0f, 1e-6f);
        EXPECT_NEAR(k(a.data(), neg.data(), a.size()), 2.0f, 1e-6f);
    }
}

TEST(Distance, Avx2MatchesScalarAcrossRemainders) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 128u, 130u}) {
        // Offset by one float so the AVX2 loads are unaligned.
        const auto a = random_vec(n + 1, 10 + n), b = random_vec(n + 1, 20 + n);
        const float l2s = l2_distance_scalar(a.data() + 1, b.data() + 1, n);
        const float l2v = l2_distance_avx2(a.data() + 1, b.data() + 1, n);
        EXPECT_NEAR(l2v, l2s, 1e-5f * std::max(1.0f, l2s)) << "n=" << n;
        const float cs = cosine_distance_scalar(a.data() + 1, b.data() + 1, n);
        const float cv = cosine_distance_avx2(a.data() + 1, b.data() + 1, n);
        EXPECT_NEAR(cv, cs, 1e-5f) << "n=" << n;
        // Exact value in double as the independent reference.
        double ref = 0;
        for (std::size_t i = 0; i < n; ++i) ref += double(a[i + 1] - b[i + 1]) * double(a[i + 1] - b[i + 1]);
        EXPECT_NEAR(l2v, ref, 1e-4 * std::max(1.0, ref)) << "n=" << n;
    }
}

TEST(Distance, FourChainKernelMatchesSingleCallsBitForBit) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 100u, 784u}) {
        std::vector<std::vector<float>> a;
        for (std::uint32_t j = 0; j < 4; ++j) a.push_back(random_vec(n + 1, 100 + j + 7 * n));
        const auto b = random_vec(n + 1, 200 + n);
        const float* ptrs[4] = {a[0].data() + 1, a[1].data(), a[2].data() + 1, a[3].data()};
        float out[4];
        detail::l2_distance_avx2_x4(ptrs, b.data() + 1, n, out);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(out[j], l2_distance_avx2(ptrs[j], b.data() + 1, n)) << "n=" << n << " j=" << j;
            // Argument order does not change the value either.
            EXPECT_EQ(out[j], l2_distance_avx2(b.data() + 1, ptrs[j], n)) << "n=" << n << " j=" << j;
        }
    }
}

TEST(Distance, NanPropagates) {
    std::vector<float> a(9, 1.0f), b(9, 2.0f);
    a[8] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(l2_distance_avx2(a.data(), b.data(), 9)));
    a[8] = 1.0f;
    a[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(l2_distance_avx2(a.data(), b.data(), 9)));
}

// A product added onto zeros gives the floats the plain product writes (a -0
// may come out +0), for shapes the library may route to its small-matrix
// kernels as well as blocked ones, and with an output leading dimension
// wider than the product: the columns past it are left alone either way.
TEST(Product, AddedOntoZerosGivesThePlainProduct) {
    struct Shape {
        std::size_t rows, cols, depth;
    };
    for (const Shape sh : {Shape{1, 1, 1}, Shape{3, 2, 5}, Shape{5, 8, 8}, Shape{17, 16, 4}, Shape{64, 32, 8},
                           Shape{300, 256, 8}, Shape{1024, 600, 3}, Shape{129, 1024, 128}}) {
        SCOPED_TRACE(std::to_string(sh.rows) + " x " + std::to_string(sh.cols) + " x " + std::to_string(sh.depth));
        const auto a = random_vec(sh.rows * sh.depth, 11);
        const auto b = random_vec(sh.cols * sh.depth, 12);
        const std::size_t ldc = sh.cols + 3;
        std::vector<float> plain(sh.rows * ldc, std::numeric_limits<float>::quiet_NaN());
        std::vector<float> added(sh.rows * ldc, 7.0f);
        for (std::size_t r = 0; r < sh.rows; ++r)
            for (std::size_t c = 0; c < sh.cols; ++c) added[r * ldc + c] = (r + c) % 2 == 0 ? 0.0f : -0.0f;
        detail::product_nt(a.data(), sh.rows, sh.depth, b.data(), sh.cols, sh.depth, sh.depth, plain.data(), ldc);
        detail::product_nt(a.data(), sh.rows, sh.depth, b.data(), sh.cols, sh.depth, sh.depth, added.data(), ldc,
                           detail::ProductOutput::zeroed);
        for (std::size_t r = 0; r < sh.rows; ++r) {
            for (std::size_t c = 0; c < sh.cols; ++c)
                ASSERT_EQ(added[r * ldc + c], plain[r * ldc + c]) << "row " << r << " col " << c;
            for (std::size_t c = sh.cols; c < ldc; ++c) ASSERT_EQ(added[r * ldc + c], 7.0f);
        }
    }
}

// ---- top-k selector -------------------------------------------------------------

// The selector keeps exactly the cap smallest offers under candidate_less
// (ties by slot, NaN after every number), whatever their order, and says
// whether each offer was kept at the time.
TEST(TopK, KeepsTheCapSmallestInEveryOrder) {
    using detail::Candidate;
    std::mt19937 gen(17);
    const float values[] = {0.0f, 1.0f, 1.0f, 2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (const std::size_t cap : {1u, 2u, 3u, 7u, 64u, 500u}) {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE("cap " + std::to_string(cap) + " round " + std::to_string(round));
            const std::size_t n = gen() % 300;
            std::vector<Candidate> offers(n);
            for (std::size_t i = 0; i < n; ++i)
                offers[i] = Candidate{round % 2 ? values[gen() % 8] : static_cast<float>(gen() % 50), i};
            std::shuffle(offers.begin(), offers.end(), gen);
            detail::TopK top(cap);
            std::vector<Candidate> seen;
            for (const Candidate& c : offers) {
                // Kept now exactly when it is among the cap smallest so far.
                seen.push_back(c);
                std::sort(seen.begin(), seen.end(), detail::candidate_less);
                const bool expect_kept =
                    std::find_if(seen.begin(), seen.begin() + std::min(cap, seen.size()), [&](const Candidate& x) {
                        return x.slot == c.slot;
                    }) != seen.begin() + std::min(cap, seen.size());
                ASSERT_EQ(top.offer(c), expect_kept);
            }
            std::sort(offers.begin(), offers.end(), detail::candidate_less);
            offers.resize(std::min(cap, n));
            std::vector<Candidate> got(top.size());
            ASSERT_EQ(top.drain_sorted(got.data()), offers.size());
            ASSERT_EQ(got.size(), offers.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].slot, offers[i].slot) << i;
        }
    }
}

// Selecting from a whole array gives the selector's set: ties at the k-th
// key go to the lower index, NaN ranks last, and the prefix sample's bound
// holds whether the prefix is typical, all ties, or mostly NaN.
TEST(TopK, WholeArraySelectionKeepsTheSelectorsSet) {
    using detail::Candidate;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 gen(23);
    struct Keys {
        const char* name;
        std::function<float(std::size_t i, std::size_t n)> key;
    } kinds[] = {
        {"spread", [&](std::size_t, std::size_t) { return static_cast<float>(gen() % 100000) * 0.5f - 20000.0f; }},
        {"few values, signed zeros",
         [&](std::size_t, std::size_t) {
             const float v[] = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf};
             return v[gen() % 6];
         }},
        {"nan prefix", [&](std::size_t i, std::size_t n) { return i < n / 2 ? nan : static_cast<float>(gen() % 7); }},
        {"mostly nan", [&](std::size_t, std::size_t) { return gen() % 10 == 0 ? static_cast<float>(gen() % 5) : nan; }},
        {"descending", [&](std::size_t i, std::size_t) { return -static_cast<float>(i); }},
    };
    detail::SelectScratch scratch;
    for (const Keys& kind : kinds) {
        for (const std::size_t n : {1u, 5u, 64u, 1000u}) {
            std::vector<float> keys(n);
            for (std::size_t i = 0; i < n; ++i) keys[i] = kind.key(i, n);
            for (const std::size_t k : {1u, 3u, 8u, 32u, 128u, 2000u}) {
                SCOPED_TRACE(std::string(kind.name) + " n " + std::to_string(n) + " k " + std::to_string(k));
                detail::TopK top(k);
                for (std::size_t i = 0; i < n; ++i) top.offer(Candidate{keys[i], i});
                std::vector<Candidate> want(top.size());
                top.drain_sorted(want.data());
                std::vector<Candidate> got(std::min(k, n));
                ASSERT_EQ(detail::select_smallest(keys.data(), n, k, scratch, got.data()), want.size());
                std::sort(got.begin(), got.end(), detail::candidate_less);
                for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].slot, want[i].slot) << i;
            }
        }
    }
}

// ---- thread count and parallel_for ----------------------------------------------

TEST_F(ThreadSetting, ResolvesSetting) {
    set_num_threads(0);
    const unsigned h = std::thread::hardware_concurrency();
    EXPECT_EQ(num_threads(), h > 0 ? h : 1u);
    set_num_threads(3);
    EXPECT_EQ(num_threads(), 3u);
}

TEST_F(ThreadSetting, InlineCasesStartNoThread) {
    int started = 0;
    detail::set_thread_start_hook([&] { ++started; });
    set_num_threads(8);
    int calls = 0;
    detail::parallel_for(0, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    const auto caller = std::this_thread::get_id();
    detail::parallel_for(1, [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(started, 0);

    set_num_threads(1);
    std::vector<std::size_t> order;
    detail::parallel_for(5, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(started, 0);
}

TEST_F(ThreadSetting, StartsMinOfSettingAndCountMinusOne) {
    int started = 0;  // the hook runs on the calling thread only
    detail::set_thread_start_hook([&] { ++started; });
    set_num_threads(8);
    std::vector<int> hits(3, 0);
    detail::parallel_for(3, [&](std::size_t i) { ++hits[i]; });
    EXPECT_EQ(started, 2);
    EXPECT_EQ(hits, (std::vector<int>{1, 1, 1}));

    started = 0;
    set_num_threads(4);
    std::vector<std::atomic<int>> many(1000);
    detail::parallel_for(many.size(), [&](std::size_t i) { many[i].fetch_add(1); });
    EXPECT_EQ(started, 3);
    for (auto& h : many) EXPECT_EQ(h.load(), 1);
}

TEST_F(ThreadSetting, AbsurdSettingStartsAtMostTheCeiling) {
    // Settings no system could honour: a loop still runs every item, on at
    // most kMaxWorkers threads, and the setting itself reads back unchanged.
    for (const std::size_t setting : {std::size_t{1} << 62, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(setting);
        set_num_threads(setting);
        EXPECT_EQ(num_threads(), setting);
        std::atomic<int> started{0};
        detail::set_thread_start_hook([&] { started.fetch_add(1); });
        std::vector<std::atomic<int>> hits(5000);
        detail::parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
        EXPECT_EQ(started.load(), static_cast<int>(detail::kMaxWorkers) - 1);
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
}

TEST_F(ThreadSetting, HookMayChangeWhileLoopsRun) {
    // Under ThreadSanitizer this shows that setting and clearing the hook
    // races with nothing the loops read.
    set_num_threads(2);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread toggler([&] {
        for (int i = 0; i < 500; ++i) {
            detail::set_thread_start_hook([&] { calls.fetch_add(1); });
            detail::set_thread_start_hook(nullptr);
        }
        stop = true;
    });
    std::atomic<std::size_t> items{0};
    std::size_t loops = 0;
    while (!stop || loops < 10) {
        detail::parallel_for(4, [&](std::size_t) { items.fetch_add(1); });
        ++loops;
    }
    toggler.join();
    EXPECT_EQ(items.load(), loops * 4);
}

TEST_F(ThreadSetting, FirstErrorAfterJoinAndUnclaimedNeverRun) {
    set_num_threads(4);
    std::atomic<int> finished{0};
    std::mutex m;
    std::set<std::size_t> ran;
    try {
        detail::parallel_for(10000, [&](std::size_t i) {
            {
                std::lock_guard<std::mutex> lock(m);
                ran.insert(i);
            }
            if (i % 7 == 3) throw std::runtime_error("boom " + std::to_string(i % 7));
            finished.fetch_add(1);
        });
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "boom 3");
    }
    // Every worker was joined before the rethrow: nothing runs any more.
    const std::size_t ran_then = ran.size();
    const int finished_then = finished.load();
    std::this_thread::yield();
    EXPECT_EQ(ran.size(), ran_then);
    EXPECT_EQ(finished.load(), finished_then);
}

TEST_F(ThreadSetting, InlineErrorStopsLoop) {
    set_num_threads(1);
    std::vector<std::size_t> seen;
    EXPECT_THROW(detail::parallel_for(10,
                                      [&](std::size_t i) {
                                          seen.push_back(i);
                                          if (i == 2) throw std::invalid_argument("x");
                                      }),
                 std::invalid_argument);
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(ThreadSetting, FailedThreadStartStopsAndJoinsRunningWorkers) {
    set_num_threads(4);
    int starts = 0;
    // The first worker starts; the second cannot.
    detail::set_thread_start_hook([&] {
        if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    std::atomic<int> calls{0};
    EXPECT_THROW(detail::parallel_for(100000, [&](std::size_t) { calls.fetch_add(1); }), std::system_error);
    const int after = calls.load();
    std::this_thread::yield();
    EXPECT_EQ(calls.load(), after);  // the started worker was stopped and joined
    EXPECT_LE(after, 100000);
}

// ---- index lock ---------------------------------------------------------------
// Shown by ordering (who holds or waits, observed through the lock's counters),
// never by timing.

namespace {

template <class Pred>
void spin_until(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

}  // namespace

TEST(IndexLock, ReadersShareWhileNoWriterWaits) {
    IndexLock lock;
    // Two blocking readers that each wait, inside, for the other: both
    // return only if they hold the lock at the same time.
    std::atomic<int> inside{0};
    auto reader = [&] {
        std::shared_lock<IndexLock> held(lock);
        inside.fetch_add(1);
        spin_until([&] { return inside.load() == 2; });
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());  // a reader keeps writers out
    lock.unlock_shared();
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());  // a writer keeps readers out
    lock.unlock();
}

TEST(IndexLock, WaitingWriterGoesBeforeReadersThatArriveAfterIt) {
    IndexLock lock;
    lock.lock_shared();  // a reader inside
    std::atomic<int> turn{0};
    int writer_turn = -1, late_reader_turn = -1;
    std::thread writer([&] {
        std::unique_lock<IndexLock> held(lock);
        writer_turn = turn.fetch_add(1);
    });
    spin_until([&] { return lock.waiting_writers() == 1; });

    // The writer waits: no new reader gets in, whether it tries or blocks.
    std::thread probe([&] { EXPECT_FALSE(lock.try_lock_shared()); });
    probe.join();
    std::thread late_reader([&] {
        std::shared_lock<IndexLock> held(lock);
        late_reader_turn = turn.fetch_add(1);
    });
    spin_until([&] { return lock.waiting_readers() == 1; });

    lock.unlock_shared();  // the last reader inside leaves: the writer goes first
    writer.join();
    late_reader.join();
    EXPECT_EQ(writer_turn, 0);
    EXPECT_EQ(late_reader_turn, 1);
}

TEST(IndexLock, QueuedReadersEnterTogetherAfterTheLastWaitingWriter) {
    IndexLock lock;
    lock.lock();
    std::atomic<int> turn{0};
    int writer_turn = -1;
    std::thread second_writer([&] {
        std::unique_lock<IndexLock> held(lock);
        writer_turn = turn.fetch_add(1);
    });
    spin_until([&] { return lock.waiting_writers() == 1; });
    std::atomic<int> inside{0};
    std::vector<int> reader_turns(2, -1);
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            std::shared_lock<IndexLock> held(lock);
            reader_turns[r] = turn.fetch_add(1);
            inside.fetch_add(1);
            spin_until([&] { return inside.load() == 2; });  // both inside at once
        });
    spin_until([&] { return lock.waiting_readers() == 2; });

    lock.unlock();
    second_writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(writer_turn, 0);
    EXPECT_GT(reader_turns[0], 0);
    EXPECT_GT(reader_turns[1], 0);
}

// ---- id map -------------------------------------------------------------------

TEST(IdMapTest, SequentialIdsNeverReused) {
    IdMap m(false);
    m.add(3, nullptr);
    EXPECT_EQ(m.slots(), 3u);
    const std::int64_t one[] = {1};
    EXPECT_EQ(m.remove(one, nullptr), 1u);
    EXPECT_EQ(m.live(), 2u);
    EXPECT_EQ(m.slots(), 3u);
    m.add(1, nullptr);
    EXPECT_EQ(m.id_of(3), 3);
    EXPECT_TRUE(m.is_deleted(1));
}

TEST(IdMapTest, RemoveSkipsUnknownRepeatedAndNegative) {
    IdMap plain(false);
    plain.add(4, nullptr);
    const std::int64_t ids[] = {2, 2, -1, 4, 99};
    std::vector<std::uint32_t> removed;
    EXPECT_EQ(plain.remove(ids, &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(plain.remove(ids, nullptr), 0u);

    IdMap custom(true);
    const std::int64_t add_ids[] = {10, 7, 30};
    custom.add(3, add_ids);
    const std::int64_t rm[] = {7, 7, 8, -5};
    removed.clear();
    EXPECT_EQ(custom.remove(rm, &removed), 1u);
    EXPECT_EQ(removed, (std::vector<std::uint32_t>{1}));
    // A removed id can come back, under a new slot.
    const std::int64_t again[] = {7};
    custom.add(1, again);
    EXPECT_EQ(custom.slots(), 4u);
    EXPECT_EQ(custom.id_of(3), 7);
    EXPECT_TRUE(custom.is_deleted(1));
}

TEST(IdMapTest, FindTheLiveSlotOfAnId) {
    IdMap plain(false);
    plain.add(3, nullptr);
    IdMap custom(true);
    const std::int64_t add_ids[] = {10, 7, 30};
    custom.add(3, add_ids);
    const std::int64_t drop_plain[] = {1}, drop_custom[] = {7};
    plain.remove(drop_plain, nullptr);
    custom.remove(drop_custom, nullptr);
    custom.add(1, drop_custom);  // 7 again, now at slot 3
    struct Case {
        const IdMap* map;
        std::int64_t id, slot;
    };
    const Case cases[] = {
        {&plain, 0, 0}, {&plain, 2, 2}, {&plain, 1, -1},  {&plain, 3, -1},  {&plain, -1, -1},
        {&custom, 30, 2}, {&custom, 7, 3}, {&custom, 1, -1}, {&custom, -7, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto slot = c.map->find(c.id);
        EXPECT_EQ(slot ? static_cast<std::int64_t>(*slot) : -1, c.slot);
    }
}

TEST(IdMapTest, CheckMessagesInOrder) {
    IdMap custom(true);
    const std::int64_t five[] = {5};
    custom.add(1, five);
    struct Case {
        std::vector<std::int64_t> ids;
        bool null_ids;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {{}, true, "ids are required: this index was created with custom ids"},
        {{3, -1}, false, "ids must be >= 0, got -1"},
        {{3, 4, 3}, false, "duplicate id 3 in this batch"},
        {{5, 5}, false, "id 5 is already in the index"},
        {{-9223372036854775807LL - 1}, false, "ids must be >= 0, got -9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        expect_throw_msg([&] { custom.add(c.null_ids ? 0 : c.ids.size(), c.null_ids ? nullptr : c.ids.data()); },
                         c.msg);
        EXPECT_EQ(custom.slots(), 1u);  // nothing changed
    }
    IdMap plain(false);
    expect_throw_msg([&] { plain.add(1, five); }, "ids are not accepted: this index was created without custom ids");
    EXPECT_EQ(plain.slots(), 0u);
}

TEST(IdMapTest, SlotLimit) {
    // Reach the limit through a loaded record rather than 4 billion adds.
    std::stringstream s;
    detail::write_pod<std::uint8_t>(s, 0);
    detail::write_pod<std::uint64_t>(s, IdMap::kMaxSlots);
    detail::write_pod<std::uint64_t>(s, 0);                 // no ids
    detail::write_pod<std::uint64_t>(s, IdMap::kMaxSlots);  // flag count; bytes are missing
    EXPECT_THROW(IdMap::load(s, IdMap::kMaxSlots), std::runtime_error);

    IdMap m(false);
    m.add(10, nullptr);
    expect_throw_msg([&] { m.check(IdMap::kMaxSlots - 9, nullptr); }, "an index holds at most 2^32 - 1 vectors");
    EXPECT_NO_THROW(m.check(IdMap::kMaxSlots - 10, nullptr));
}

TEST(IdMapTest, TruncateUndoesAdds) {
    IdMap m(true);
    const std::int64_t a[] = {1, 2};
    const std::int64_t b[] = {3, 4};
    m.add(2, a);
    m.add(2, b);
    m.truncate(2);
    EXPECT_EQ(m.slots(), 2u);
    EXPECT_NO_THROW(m.check(2, b));  // 3 and 4 are free again
    EXPECT_THROW(m.check(1, a), std::invalid_argument);
}

TEST(IdMapTest, RecordRoundTrip) {
    for (bool custom : {false, true}) {
        IdMap m(custom);
        const std::int64_t ids[] = {40, 41, 42, 43, 44};
        m.add(5, custom ? ids : nullptr);
        const std::int64_t rm[] = {custom ? 41 : 1, custom ? 44 : 4};
        m.remove(rm, nullptr);
        std::stringstream s;
        m.save(s);
        IdMap r = IdMap::load(s, 5);
        EXPECT_EQ(r.custom_ids(), custom);
        EXPECT_EQ(r.slots(), 5u);
        EXPECT_EQ(r.live(), 3u);
        for (std::uint64_t slot = 0; slot < 5; ++slot) {
            EXPECT_EQ(r.is_deleted(slot), m.is_deleted(slot));
            EXPECT_EQ(r.id_of(slot), m.id_of(slot));
        }
        if (custom) {
            // The rebuilt map knows which ids are live.
            const std::int64_t live_again[] = {40};
            EXPECT_THROW(r.check(1, live_again), std::invalid_argument);
            const std::int64_t freed[] = {41};
            EXPECT_NO_THROW(r.check(1, freed));
        }
    }
}

namespace {
// An IdMap record assembled field by field.
std::string idmap_record(std::uint8_t flag, std::uint64_t slots, const std::vector<std::int64_t>& ids,
                         const std::vector<std::uint8_t>& flags) {
    std::stringstream s;
    detail::write_pod(s, flag);
    detail::write_pod(s, slots);
    detail::write_vec(s, ids);
    detail::write_vec(s, flags);
    return s.str();
}
}  // namespace

TEST(IdMapTest, RecordErrors) {
    struct Case {
        std::string bytes;
        std::uint64_t expected;
        std::string msg;
    };
    const std::string good = idmap_record(1, 2, {7, 8}, {0, 0});
    const std::vector<Case> cases = {
        {idmap_record(0, 5, {}, {0, 0, 0, 0, 0}), 4, "corrupt file: id map slot count mismatch"},
        {idmap_record(2, 2, {7, 8}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {idmap_record(0, 2, {7, 8}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {idmap_record(1, 2, {7}, {0, 0}), 2, "corrupt file: invalid id map shape"},
        {idmap_record(0, 2, {}, {0}), 2, "corrupt file: invalid deleted flags length"},
        {idmap_record(0, 2, {}, {0, 2}), 2, "corrupt file: invalid deleted flag value"},
        {idmap_record(1, 2, {7, 7}, {0, 0}), 2, "corrupt file: duplicate live id"},
        {idmap_record(1, 2, {7, 7, 7}, {0, 0}), 2, "corrupt file: vector length exceeds expected size"},
        {good.substr(0, good.size() - 1), 2, "truncated file"},
        {good.substr(0, 5), 2, "truncated file"},
        {"", 2, "truncated file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        std::stringstream s(c.bytes);
        expect_throw_msg([&] { IdMap::load(s, c.expected); }, c.msg);
    }
    // Deleted slots may repeat ids; only live ones must be distinct.
    std::stringstream ok(idmap_record(1, 3, {7, 7, -1}, {1, 0, 0}));
    EXPECT_EQ(IdMap::load(ok, 3).live(), 2u);
}

// ---- serialization primitives -------------------------------------------------

namespace {
// A stream buffer that cannot seek, like a pipe.
struct NoSeekBuf : std::streambuf {
    explicit NoSeekBuf(std::string s) : data(std::move(s)) { setg(data.data(), data.data(), data.data() + data.size()); }
    std::string data;
};
}  // namespace

TEST(Serialize, ReadVecBounds) {
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        auto load = [&](const std::string& bytes, std::uint64_t max_len) {
            if (seekable) {
                std::stringstream s(bytes);
                return detail::read_vec<float>(s, max_len);
            }
            NoSeekBuf buf(bytes);
            std::istream s(&buf);
            return detail::read_vec<float>(s, max_len);
        };
        std::stringstream w;
        detail::write_vec(w, std::vector<float>{1, 2, 3});
        const std::string three = w.str();
        EXPECT_EQ(load(three, 3), (std::vector<float>{1, 2, 3}));
        expect_throw_msg([&] { load(three, 2); }, "corrupt file: vector length exceeds expected size");
        expect_throw_msg([&] { load(three.substr(0, three.size() - 1), 3); }, "truncated file");
        expect_throw_msg([&] { load(three.substr(0, 7), 3); }, "truncated file");
        // A hostile count: 2^40 floats declared, 48 bytes present.
        std::stringstream h;
        detail::write_pod<std::uint64_t>(h, std::uint64_t{1} << 40);
        h.write(std::string(48, '\0').data(), 48);
        expect_throw_msg([&] { load(h.str(), std::numeric_limits<std::uint64_t>::max()); }, "truncated file");
        // A count whose byte size overflows 64 bits.
        std::stringstream o;
        detail::write_pod<std::uint64_t>(o, std::numeric_limits<std::uint64_t>::max() / 2);
        expect_throw_msg([&] { load(o.str(), std::numeric_limits<std::uint64_t>::max()); }, "truncated file");
    }
}

TEST(Serialize, HeaderChecks) {
    struct Case {
        std::string bytes;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"VOR", "truncated file"},
        {"VORX\x02\0\0\0\x01", "not a vorn index file"},
        {std::string("VORN\x05\0\0\0\x01", 9), "unsupported format version"},
        {std::string("VORN\x04\0\0\0\x01", 9), "truncated file"},  // the metric byte is missing
        {std::string("VORN\x04\0\0\0\x01\x03", 10), "corrupt file: unknown metric"},
        {std::string("VORN\x04\0\0\0\x01\xff", 10), "corrupt file: unknown metric"},
        {std::string("VORN\0\0\0\0\x01", 9), "unsupported format version"},
        {std::string("VORN\x02\0\0", 7), "truncated file"},
        {std::string("VORN\x02\0\0\0", 8), "truncated file"},
    };
    for (const auto& c : cases) {
        std::stringstream s(c.bytes);
        expect_throw_msg([&] { detail::read_header(s); }, c.msg);
    }
    std::stringstream s;
    detail::write_header(s, detail::FileKind::Refine);
    EXPECT_EQ(s.str(), std::string("VORN\x02\0\0\0\x03", 9));
    const auto h = detail::read_header(s);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.kind, 3u);
    EXPECT_EQ(h.metric, Metric::L2);
    // Version 4 adds the metric byte after the kind; older versions never
    // write one, whatever the metric argument says.
    for (const Metric m : {Metric::L2, Metric::IP, Metric::COSINE}) {
        std::stringstream v4;
        detail::write_header(v4, detail::FileKind::Flat, 4, m);
        EXPECT_EQ(v4.str(), std::string("VORN\x04\0\0\0\x01", 9) + static_cast<char>(m));
        EXPECT_EQ(detail::read_header(v4).metric, m);
        std::stringstream v3;
        detail::write_header(v3, detail::FileKind::Flat, 3, m);
        EXPECT_EQ(v3.str(), std::string("VORN\x03\0\0\0\x01", 9));
    }
}
