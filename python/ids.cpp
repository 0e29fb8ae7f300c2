// Conversion of id arguments to int64 arrays (declared in common.h).
//
// NumPy's own reading of a Python list is not enough to tell integers from
// other values: ints of 2**63 or more become uint64 (which a cast to int64
// wraps to negative ids), ints outside both 64-bit ranges become objects,
// and a list mixing ints above 2**63 (or uint64 scalars) with negative ones
// becomes float64. Such arguments are read again element by element, so
// that every integer either converts exactly or is refused as out of range.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"

namespace vorn {

namespace {

[[noreturn]] void raise_not_integers(std::string_view what) {
    throw nb::type_error((std::string(what) + " must be integers").c_str());
}

[[noreturn]] void raise_out_of_range(std::string_view what) {
    throw nb::value_error((std::string(what) + " must fit in a signed 64-bit integer").c_str());
}

// The elements of an object array (any shape) as int64 values in C order.
// Python and NumPy integers are taken (through __index__); bools and all
// other objects are not integers. A value that is not an integer is reported
// before one that is out of range.
std::vector<std::int64_t> exact_values(nb::handle objects, std::string_view what) {
    std::vector<std::int64_t> values;
    values.reserve(nb::cast<std::size_t>(objects.attr("size")));
    bool out_of_range = false;
    for (nb::handle item : objects.attr("ravel")()) {
        // bool is an int subclass; NumPy's bool has no __index__.
        if (PyBool_Check(item.ptr())) raise_not_integers(what);
        PyObject* as_int = PyNumber_Index(item.ptr());
        if (as_int == nullptr) {
            PyErr_Clear();
            raise_not_integers(what);
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(as_int, &overflow);
        Py_DECREF(as_int);
        if (value == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow != 0) out_of_range = true;
        else values.push_back(static_cast<std::int64_t>(value));
    }
    if (out_of_range) raise_out_of_range(what);
    return values;
}

}  // namespace

nb::object int64_id_array(nb::handle ids, std::string_view what) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(ids);
    // An empty input skips the dtype test: [] becomes a float64 array.
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        nb::object dtype = arr.attr("dtype");
        const nb::str kind_name(dtype.attr("kind"));
        const std::string_view kind = kind_name.c_str();
        if (kind == "u") {
            // Only uint64 holds values above the int64 range.
            if (nb::cast<std::size_t>(dtype.attr("itemsize")) == sizeof(std::uint64_t) &&
                nb::cast<std::uint64_t>(nb::int_(arr.attr("max")())) >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                raise_out_of_range(what);
        } else if (kind == "O" || (kind == "f" && !nb::hasattr(ids, "dtype"))) {
            // Objects, or floats that NumPy made of a list (of ints too large
            // for int64 mixed with negative ones, or of floats): read again
            // as the objects the caller gave.
            nb::object objects = kind == "O" ? arr : np.attr("asarray")(ids, nb::arg("dtype") = "object");
            std::vector<std::int64_t> values = exact_values(objects, what);
            const std::size_t n = values.size();
            return nb::cast(to_numpy(std::move(values), {n})).attr("reshape")(objects.attr("shape"));
        } else if (kind != "i") {
            raise_not_integers(what);
        }
    }
    return np.attr("ascontiguousarray")(arr, nb::arg("dtype") = "int64");
}

}  // namespace vorn
