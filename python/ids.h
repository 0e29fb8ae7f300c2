// Id and filter arguments: their types and parsing (defined in ids.cpp).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn {

namespace nb = nanobind;

// An id argument: any object whose type has an iterator slot or is a sequence.
using IdsArg = nb::typed<nb::iterable, int>;
// Ids after conversion, read in place by the engine. Const elements, so a
// read-only int64 array is used as it is.
using IdArray = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// An id argument as a C-contiguous int64 NumPy array of its own shape,
// through NumPy (imported here, not at module import). what names the ids in
// the messages: TypeError "<what> must be integers" for anything but integers
// (bools included), ValueError "<what> must fit in a signed 64-bit integer"
// for integers outside [-2**63, 2**63 - 1], whether given in a list or in an
// array (a uint64 array is never wrapped to negative ids). Interpreter lock
// held.
nb::object int64_id_array(nb::handle ids, std::string_view what);

// Normalises an id argument to a one-dimensional C-contiguous int64 array.
// Interpreter lock held. The returned array keeps its buffer alive until it
// is destroyed.
inline IdArray ids_to_int64(nb::handle ids) {
    nb::object arr = int64_id_array(ids, "ids");
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) throw nb::type_error("ids must be one-dimensional");
    return nb::cast<IdArray>(arr);
}

// Parses allow or deny: one array of ids (a 1-D array, or a sequence of
// ints), or a per-row sequence (a 2-D array, or a sequence of id arrays).
// Interpreter lock held.
std::vector<std::vector<std::int64_t>> parse_filter(nb::handle arg, const char* name, bool& per_row);

}  // namespace vorn
