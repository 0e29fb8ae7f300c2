/*
 * Keeps the process-wide thread count, the test hook and each thread's progress state. A
 * ProgressScope pushes itself onto a thread-local chain, and a stage created under a watched scope
 * pushes itself onto the scope's current_. Workers only add to a stage's atomic count, and the
 * creating thread alone calls the observer. An observer's exception is kept in the scope and
 * flagged, so later reports, advances and check_before_commit rethrow it. Scopes and stages must
 * end in reverse order, since each destructor restores the pointer it replaced.
 */
#include "core/parallel.h"

#include <memory>

namespace tarn {
namespace {
// Zero means no setting: num_threads() then falls back to the hardware count.
std::atomic<std::size_t> g_num_threads{0};
// The hook is replaced as a whole under the mutex and copied out under it, so
// a loop never reads a std::function while another thread assigns it. The
// flag spares loops the mutex while no hook is set.
std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void()>> g_thread_start_hook;
std::atomic<bool> g_hook_set{false};
// The innermost scope installed on this thread.
thread_local ProgressScope* t_scope = nullptr;
}  // namespace

ProgressScope::ProgressScope(ProgressObserver* observer) : observer_(observer), outer_(t_scope) { t_scope = this; }

ProgressScope::~ProgressScope() { t_scope = outer_; }

void poll_progress() {
    ProgressScope* scope = t_scope;
    if (scope == nullptr || scope->observer_ == nullptr || scope->current_ == nullptr) return;
    detail::Progress* stage = scope->current_;
    stage->notify(stage->done_.load(std::memory_order_relaxed));
}

void set_num_threads(std::size_t n) { g_num_threads.store(n, std::memory_order_relaxed); }

std::size_t num_threads() {
    const std::size_t setting = g_num_threads.load(std::memory_order_relaxed);
    if (setting != 0) return setting;
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? h : 1;
}

namespace detail {
void set_thread_start_hook(std::function<void()> hook) {
    std::shared_ptr<const std::function<void()>> next;
    // An empty function leaves next null, which clears the hook. The shared_ptr keeps a hook that
    // a loop has already copied alive after it is replaced.
    if (hook) next = std::make_shared<const std::function<void()>>(std::move(hook));
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook_set.store(next != nullptr, std::memory_order_release);
    g_thread_start_hook = std::move(next);
}

Progress::Progress(std::string_view stage, std::string_view unit, std::uint64_t total)
    : scope_(t_scope != nullptr && t_scope->observer_ != nullptr ? t_scope : nullptr),
      owner_(std::this_thread::get_id()),
      stage_(stage),
      unit_(unit),
      total_(total) {
    if (scope_ == nullptr) return;
    outer_ = scope_->current_;
    scope_->current_ = this;
    // notify(0) reports the stage's start. If it throws, the constructor fails and the destructor
    // never runs, so the stage is unlinked here.
    try {
        notify(0);
    } catch (...) {
        scope_->current_ = outer_;
        throw;
    }
}

Progress::~Progress() {
    if (scope_ != nullptr) scope_->current_ = outer_;
}

void Progress::advance(std::uint64_t units) {
    if (scope_ == nullptr) return;
    const std::uint64_t done = done_.fetch_add(units, std::memory_order_relaxed) + units;
    // Only the creating thread reports: advances of 30 and 30 on a total of 100 report 30, then
    // 60. Other threads only rethrow once the scope is stopped. The acquire pairs with the release
    // store made after stop_ is written.
    if (std::this_thread::get_id() == owner_) {
        notify(done);
    } else if (scope_->stopped_.load(std::memory_order_acquire)) {
        std::rethrow_exception(scope_->stop_);
    }
}

void Progress::notify(std::uint64_t done) {
    // A relaxed load suffices because stop_ is only ever written on the scope's own thread, which
    // is this one.
    if (scope_->stopped_.load(std::memory_order_relaxed)) std::rethrow_exception(scope_->stop_);
    try {
        scope_->observer_->step(ProgressStep{stage_, unit_, std::min(done, total_), total_});
    } catch (...) {
        scope_->stop_ = std::current_exception();
        scope_->stopped_.store(true, std::memory_order_release);
        throw;
    }
}

bool progress_watched() { return t_scope != nullptr && t_scope->observer_ != nullptr; }

void check_before_commit() {
    ProgressScope* scope = t_scope;
    if (scope == nullptr || scope->observer_ == nullptr) return;
    if (scope->stopped_.load(std::memory_order_acquire)) std::rethrow_exception(scope->stop_);
    try {
        scope->observer_->before_commit();
    } catch (...) {
        scope->stop_ = std::current_exception();
        scope->stopped_.store(true, std::memory_order_release);
        throw;
    }
}

void run_thread_start_hook() {
    if (!g_hook_set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        // The hook is called outside the mutex, so it cannot hold up set_thread_start_hook.
        hook = g_thread_start_hook;
    }
    if (hook) (*hook)();
}
}  // namespace detail
}  // namespace tarn
