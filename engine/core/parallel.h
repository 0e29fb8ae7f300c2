// Process-wide worker-thread count, the one parallel loop of the engine, and
// the progress reports of long calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarn {

// ---- progress of long calls ---------------------------------------------------
//
// A long engine call (training, a batch add, a batch query) reports its step
// boundaries to an observer that the caller installs on its own thread for the
// duration of the call (ProgressScope). Only that thread ever invokes the
// observer; worker threads merely count their work. The observer may throw to
// stop the work: the call then fails with that exception (worker threads stop
// at their next step boundary and rethrow it), and every call that changes an
// index leaves it as it was when it fails.
//
// A call that changes an index asks the observer once more right before the
// change takes effect (ProgressObserver::before_commit, through
// detail::check_before_commit), after all its steps: a stop there still
// undoes everything. Past that point the call only makes its change final
// and returns; it reports nothing more and cannot fail, so a caller that
// sees the call fail knows that it changed nothing.

// One report: `done` of `total` units (`unit`, e.g. "rows") of `stage` are
// finished. A stage starts with done = 0 and, unless it was stopped, ends with
// done = total; a report may repeat the previous count (a check while the
// calling thread waits for workers).
struct ProgressStep {
    std::string_view stage;
    std::string_view unit;
    std::uint64_t done;
    std::uint64_t total;
};

class ProgressObserver {
public:
    virtual ~ProgressObserver() = default;
    virtual void step(const ProgressStep& step) = 0;
    // The last step boundary of a call that changes an index: once, after
    // every step() of the change, right before it takes effect. Throwing
    // stops the call, which then changes nothing; after it returns, nothing
    // else is reported. Default: nothing.
    virtual void before_commit() {}
};

namespace detail {
class Progress;
bool progress_watched();
void check_before_commit();
}  // namespace detail

// Installs an observer (null: none) on the calling thread until destroyed;
// scopes nest. Not copyable or movable.
class ProgressScope {
public:
    explicit ProgressScope(ProgressObserver* observer);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    friend class detail::Progress;
    friend void poll_progress();
    friend bool detail::progress_watched();
    friend void detail::check_before_commit();

    ProgressObserver* observer_;
    ProgressScope* outer_;
    detail::Progress* current_ = nullptr;  // newest live stage on this thread
    std::exception_ptr stop_;              // what the observer threw; set before stopped_
    std::atomic<bool> stopped_{false};
};

// Reports the calling thread's current stage again (its count unchanged), so
// a thread that waits for workers still lets its observer stop the call. No-op
// without an observer.
void poll_progress();

namespace detail {

// One stage of a long call, created on the calling thread (elsewhere, or with
// no observer installed, it reports nothing). advance() and check() may run on
// any thread of the call; the observer runs only on the creating thread. Both
// throw what the observer threw once it has stopped the call.
class Progress {
public:
    // stage and unit must outlive the object (string literals).
    Progress(std::string_view stage, std::string_view unit, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `units` more are done.
    void advance(std::uint64_t units);
    // A step boundary that finishes nothing: lets the observer stop the call
    // inside a long unit.
    void check() { advance(0); }

private:
    friend void tarn::poll_progress();
    void notify(std::uint64_t done);

    ProgressScope* scope_;  // null: nobody watches
    Progress* outer_ = nullptr;
    std::thread::id owner_;
    std::string_view stage_;
    std::string_view unit_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> done_{0};
};

// True when the calling thread has an observer installed.
bool progress_watched();

// The final step boundary of a call that changes an index (see
// ProgressObserver::before_commit), on the calling thread: the last thing
// before the change takes effect. Throws what the observer throws (or threw
// before); the caller undoes its change then. No-op without an observer.
// A call that delegates its change to another index's do_ operation (a
// RefineIndex to its base) leaves this check to that operation and makes
// its own part final, without failing, once that operation has returned.
void check_before_commit();

}  // namespace detail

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

    // Workers that have returned, so a watched caller can wait with a timeout.
    std::size_t finished = 0;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    auto pool_worker = [&]() {
        worker();
        std::lock_guard<std::mutex> lock(done_mutex);
        ++finished;
        done_cv.notify_all();
    };

    std::vector<std::thread> pool;
    try {
        pool.reserve(threads - 1);
        for (std::size_t t = 0; t + 1 < threads; ++t) {
            run_thread_start_hook();
            pool.emplace_back(pool_worker);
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
    if (progress_watched()) {
        // The workers may still be busy with long items: keep reporting, so
        // the observer can stop the call while this thread waits for them.
        std::unique_lock<std::mutex> lock(done_mutex);
        while (!done_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished == pool.size(); })) {
            lock.unlock();
            try {
                poll_progress();
            } catch (...) {
                record(std::current_exception());
                break;
            }
            lock.lock();
        }
    }
    for (auto& th : pool)
        if (th.joinable()) th.join();
    if (first_error) std::rethrow_exception(first_error);
    // The last items may have finished on workers, which never report: show
    // the count reached.
    if (progress_watched()) poll_progress();
}

}  // namespace detail
}  // namespace tarn
