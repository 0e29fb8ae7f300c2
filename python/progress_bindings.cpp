// Python context manager `progress` and the observer that long calls run
// under (see with_progress in common.h): Ctrl-C on the main thread, and a
// progress bar while a progress() context is active on the calling thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nanobind/stl/string.h>

#include "common.h"

namespace vorn {

namespace {

using namespace nb::literals;
using Clock = std::chrono::steady_clock;

// progress() contexts entered and not yet left on this thread (Python threads
// are operating-system threads, so this is per Python thread).
thread_local int t_progress_depth = 0;

// Test seam (vorn._set_step_hook): a callable run at every step where a long
// call checks for Ctrl-C, on any thread, or null. A strong reference, read
// and written with the interpreter lock held; never released at exit (the
// interpreter may be gone by then).
PyObject* g_step_hook = nullptr;

// Between two takes of the interpreter lock inside a stage: Ctrl-C stops a
// call within about this much plus one step.
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
// Between two plain lines on stderr (besides each stage's last one).
constexpr auto kLineInterval = std::chrono::seconds(1);

class CallObserver final : public tarn::ProgressObserver {
public:
    // Interpreter lock held. `bar`: draw progress; `signals`: this is the
    // main thread, where signal handlers run.
    CallObserver(bool bar, bool signals) : bar_(bar), signals_(signals) {
        if (!bar_) return;
        try {
            tqdm_ = nb::module_::import_("tqdm").attr("tqdm");
        } catch (const nb::python_error& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            // No tqdm: plain lines on stderr.
        }
    }

    // Interpreter lock held.
    ~CallObserver() override {
        try {
            close_bar();
        } catch (const nb::python_error&) {
            // A failing bar must not hide the call's own result or error.
        }
    }

    // Calling thread, interpreter lock not held.
    void step(const tarn::ProgressStep& s) override {
        const Clock::time_point now = Clock::now();
        const bool new_stage = s.stage != stage_ || s.total != total_ || s.done < done_;
        const bool finished = s.done == s.total && (new_stage || s.done != done_);
        if (new_stage) {
            stage_ = std::string(s.stage);
            unit_ = std::string(s.unit);
            total_ = s.total;
        }
        done_ = s.done;
        if (!new_stage && !finished && now - last_check_ < kCheckInterval) return;
        last_check_ = now;

        nb::gil_scoped_acquire gil;
        if (g_step_hook != nullptr) {
            nb::object hook = nb::borrow(g_step_hook);  // alive even if the hook replaces itself
            python_step([&] { hook(stage_, done_, total_); });
        }
        check_signals();
        if (!bar_) return;
        python_step([&] { draw(new_stage, finished, now); });
        // A handler may have been made pending while the bar was drawn.
        check_signals();
    }

    // Calling thread, interpreter lock not held: the last chance to stop a
    // call that changes an index, whenever it comes (no throttle). The bar is
    // closed here rather than after the call: once the change is made, no
    // Python code may run before the call returns, since a signal handler run
    // there would raise KeyboardInterrupt from a call that did its work.
    void before_commit() override {
        nb::gil_scoped_acquire gil;
        stage_.clear();  // shown no more: a later report would open a new stage
        python_step([&] { close_bar(); });
        check_signals();
    }

private:
    // Runs Python code (interpreter lock held) at a step of the engine: a
    // Python error it raises is kept set on this thread and stops the call.
    template <class Fn>
    static void python_step(Fn&& fn) {
        try {
            fn();
        } catch (nb::python_error& e) {
            e.restore();
            throw PythonErrorPending{};
        }
    }

    void check_signals() {
        if (signals_ && PyErr_CheckSignals() != 0) throw PythonErrorPending{};
    }

    // Interpreter lock held; shows done_ of the current stage.
    void draw(bool new_stage, bool finished, Clock::time_point now) {
        if (new_stage) {
            close_bar();
            shown_ = 0;
            if (tqdm_.is_valid())
                bar_object_ = tqdm_("total"_a = total_, "desc"_a = "vorn " + stage_, "unit"_a = " " + unit_);
        }
        if (bar_object_.is_valid()) {
            if (done_ > shown_) bar_object_.attr("update")(done_ - shown_);
            shown_ = done_;
            return;
        }
        // Every stage's start and end, and at most a line a second between.
        if (!new_stage && !finished && now - last_line_ < kLineInterval) return;
        last_line_ = now;
        const std::string line = "vorn " + stage_ + ": " + std::to_string(done_) + "/" + std::to_string(total_) +
                                 " " + unit_ + "\n";
        nb::object err = nb::module_::import_("sys").attr("stderr");
        if (!err.is_none()) {
            err.attr("write")(line);
            err.attr("flush")();
        }
    }

    void close_bar() {
        if (!bar_object_.is_valid()) return;
        nb::object bar = std::move(bar_object_);
        bar.attr("close")();
    }

    const bool bar_;
    const bool signals_;
    nb::object tqdm_;        // tqdm.tqdm, or invalid for plain lines
    nb::object bar_object_;  // the current stage's tqdm bar
    // The current stage, touched only on the calling thread.
    std::string stage_;
    std::string unit_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t shown_ = 0;  // what the tqdm bar shows
    Clock::time_point last_check_{};
    Clock::time_point last_line_{};
};

bool on_main_thread() {
    nb::object main = nb::module_::import_("threading").attr("main_thread")();
    return nb::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
}

struct ProgressContext {};

}  // namespace

std::unique_ptr<tarn::ProgressObserver> make_call_observer() {
    const bool bar = t_progress_depth > 0;
    const bool signals = on_main_thread();
    if (!bar && !signals && g_step_hook == nullptr) return nullptr;
    return std::make_unique<CallObserver>(bar, signals);
}

void register_progress_bindings(nb::module_& m) {
    m.def(
        "_set_step_hook",
        [](nb::handle hook) {
            PyObject* old = g_step_hook;
            g_step_hook = hook.is_none() ? nullptr : hook.inc_ref().ptr();
            Py_XDECREF(old);
        },
        "hook"_a.none(),
        "Test seam: hook(stage, done, total) runs, interpreter lock held, at every step where a long call "
        "(train, add, compact, batch_query, tune) checks for Ctrl-C, on every thread; an exception it raises stops "
        "the call like Ctrl-C. None removes it");
    nb::class_<ProgressContext>(m, "progress",
                                "Context manager: while it is active, long train, add and batch_query calls made by "
                                "this thread show their progress (a tqdm bar when tqdm is installed, else a line per "
                                "step on stderr). Other threads are not affected.")
        .def(nb::init<>(), "A context that does nothing until entered with `with`")
        .def(
            "__enter__",
            [](ProgressContext& self) -> ProgressContext& {
                ++t_progress_depth;
                return self;
            },
            nb::rv_policy::reference, "Show progress on this thread until the matching __exit__")
        .def(
            "__exit__",
            [](ProgressContext&, nb::handle, nb::handle, nb::handle) {
                if (t_progress_depth > 0) --t_progress_depth;
                return false;
            },
            "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none(),
            "Stop showing progress (exceptions propagate)");
}

}  // namespace vorn
