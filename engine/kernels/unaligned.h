// One scalar read from an address of any alignment: the way every engine
// path reads a stored element that may sit inside a memory-mapped file, where
// sections start at whatever byte offset the file format puts them (a 9- or
// 10-byte header, 8-byte length prefixes), so a float or integer there is
// generally not aligned to its size.
//
// A typed dereference of such an address is undefined behaviour even where
// the processor tolerates it; a memcpy of sizeof(T) bytes is not, and
// compiles to the same single load on x86-64. Vector loads (_mm256_loadu_*)
// need no help. Header-only, no state.
#pragma once

#include <cstring>
#include <type_traits>

namespace tarn::detail {

template <class T>
inline T load_unaligned(const T* p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace tarn::detail
