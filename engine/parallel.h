// Process-wide worker-thread count and the one parallel loop of the engine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarn {

// Stores the setting; 0 means one thread per hardware thread. Affects loops
// that start after the call.
void set_num_threads(std::size_t n);

// The resolved count: the setting if non-zero, else the hardware thread
// count (1 where the platform reports 0).
std::size_t num_threads();

namespace detail {

// Most threads one loop ever runs on, whatever the setting: a setting far
// beyond what the system can start must not make every loop fail.
constexpr std::size_t kMaxWorkers = 256;

// num_threads() capped at kMaxWorkers: the threads a loop of many items uses.
inline std::size_t worker_limit() { return std::min(num_threads(), kMaxWorkers); }

// Test seam: when set, called on the calling thread right before each worker
// thread is constructed. It may throw (for example std::system_error) to
// simulate a failed thread start. Setting or clearing it is safe while loops
// run on other threads (a loop runs the hook it read, or none). Not for
// production use.
void set_thread_start_hook(std::function<void()> hook);
void run_thread_start_hook();

// Calls fn(i) exactly once for every i in [0, n) unless a call throws, on the
// calling thread plus up to min(worker_limit(), n) - 1 fresh threads, one
// index per claim. Returns once every started call has finished; rethrows the first
// exception after all workers are joined. Indices not yet claimed when an
// error is recorded are never run.
template <class Fn>
void parallel_for(std::size_t n, Fn&& fn) {
    const std::size_t threads = std::min<std::size_t>(worker_limit(), n);
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }

    std::atomic<std::uint64_t> next{0};
    std::exception_ptr first_error;
    std::mutex error_mutex;

    auto record = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::move(e);
    };
    auto worker = [&]() {
        try {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(error_mutex);
                    if (first_error) return;
                }
                const std::uint64_t i = next.fetch_add(1);
                if (i >= n) return;
                fn(static_cast<std::size_t>(i));
            }
        } catch (...) {
            record(std::current_exception());
        }
    };

    std::vector<std::thread> pool;
    try {
        pool.reserve(threads - 1);
        for (std::size_t t = 0; t + 1 < threads; ++t) {
            run_thread_start_hook();
            pool.emplace_back(worker);
        }
    } catch (...) {
        // A worker could not be started: make the running ones stop at their
        // next check, wait for them, then report the start failure.
        record(std::current_exception());
        for (auto& th : pool)
            if (th.joinable()) th.join();
        std::rethrow_exception(first_error);
    }

    worker();
    for (auto& th : pool)
        if (th.joinable()) th.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace detail
}  // namespace tarn
