// Lock chains and the wrapped-base guard of the Python layer. Concurrency is
// shown by ordering (what a thread must already hold, or cannot yet have done),
// never by timing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "flat/flat_index.h"
#include "lock_chain.h"
#include "refine/refine_index.h"

namespace {

using vorn::check_not_wrapped_base;
using vorn::lock_chain_exclusive;
using vorn::lock_chain_shared;

struct Wrapped : ::testing::Test {
    tarn::FlatIndex base{4, 0, false};
    tarn::RefineIndex wrapper{base, 2, false};
};

// Spins (yielding) until `mutex` is held exclusively or shared by another
// thread, i.e. until an exclusive try_lock fails.
void wait_until_taken(tarn::IndexLock& mutex) {
    while (mutex.try_lock()) {
        mutex.unlock();
        std::this_thread::yield();
    }
}

bool is_free(tarn::IndexLock& mutex) {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
}

// Whether another thread could take `mutex` (shared or exclusively) right now;
// asked from a helper thread because the calling thread may hold it.
bool available_elsewhere(tarn::IndexLock& mutex, bool shared) {
    bool taken = false;
    std::thread probe([&] {
        taken = shared ? mutex.try_lock_shared() : mutex.try_lock();
        if (taken) shared ? mutex.unlock_shared() : mutex.unlock();
    });
    probe.join();
    return taken;
}

TEST_F(Wrapped, ChainsHoldWrapperThenBase) {
    {
        auto chain = lock_chain_exclusive(wrapper);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].mutex(), &wrapper.rw_lock());
        EXPECT_EQ(chain[1].mutex(), &base.rw_lock());
        EXPECT_TRUE(chain[0].owns_lock() && chain[1].owns_lock());
        EXPECT_FALSE(available_elsewhere(wrapper.rw_lock(), true));
        EXPECT_FALSE(available_elsewhere(base.rw_lock(), true));
    }
    {
        auto chain = lock_chain_shared(wrapper);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].mutex(), &wrapper.rw_lock());
        EXPECT_EQ(chain[1].mutex(), &base.rw_lock());
        EXPECT_TRUE(available_elsewhere(base.rw_lock(), true));
        EXPECT_FALSE(available_elsewhere(base.rw_lock(), false));
    }
    // Destroying a chain unlocks everything it held.
    EXPECT_TRUE(is_free(wrapper.rw_lock()));
    EXPECT_TRUE(is_free(base.rw_lock()));

    // A chain started at the base is the tail of the wrapper's chain.
    auto tail = lock_chain_exclusive(base);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].mutex(), &base.rw_lock());
    EXPECT_TRUE(is_free(wrapper.rw_lock()));
}

TEST_F(Wrapped, ChainFollowsNestedWrappers) {
    tarn::RefineIndex outer(wrapper, 1, false);
    auto chain = lock_chain_shared(outer);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].mutex(), &outer.rw_lock());
    EXPECT_EQ(chain[1].mutex(), &wrapper.rw_lock());
    EXPECT_EQ(chain[2].mutex(), &base.rw_lock());
}

TEST_F(Wrapped, TwoSharedChainsCoexist) {
    auto mine = lock_chain_shared(wrapper);
    std::size_t other_size = 0;
    // Joining while `mine` is held only returns if the second shared chain can
    // be built alongside it.
    std::thread other([&] {
        auto chain = lock_chain_shared(wrapper);
        other_size = chain.size();
    });
    other.join();
    EXPECT_EQ(other_size, 2u);
}

TEST_F(Wrapped, ExclusiveChainWaitsForSharedChainsAndLocksWrapperFirst) {
    // Two readers of the base (each chain holds only the base's lock).
    auto first_reader = lock_chain_shared(base);
    std::atomic<bool> second_reader_holds{false}, release_second_reader{false};
    std::thread second_reader([&] {
        auto chain = lock_chain_shared(base);
        second_reader_holds = true;
        while (!release_second_reader) std::this_thread::yield();
    });
    while (!second_reader_holds) std::this_thread::yield();

    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        auto chain = lock_chain_exclusive(wrapper);
        writer_done = true;
    });
    // The writer takes the wrapper first, then has to wait for the base.
    wait_until_taken(wrapper.rw_lock());
    EXPECT_FALSE(writer_done);

    first_reader.clear();  // one reader left: still waiting
    EXPECT_FALSE(writer_done);

    release_second_reader = true;
    second_reader.join();
    writer.join();
    EXPECT_TRUE(writer_done);
    EXPECT_TRUE(is_free(wrapper.rw_lock()));
    EXPECT_TRUE(is_free(base.rw_lock()));
}

TEST_F(Wrapped, SharedChainHoldsWrapperWhileWaitingForBase) {
    base.rw_lock().lock();  // someone changes the base directly
    std::atomic<bool> reader_done{false};
    std::thread reader([&] {
        auto chain = lock_chain_shared(wrapper);
        reader_done = true;
    });
    wait_until_taken(wrapper.rw_lock());
    EXPECT_FALSE(reader_done);
    base.rw_lock().unlock();
    reader.join();
    EXPECT_TRUE(reader_done);
}

TEST_F(Wrapped, WrapperAndBaseUsersDoNotDeadlock) {
    // Writers through the wrapper and directly on the base, interleaved: with
    // one lock order everywhere, both loops always finish.
    constexpr int kRounds = 2000;
    std::thread through_wrapper([&] {
        for (int i = 0; i < kRounds; ++i) auto chain = lock_chain_exclusive(wrapper);
    });
    std::thread on_base([&] {
        for (int i = 0; i < kRounds; ++i) auto chain = lock_chain_exclusive(base);
    });
    through_wrapper.join();
    on_base.join();
    EXPECT_TRUE(is_free(wrapper.rw_lock()));
    EXPECT_TRUE(is_free(base.rw_lock()));
}

TEST(WrappedBaseGuard, RefusesChangesToAWrappedBaseOnly) {
    tarn::FlatIndex base(4, 0, false);
    EXPECT_NO_THROW(check_not_wrapped_base(base, "add"));
    {
        tarn::RefineIndex wrapper(base, 2, false);
        struct Case {
            const char* operation;
            const char* message;
        };
        for (const Case& c : {Case{"add", "cannot add on the base of a RefineIndex; add through the RefineIndex instead"},
                              Case{"remove",
                                   "cannot remove on the base of a RefineIndex; remove through the RefineIndex instead"}}) {
            try {
                check_not_wrapped_base(base, c.operation);
                ADD_FAILURE() << "no exception for " << c.operation;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        // The wrapper itself is not wrapped.
        EXPECT_NO_THROW(check_not_wrapped_base(wrapper, "add"));
    }
    // The wrapper is gone: the base may be changed again.
    EXPECT_NO_THROW(check_not_wrapped_base(base, "remove"));
}

TEST(LockChain, PlainIndexChainHoldsOneLock) {
    tarn::FlatIndex index(3, 0, false);
    auto chain = lock_chain_exclusive(index);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].mutex(), &index.rw_lock());
    EXPECT_FALSE(available_elsewhere(index.rw_lock(), true));
}

}  // namespace
