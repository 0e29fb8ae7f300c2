// Distance kernels, the top-k selector, the parallel loop and the index
// lock. The id map and the serialization primitives are in test_id_map.cpp.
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

// The reference loop and every kernel variant this binary carries and this
// CPU runs.
std::vector<Kernel> kernels_of(Kernel scalar, Kernel detail::KernelTable::*entry) {
    std::vector<Kernel> out{scalar};
    for (Isa isa : {Isa::portable, Isa::avx2, Isa::neon})
        if (const detail::KernelTable* t = detail::kernel_table(isa)) out.push_back(t->*entry);
    return out;
}
const std::vector<Kernel> kL2 = kernels_of(l2_distance_scalar, &detail::KernelTable::l2_distance);
const std::vector<Kernel> kCos = kernels_of(cosine_distance_scalar, &detail::KernelTable::cosine_distance);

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

TEST(Distance, DispatchedKernelsMatchScalarAcrossRemainders) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 128u, 130u}) {
        // Offset by one float so the vector loads are unaligned.
        const auto a = random_vec(n + 1, 10 + n), b = random_vec(n + 1, 20 + n);
        const float l2s = l2_distance_scalar(a.data() + 1, b.data() + 1, n);
        const float l2v = l2_distance(a.data() + 1, b.data() + 1, n);
        EXPECT_NEAR(l2v, l2s, 1e-5f * std::max(1.0f, l2s)) << "n=" << n;
        const float cs = cosine_distance_scalar(a.data() + 1, b.data() + 1, n);
        const float cv = cosine_distance(a.data() + 1, b.data() + 1, n);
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
        detail::l2_distance_x4(ptrs, b.data() + 1, n, out);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(out[j], l2_distance(ptrs[j], b.data() + 1, n)) << "n=" << n << " j=" << j;
            // Argument order does not change the value either.
            EXPECT_EQ(out[j], l2_distance(b.data() + 1, ptrs[j], n)) << "n=" << n << " j=" << j;
        }
    }
}

TEST(Distance, NanPropagates) {
    std::vector<float> a(9, 1.0f), b(9, 2.0f);
    a[8] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(l2_distance(a.data(), b.data(), 9)));
    a[8] = 1.0f;
    a[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(l2_distance(a.data(), b.data(), 9)));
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

// Known offers and the order the tie rules give them, written out rather than
// derived from candidate_less (a flipped comparison would flip both sides).
// A scan's selection keeps the k best (distance, id) whenever 2k are held and
// turns away anything not below the k-th distance of the last cut, so ties at
// that distance go by arrival. The reference below applies that rule
// literally; distances from a few small values (both zeros among them) put
// many ties at every cut, and custom ids in falling order make id order the
// opposite of arrival order.
TEST(ScanSelection, CutsKeepTheBestByIdAmongTiesAtTheThreshold) {
    const auto less = [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    };
    constexpr std::size_t n = 3000;
    std::vector<std::int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(100000 - 7 * i);
    IdMap map(true);
    map.add(n, ids.data());
    for (const std::size_t k : {1u, 2u, 7u, 100u}) {
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("k " + std::to_string(k) + " seed " + std::to_string(seed));
            std::mt19937 gen(seed);
            // Distances fall on average (as later probes are nearer), with
            // heavy ties.
            std::vector<float> d(n);
            for (std::size_t i = 0; i < n; ++i) {
                const int level = static_cast<int>(gen() % 6) + static_cast<int>((n - i) / 500);
                d[i] = level == 0 ? (gen() % 2 ? 0.0f : -0.0f) : static_cast<float>(level);
            }
            std::vector<Neighbor> held;
            float threshold = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < n; ++i) {
                if (!(d[i] < threshold)) continue;
                held.push_back(Neighbor{ids[i], d[i]});
                if (held.size() >= 2 * k) {
                    std::sort(held.begin(), held.end(), less);
                    held.resize(k);
                    threshold = held.back().distance;
                }
            }
            std::sort(held.begin(), held.end(), less);
            if (held.size() > k) held.resize(k);
            tarn::detail::ScanSelection sel(map, k, n);
            for (std::size_t i = 0; i < n; i += 64)
                sel.offer_run(d.data() + i, std::vector<std::uint32_t>(
                                                [&] {
                                                    std::vector<std::uint32_t> s;
                                                    for (std::size_t j = i; j < std::min(n, i + 64); ++j)
                                                        s.push_back(static_cast<std::uint32_t>(j));
                                                    return s;
                                                }())
                                                .data(),
                              std::min<std::size_t>(64, n - i));
            const std::vector<Neighbor> got = sel.finish();
            ASSERT_EQ(got.size(), held.size());
            for (std::size_t r = 0; r < got.size(); ++r) {
                EXPECT_EQ(got[r].id, held[r].id) << r;
                EXPECT_EQ(std::signbit(got[r].distance), std::signbit(held[r].distance)) << r;
                EXPECT_EQ(got[r].distance, held[r].distance) << r;
            }
        }
    }
}

