// The reader/writer lock every index carries for its owner (Index::rw_lock).
// The engine never takes it; the owner (the Python layer's lock chains)
// takes it shared for reads and exclusive for changes. Its own state is
// guarded by an internal mutex: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarn {

// Writer-preferring reader/writer lock. Any number of readers hold it
// together while no writer holds or waits for it; once a writer waits, new
// readers queue behind it, so a stream of overlapping readers can delay a
// writer only until the readers already inside have left. Writers take turns
// among themselves; readers blocked by a writer all enter when the last
// waiting writer is done. Not recursive: a thread holding it (shared or
// exclusive) must not lock it again. Meets the standard Lockable and
// SharedLockable requirements (std::unique_lock, std::shared_lock).
class IndexLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // Threads currently blocked in lock() / lock_shared(): a snapshot for
    // tests that must know a thread is waiting before they go on.
    std::size_t waiting_writers() const;
    std::size_t waiting_readers() const;

private:
    mutable std::mutex state_;
    std::condition_variable writer_turn_;
    std::condition_variable readers_turn_;
    std::size_t readers_ = 0;          // holding it shared
    std::size_t waiting_writers_ = 0;  // blocked in lock()
    std::size_t waiting_readers_ = 0;  // blocked in lock_shared()
    bool writer_ = false;              // held exclusively
};

}  // namespace tarn
