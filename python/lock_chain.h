// Per-index locking for the Python layer.
//
// Every index carries a reader/writer lock (Index::rw_lock(), writer-
// preferring, so queries arriving back to back cannot hold off a change
// forever). A binding locks the
// index it operates on and, when that index is a RefineIndex, the base it works
// through (and that base's base, and so on). Chains always lock wrapper before
// base, and a chain started at a base is a tail of the chain started at its
// wrapper, so any two threads take any two index locks in the same order.
//
// Threading: a chain blocks until it holds every lock, so it must be taken
// with the interpreter lock released (common.h's call helpers do so); shared
// chains of any number of threads coexist, an exclusive chain excludes every
// other chain that shares one of its indexes. check_not_wrapped_base is
// called under the exclusive chain.
//
// Ownership: a chain owns the locks it holds, not the indexes; every index in
// it must outlive it (a binding's chain lives only for its call, while the
// Python objects keep the indexes alive).
//
// Header-only and free of Python: the C++ tests use it directly.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/index.h"
#include "refine/refine_index.h"

namespace vorn {

// Each element owns one locked rw_lock(); destroying the vector unlocks them
// all (libstdc++ destroys elements first to last, i.e. wrapper first).
using ExclusiveChain = std::vector<std::unique_lock<tarn::IndexLock>>;
using SharedChain = std::vector<std::shared_lock<tarn::IndexLock>>;

namespace detail {

// The index a chain moves on to after `index`, or null at the end of the chain.
// Only a RefineIndex has a base; its base pointer is set for the whole life of
// the object (constructor or loader), so base() never dereferences null here.
inline tarn::Index* next_in_chain(tarn::Index& index) {
    if (auto* refine = dynamic_cast<tarn::RefineIndex*>(&index)) return &refine->base();
    return nullptr;
}

template <class Chain>
Chain lock_chain(tarn::Index& index) {
    // If locking or growing the vector throws, `chain` is destroyed on the way
    // out and releases the locks already taken.
    Chain chain;
    for (tarn::Index* current = &index; current != nullptr; current = next_in_chain(*current))
        chain.emplace_back(current->rw_lock());  // locks (exclusively or shared), waiting as needed
    return chain;
}

}  // namespace detail

// Locks the index and each base below it exclusively, outermost first.
inline ExclusiveChain lock_chain_exclusive(tarn::Index& index) {
    return detail::lock_chain<ExclusiveChain>(index);
}

// Locks the index and each base below it shared, outermost first.
inline SharedChain lock_chain_shared(tarn::Index& index) {
    return detail::lock_chain<SharedChain>(index);
}

// Refuses direct changes to an index that a RefineIndex wraps: vectors of a
// wrapped base may only be added or removed through the wrapper, which keeps
// its own copy and id map in step with the base. Reads only the flag of the
// index itself, not of the bases in its chain. Run under the exclusive chain,
// before the engine is called (which refuses the same changes by itself).
inline void check_not_wrapped_base(const tarn::Index& index, std::string_view operation) {
    index.check_not_wrapped(operation);
}

}  // namespace vorn
