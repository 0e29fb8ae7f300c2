// What every binding of the vorn module shares: the argument array types, the
// result arrays and the one sequence behind every query method, the call
// helpers that release the interpreter lock and lock the index, the progress
// observer hook, the locked-property helper, and the registration functions
// module.cpp calls. Id and filter arguments are in ids.h, metric arguments in
// metric.h (both included here).
//
// Invariants: a binding checks all of its arguments before the engine runs,
// so bad input raises and changes nothing; query results are allocated before
// the search (a result that cannot exist raises MemoryError at once); the
// engine works on spans of the caller's arrays, never on Python objects.
//
// Threading and the interpreter lock (GIL): a binding is entered with the GIL
// held, parses its arguments and builds its results with it, and releases it
// for the engine through a call helper, which then takes the index's lock
// chain (lock_chain.h): shared for queries and reads, so any number of
// threads may query one index at once; exclusive for changes, which run
// alone. No thread ever waits for an index lock while holding the GIL; the
// GIL is taken back only after the chain is dropped. The one code that takes
// the GIL while index locks are held is the progress observer, which that
// rule keeps free of deadlock. Lambdas given to a call helper must not touch
// Python objects.
//
// Ownership: input arrays stay the caller's (nanobind makes a temporary
// converted copy only where dtype or order differ, alive until the call
// returns); result vectors are moved into capsules that the returned NumPy
// arrays own. A Python object holds its engine index (nanobind instance);
// wrappers and views hold the Python objects they refer to.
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
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index.h"
#include "ids.h"
#include "lock_chain.h"
#include "memory_limit.h"
#include "metric.h"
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

// (ids, distances) of a query method.
using Answers = std::pair<NumpyArray<std::int64_t>, NumpyArray<float>>;

// Moves a result vector into a heap object owned by a capsule and exposes its
// buffer as a NumPy array of T without copying (Stored has T's size and
// layout, e.g. one byte 0 or 1 per bool); the buffer lives as long as the
// array or any view of it.
template <class T, class Stored>
NumpyArray<T> to_numpy_as(std::vector<Stored>&& values, std::initializer_list<std::size_t> shape) {
    static_assert(sizeof(T) == sizeof(Stored) && alignof(T) == alignof(Stored));
    auto holder = std::make_unique<std::vector<Stored>>(std::move(values));
    T* data = reinterpret_cast<T*>(holder->data());
    nb::capsule owner(holder.get(), [](void* p) noexcept { delete static_cast<std::vector<Stored>*>(p); });
    holder.release();  // the capsule owns it now
    return NumpyArray<T>(data, shape, owner);
}

template <class T>
NumpyArray<T> to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    return to_numpy_as<T>(std::move(values), shape);
}

// A distance as the methods return it: a NaN becomes the one quiet NaN
// (positive, no payload). Which of two NaN operands an addition or product
// passes on is the compiler's choice of operand order, so without this the
// sign of a NaN distance could differ between a batch and a single query.
inline float returned_distance(float d) { return d == d ? d : std::numeric_limits<float>::quiet_NaN(); }

// One query's neighbours, nearest first, as (ids, distances) arrays of
// their own length (at most k).
inline Answers neighbors_to_numpy(const std::vector<tarn::Neighbor>& found) {
    const std::size_t count = found.size();
    std::vector<std::int64_t> ids(count);
    std::vector<float> distances(count);
    for (std::size_t i = 0; i < count; ++i) {
        ids[i] = found[i].id;
        distances[i] = returned_distance(found[i].distance);
    }
    return {to_numpy(std::move(ids), {count}), to_numpy(std::move(distances), {count})};
}

