#include "core/index_lock.h"

#include <mutex>

namespace tarn {

// ---- IndexLock ----------------------------------------------------------------

void IndexLock::lock() {
    std::unique_lock<std::mutex> guard(state_);
    ++waiting_writers_;
    writer_turn_.wait(guard, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
}

bool IndexLock::try_lock() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
}

void IndexLock::unlock() {
    std::lock_guard<std::mutex> guard(state_);
    writer_ = false;
    // Another writer goes next if one waits; otherwise every waiting reader.
    // Notified under the mutex, so the lock may be destroyed as soon as the
    // woken thread has released it.
    if (waiting_writers_ != 0)
        writer_turn_.notify_one();
    else
        readers_turn_.notify_all();
}

void IndexLock::lock_shared() {
    std::unique_lock<std::mutex> guard(state_);
    ++waiting_readers_;
    readers_turn_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
    --waiting_readers_;
    ++readers_;
}

bool IndexLock::try_lock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
}

void IndexLock::unlock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    // Readers never wait while no writer does, so only a writer needs waking.
    if (--readers_ == 0 && waiting_writers_ != 0) writer_turn_.notify_one();
}

std::size_t IndexLock::waiting_writers() const {
    std::lock_guard<std::mutex> guard(state_);
    return waiting_writers_;
}

std::size_t IndexLock::waiting_readers() const {
    std::lock_guard<std::mutex> guard(state_);
    return waiting_readers_;
}

}  // namespace tarn
