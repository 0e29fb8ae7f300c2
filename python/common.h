// Conventions shared by every binding of the vorn module: argument array types,
// id conversion, result arrays, and the release-the-interpreter-lock-then-lock-
// the-index call helpers.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index.h"
#include "ids.h"
#include "lock_chain.h"
#include "memory_limit.h"
#include "core/parallel.h"

namespace vorn {

namespace nb = nanobind;

// An input array, read and never written: an ndarray of const elements, so
// read-only arrays (memory maps, np.frombuffer, np.broadcast_to views) are
// taken like any other. Its caster (below) renders the signature of the
// writable ndarray<T, Extra...>, without a read-only mark: the mark would
// describe the binding's promise, not a requirement on the caller's array.
template <class T, class... Extra>
struct InputArray : nb::ndarray<const T, Extra...> {
    using nb::ndarray<const T, Extra...>::ndarray;
};

// Input arrays. The engine sees them as spans of const elements. Arrays of
// another dtype or memory order (read-only or not) are converted by nanobind
// into a temporary C-contiguous copy that lives until the call returns.
using FloatMatrix = InputArray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatVector = InputArray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeVector = InputArray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Result arrays handed to NumPy.
template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

// Moves a result vector into a heap object owned by a capsule and exposes its
// buffer as a NumPy array without copying; the buffer lives as long as the
// array or any view of it.
template <class T>
NumpyArray<T> to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    auto holder = std::make_unique<std::vector<T>>(std::move(values));
    T* data = holder->data();
    nb::capsule owner(holder.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    holder.release();  // the capsule owns it now
    return NumpyArray<T>(data, shape, owner);
}

// One query's neighbours, nearest first, as (ids, distances) arrays of
// their own length (at most k).
inline std::pair<NumpyArray<std::int64_t>, NumpyArray<float>> neighbors_to_numpy(
    const std::vector<tarn::Neighbor>& found) {
    const std::size_t count = found.size();
    std::vector<std::int64_t> ids(count);
    std::vector<float> distances(count);
    for (std::size_t i = 0; i < count; ++i) {
        ids[i] = found[i].id;
        distances[i] = found[i].distance;
    }
    return {to_numpy(std::move(ids), {count}), to_numpy(std::move(distances), {count})};
}

// The (n, k) result arrays of the batch query methods, padded with -1 / +inf.
// Allocated before the engine runs, so a result that cannot exist (n * k
// overflowing, or more memory than the machine can still give) fails at once
// with MemoryError instead of after a full search. With overcommit, asking for
// more would not fail but get the process killed while the padding is
// written. Each entry costs its id and distance here plus, at worst, one
// Neighbor in the engine's per-query lists. Results under 64 MiB skip reading
// the memory figure (a few file reads). Interpreter lock held.
class PaddedResults {
public:
    PaddedResults(std::size_t n, std::size_t k) : n_(n), k_(k) {
        constexpr std::size_t kEntryBytes = sizeof(std::int64_t) + sizeof(float) + sizeof(tarn::Neighbor);
        constexpr std::size_t kAlwaysFits = std::size_t{64} << 20;
        std::size_t total = 0, bytes = 0;
        if (__builtin_mul_overflow(n, k, &total) || __builtin_mul_overflow(total, kEntryBytes, &bytes) ||
            (bytes > kAlwaysFits && bytes > available_memory_bytes()))
            raise_too_large();
        try {
            ids_.assign(total, -1);
            distances_.assign(total, std::numeric_limits<float>::infinity());
        } catch (const std::bad_alloc&) {
            raise_too_large();
        } catch (const std::length_error&) {
            raise_too_large();
        }
    }

    // Copies engine rows of at most k neighbours each; shorter rows keep
    // their padding.
    void fill(const std::vector<std::vector<tarn::Neighbor>>& found) {
        for (std::size_t r = 0; r < n_ && r < found.size(); ++r) {
            const std::size_t count = std::min(found[r].size(), k_);
            for (std::size_t i = 0; i < count; ++i) {
                ids_[r * k_ + i] = found[r][i].id;
                distances_[r * k_ + i] = found[r][i].distance;
            }
        }
    }

    std::pair<NumpyArray<std::int64_t>, NumpyArray<float>> to_numpy() && {
        return {vorn::to_numpy(std::move(ids_), {n_, k_}), vorn::to_numpy(std::move(distances_), {n_, k_})};
    }

private:
    // Set as a Python error directly so that the message can name the sizes.
    [[noreturn]] void raise_too_large() const {
        const std::string message = "batch_query result of " + std::to_string(n_) + " x " + std::to_string(k_) +
                                    " entries is too large to allocate";
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw nb::python_error();
    }