TEST(TopK, KnownOffersComeOutInTheWrittenOrder) {
    using detail::Candidate;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<Candidate> offers;
        std::size_t cap;
        std::vector<std::uint64_t> want;  // slots, nearest first
    } cases[] = {
        {"ties go to the lower slot", {{1, 7}, {1, 3}, {0.5f, 9}, {1, 5}, {2, 1}}, 3, {9, 3, 5}},
        {"ties at the cap keep the lower slots", {{1, 4}, {1, 2}, {1, 8}, {1, 6}}, 2, {2, 4}},
        {"NaN after every number", {{nan, 0}, {inf, 5}, {-inf, 9}, {nan, 1}, {3, 2}}, 5, {9, 2, 5, 0, 1}},
        {"NaN is dropped first", {{nan, 0}, {7, 8}, {nan, 1}}, 1, {8}},
        {"signed zeros tie", {{0.0f, 4}, {-0.0f, 6}, {0.0f, 1}}, 3, {1, 4, 6}},
        {"fewer offers than the cap", {{3, 0}, {2, 1}}, 5, {1, 0}},
    };
    for (const Case& c : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reversed ? ", offered in reverse" : ""));
            std::vector<Candidate> offers = c.offers;
            if (reversed) std::reverse(offers.begin(), offers.end());
            detail::TopK top(c.cap);
            for (const Candidate& o : offers) top.offer(o);
            std::vector<Candidate> got(top.size());
            top.drain_sorted(got.data());
            std::vector<std::uint64_t> slots;
            for (const Candidate& g : got) slots.push_back(g.slot);
            EXPECT_EQ(slots, c.want);
        }
    }
    // Whole-array selection keeps the same set (slots are the keys' places).
    const float keys[] = {2, 1, 1, nan, 0, 1, -inf};
    detail::SelectScratch scratch;
    std::vector<Candidate> got(4);
    ASSERT_EQ(detail::select_smallest(keys, 7, 4, scratch, got.data()), 4u);
    std::vector<std::uint64_t> slots;
    for (const Candidate& g : got) slots.push_back(g.slot);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 2, 4, 6}));
}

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
    constexpr std::size_t kItems = 100000;
    std::atomic<int> starts{0};
    std::atomic<bool> refused{false};
    // The first worker starts; the second cannot.
    detail::set_thread_start_hook([&] {
        if (++starts == 2) {
            refused = true;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    });
    std::atomic<std::size_t> calls{0};
    // The started worker holds its first item until the second start has
    // failed, so every other item is still unclaimed when the failure is
    // recorded: a worker that is not stopped runs them all before the join.
    EXPECT_THROW(detail::parallel_for(kItems,
                                      [&](std::size_t) {
                                          if (calls.fetch_add(1) == 0)
                                              for (int spin = 0; !refused && spin < 100000000; ++spin)
                                                  std::this_thread::yield();
                                      }),
                 std::system_error);
    EXPECT_TRUE(refused.load());
    const std::size_t after = calls.load();
    std::this_thread::yield();
    EXPECT_EQ(calls.load(), after);  // the started worker was stopped and joined
    EXPECT_LT(after, kItems / 2);    // ... before it ran the unclaimed items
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
