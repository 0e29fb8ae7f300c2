#include "parallel.h"

namespace tarn {
namespace {
std::atomic<std::size_t> g_num_threads{0};
std::function<void()> g_thread_start_hook;
}  // namespace

void set_num_threads(std::size_t n) { g_num_threads.store(n, std::memory_order_relaxed); }

std::size_t num_threads() {
    const std::size_t setting = g_num_threads.load(std::memory_order_relaxed);
    if (setting != 0) return setting;
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? h : 1;
}

namespace detail {
void set_thread_start_hook(std::function<void()> hook) { g_thread_start_hook = std::move(hook); }
void run_thread_start_hook() {
    if (g_thread_start_hook) g_thread_start_hook();
}
}  // namespace detail
}  // namespace tarn