    std::size_t n_, k_;
    std::vector<std::int64_t> ids_;
    std::vector<float> distances_;
};

// The call helpers. Each releases the interpreter lock, builds the index's lock
// chain, runs fn, then drops the chain and re-acquires the interpreter lock.
// The release guard is declared before the chain, so on every path (return or
// exception) the chain is destroyed first and the interpreter lock is taken
// back last; no thread ever waits for an index lock while it holds the
// interpreter lock (the progress observer below takes the interpreter lock
// while its call holds index locks, which that rule keeps free of deadlock).
// fn must not touch Python objects.

template <class Fn>
decltype(auto) call_shared(tarn::Index& index, Fn&& fn) {
    nb::gil_scoped_release release;
    SharedChain chain = lock_chain_shared(index);
    return std::forward<Fn>(fn)();
}

template <class Fn>
decltype(auto) call_exclusive(tarn::Index& index, Fn&& fn) {
    nb::gil_scoped_release release;
    ExclusiveChain chain = lock_chain_exclusive(index);
    return std::forward<Fn>(fn)();
}

// Exclusive, plus the wrapped-base guard for the bindings that add or remove
// vectors (operation is their Python method name).
template <class Fn>
decltype(auto) call_exclusive_guarded(tarn::Index& index, std::string_view operation, Fn&& fn) {
    nb::gil_scoped_release release;
    ExclusiveChain chain = lock_chain_exclusive(index);
    check_not_wrapped_base(index, operation);
    return std::forward<Fn>(fn)();
}

// Long calls (train, add, batch_query) run under a progress observer
// (progress_bindings.cpp) when there is something to watch for: a
// vorn.progress() context on this thread (a bar to draw), or the main thread
// (Ctrl-C). At the engine's step boundaries the observer takes the
// interpreter lock, runs pending signal handlers and draws the bar; it does so
// while the call holds its index locks, which cannot deadlock because no
// thread ever waits for an index lock while holding the interpreter lock.
// A Python error there (KeyboardInterrupt from the handler, or one from the
// bar) stays set on this thread while the observer throws PythonErrorPending
// through the engine, which stops and undoes the call; with_progress raises it
// again once the interpreter lock is back.
struct PythonErrorPending {};

// Interpreter lock held. Null when nothing watches this call.
std::unique_ptr<tarn::ProgressObserver> make_call_observer();

// Runs fn (which releases the interpreter lock through a call helper) with the
// observer of this call installed on this thread.
template <class Fn>
decltype(auto) with_progress(Fn&& fn) {
    const std::unique_ptr<tarn::ProgressObserver> observer = make_call_observer();
    const tarn::ProgressScope scope(observer.get());
    try {
        return std::forward<Fn>(fn)();
    } catch (const PythonErrorPending&) {
        throw nb::python_error();
    }
}

// Registration, in module order (module.cpp calls them).
void register_index_bindings(nb::module_& m);    // Index, FlatIndex
void register_ivf_bindings(nb::module_& m);      // PQDistance, IVFIndex
void register_refine_bindings(nb::module_& m);   // RefineIndex
void register_options_bindings(nb::module_& m);  // IndexType, IndexOptions
void register_pq_bindings(nb::module_& m);       // PQCodebook
void register_progress_bindings(nb::module_& m);  // progress
void register_filter_bindings(nb::module_& m);    // FilteredView
void register_copy_bindings(nb::module_& m);      // _unpickle_index, _restore_settings
// Index.filtered (filter_bindings.cpp) and Index.__reduce__ (copy_bindings.cpp),
// defined with the other Index methods.
void add_filtered_method(nb::class_<tarn::Index>& cls);
void add_reduce_method(nb::class_<tarn::Index>& cls);

}  // namespace vorn

namespace nanobind::detail {

// Converts like nanobind's own caster of ndarray<const T, Extra...> (which
// accepts read-only arrays); named like ndarray<T, Extra...>.
template <class T, class... Extra>
struct type_caster<vorn::InputArray<T, Extra...>> {
    using Value = vorn::InputArray<T, Extra...>;
    static constexpr auto Name = type_caster<ndarray<T, Extra...>>::Name;
    template <typename T_>
    using Cast = movable_cast_t<T_>;
    template <typename T_>
    static constexpr bool can_cast() {
        return true;
    }
    explicit operator Value*() { return &value; }
    explicit operator Value&() { return value; }
    explicit operator Value&&() { return std::move(value); }
    Value value;

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        type_caster<ndarray<const T, Extra...>> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        static_cast<ndarray<const T, Extra...>&>(value) = std::move(inner.value);
        return true;
    }
};

}  // namespace nanobind::detail