// The (n, k) result arrays of the batch query methods, padded with -1 / +inf.
// Allocated before the engine runs, so a result that cannot exist (n * k
// overflowing, or more memory than the machine can still give) fails at once
// with MemoryError instead of after a full search. With overcommit, asking for
// more would not fail but get the process killed while the padding is
// written. Each entry costs its id and distance here plus, at worst, one
// Neighbor in the engine's per-query lists (may_allocate: memory_limit.h).
// Interpreter lock held.
class PaddedResults {
public:
    PaddedResults(std::size_t n, std::size_t k) : n_(n), k_(k) {
        constexpr std::size_t kEntryBytes = sizeof(std::int64_t) + sizeof(float) + sizeof(tarn::Neighbor);
        std::size_t total = 0, bytes = 0;
        if (__builtin_mul_overflow(n, k, &total) || __builtin_mul_overflow(total, kEntryBytes, &bytes) ||
            !may_allocate(bytes))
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
                distances_[r * k_ + i] = returned_distance(found[r][i].distance);
            }
        }
    }

    Answers to_numpy() && {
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

// Only releases the interpreter lock, for work on an index no other thread
// can reach yet (one being loaded).
template <class Fn>
decltype(auto) call_released(Fn&& fn) {
    nb::gil_scoped_release release;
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

// ---- query methods --------------------------------------------------------
// Every query method of an index or a view runs the same sequence: the
// query's width is checked against the index, then the method's own checks
// (check_rows(n): a per-row filter's row count, a candidate array's rows),
// then the (n, k) result is allocated, and only then does the search run,
// under the index's shared lock chain with the interpreter lock released.

// The message of every query method for a query of the wrong width.
inline void check_query_width(const tarn::Index& index, std::size_t width) {
    if (width != index.dim()) throw std::invalid_argument("query dimension does not match index dimension");
}

// No check beyond the query's width.
struct AnyRows {
    void operator()(std::size_t) const {}
};

// Whether a batch query runs under this call's observer (with_progress:
// Ctrl-C on the main thread, progress bars): batch_query does; the two halves
// of a RefineIndex's query (batch_query_base, batch_rerank) do not.
enum class Observed { yes, no };

// One (dim,) query: search(q) returns its neighbours, at most k, nearest
// first; the answers are arrays of their own length.
template <class Search, class RowCheck = AnyRows>
Answers query_answers(tarn::Index& index, const FloatVector& query, Search&& search, RowCheck&& check_rows = {}) {
    check_query_width(index, query.shape(0));
    check_rows(std::size_t{1});
    const std::span<const float> q(query.data(), query.shape(0));
    const std::vector<tarn::Neighbor> found = call_shared(index, [&] { return search(q); });
    return neighbors_to_numpy(found);
}

// An (n, dim) batch: search(rows, n) returns up to k neighbours per row; the
// answers are (n, k) arrays padded with -1 / inf (PaddedResults).
template <class Search, class RowCheck = AnyRows>
Answers batch_answers(tarn::Index& index, const FloatMatrix& query, std::size_t k, Observed observed, Search&& search,
                      RowCheck&& check_rows = {}) {
    check_query_width(index, query.shape(1));
    const std::size_t n = query.shape(0);
    check_rows(n);
    PaddedResults result(n, k);
    const std::span<const float> rows(query.data(), query.size());
    const auto run = [&] { return call_shared(index, [&] { return search(rows, n); }); };
    if (observed == Observed::yes) {
        result.fill(with_progress(run));
    } else {
        result.fill(run());
    }
    return std::move(result).to_numpy();
}

// ---- properties -----------------------------------------------------------
// A read-write property of an index class: the getter reads under the shared
// lock chain, the setter writes under the exclusive one. extra: nanobind
// annotations (for_setter, ...) and the docstring.
template <class Class, class Owner, class Value, class... Extra>
Class& def_locked_property(Class& cls, const char* name, Value (Owner::*get)() const, void (Owner::*set)(Value),
                           const Extra&... extra) {
    using Self = typename Class::Type;
    return cls.def_prop_rw(
        name, [get](Self& self) { return call_shared(self, [&] { return (self.*get)(); }); },
        [set](Self& self, Value value) { call_exclusive(self, [&] { (self.*set)(value); }); }, extra...);
}

// IVFIndex.tune and HNSWIndex.tune (tuning_bindings.cpp): checks the
// queries' width and ground_truth (None, or a 2-D integer array with one row
// per query), then runs tune(rows, n, truth or null, truth columns) under the
// exclusive lock chain and the call's progress observer (Ctrl-C).
using TuneFn = std::function<std::size_t(std::span<const float>, std::size_t, const std::int64_t*, std::size_t)>;
std::size_t tune_binding(tarn::Index& self, const FloatMatrix& queries, nb::handle ground_truth, const TuneFn& tune);

// Registration, in module order (module.cpp calls them).
void register_metric_bindings(nb::module_& m);   // Metric (metric.cpp)
void register_index_bindings(nb::module_& m);    // Index, FlatIndex
void register_ivf_bindings(nb::module_& m);      // PQDistance, IVFIndex
void register_hnsw_bindings(nb::module_& m);     // HNSWIndex
void register_refine_bindings(nb::module_& m);   // RefineIndex
void register_options_bindings(nb::module_& m);  // IndexType, IndexOptions
void register_pq_bindings(nb::module_& m);       // PQCodebook
void register_progress_bindings(nb::module_& m);  // progress
void register_filter_bindings(nb::module_& m);    // FilteredView
void register_copy_bindings(nb::module_& m);      // _unpickle_index, _restore_settings
void register_id_bindings(nb::module_& m);        // _ids, _filter_ids, _check_filter_rows (ids.cpp)
void register_tuning_bindings(nb::module_& m);    // recall (tuning_bindings.cpp)
// Index.filtered (filter_bindings.cpp) and Index.__reduce__ (copy_bindings.cpp),
// defined with the other Index methods.
void add_filtered_method(nb::class_<tarn::Index>& cls);
void add_reduce_method(nb::class_<tarn::Index>& cls);
// len(), `in` and repr() (protocol_bindings.cpp).
void add_protocol_methods(nb::class_<tarn::Index>& cls);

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
