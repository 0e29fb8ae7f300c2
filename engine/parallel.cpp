#include "parallel.h"

#include <memory>

namespace tarn {
namespace {
std::atomic<std::size_t> g_num_threads{0};
// The hook is replaced as a whole under the mutex and copied out under it, so
// a loop never reads a std::function while another thread assigns it. The
// flag spares loops the mutex while no hook is set.
std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void()>> g_thread_start_hook;
std::atomic<bool> g_hook_set{false};
}  // namespace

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
    if (hook) next = std::make_shared<const std::function<void()>>(std::move(hook));
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook_set.store(next != nullptr, std::memory_order_release);
    g_thread_start_hook = std::move(next);
}

void run_thread_start_hook() {
    if (!g_hook_set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_thread_start_hook;
    }
    if (hook) (*hook)();
}
}  // namespace detail
}  // namespace tarn
