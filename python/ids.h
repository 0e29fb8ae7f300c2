// Id and filter arguments: their types, and the one parser of them
// (ids.cpp). vorn_ray parses its own id and filter arguments through the same
// functions (the module's private vorn._ids, vorn._filter_ids and
// vorn._check_filter_rows), so every message about ids comes from here.
//
// Invariants: an id that leaves this parser is exactly the integer the caller
// gave. Anything but integers (bools included) is refused with TypeError
// "<what> must be integers", integers outside [-2**63, 2**63 - 1] with
// ValueError "<what> must fit in a signed 64-bit integer", whether given in a
// list or in an array (a uint64 array is never wrapped to negative ids). The
// parser only reads its argument: a refused argument has changed nothing.
//
// Threading: the parsers need the interpreter lock (they call into NumPy,
// imported on first use, not at module import); the row checks touch no
// Python object. Nothing here keeps state between calls, so calls from any
// number of threads are independent.
//
// Ownership: a returned array owns its buffer or, when the argument already
// is a C-contiguous int64 array, is that array (read, never written); it
// keeps its buffer alive until it is destroyed. FilterIds holds copies, so
// later changes to the caller's arrays do not reach a filtered view.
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

// How a 0-d integer array (np.array(5)) is read. The index methods'
// signature (an iterable) lets one through, and they have always read it as
// one id; vorn._ids, which sees every object, refuses it like any scalar.
enum class ScalarArray { one_id, refused };

// One Python object read as an integer: Python and NumPy integers through
// __index__; bools and every other object are not integers. in_range: the
// value fits int64 (value is then exact). Interpreter lock held.
struct ExactInt {
    bool integer = false;
    bool in_range = false;
    std::int64_t value = 0;
};
ExactInt exact_int64(nb::handle item);

// An id argument as a C-contiguous int64 NumPy array of its own shape (but a
// 0-d integer array made 1-D under ScalarArray::one_id). what names the ids
// in the messages ("ids", "allow ids", ...).
nb::object int64_id_array(nb::handle ids, std::string_view what, ScalarArray scalar);

// The ids argument of add, remove, get and contains (and vorn._ids): a
// one-dimensional C-contiguous int64 array; TypeError "ids must be
// one-dimensional" for any other shape.
nb::object id_array(nb::handle ids, ScalarArray scalar);

// id_array for the index methods, as the engine reads it.
inline IdArray ids_to_int64(nb::handle ids) {
    return nb::cast<IdArray>(id_array(ids, ScalarArray::one_id));
}

// The allow or deny argument of Index.filtered (and vorn._filter_ids): one
// array of ids for every query row, or one array per query row.
struct FilterIds {
    bool deny = false;     // the ids are held back (deny), else the only ones allowed
    bool per_row = false;  // one array per query row
    std::vector<std::vector<std::int64_t>> ids;  // one array, or one per query row

    // ValueError unless a batch of n query rows fits: a per-row filter takes
    // exactly as many rows as it has arrays.
    void check_rows(std::size_t n) const;
};

// Parses Index.filtered's arguments: exactly one of allow and deny is given
// (not None), either one 1-D array of ids (a 1-D array, or a sequence of ints)
// or a per-row sequence (a 2-D array, or a sequence of id arrays).
FilterIds parse_filter_ids(nb::handle allow, nb::handle deny);

// FilterIds::check_rows for a filter known by its parts (vorn_ray's views
// keep no FilterIds): count arrays of ids, per query row or not.
void check_filter_rows(bool deny, bool per_row, std::size_t count, std::size_t n);

}  // namespace vorn
