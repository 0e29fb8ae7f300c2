// Parsing of id and filter arguments (declared in ids.h), and the module's
// private functions that give vorn_ray the same parser.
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"

namespace vorn {

ExactInt exact_int64(nb::handle item) {
    // bool is an int subclass; NumPy's bool has no __index__.
    if (PyBool_Check(item.ptr())) return {};
    PyObject* as_int = PyNumber_Index(item.ptr());
    if (as_int == nullptr) {
        PyErr_Clear();
        return {};
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    Py_DECREF(as_int);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0) return {true, false, 0};
    return {true, true, static_cast<std::int64_t>(value)};
}

namespace {

[[noreturn]] void raise_not_integers(std::string_view what) {
    throw nb::type_error((std::string(what) + " must be integers").c_str());
}

[[noreturn]] void raise_out_of_range(std::string_view what) {
    throw nb::value_error((std::string(what) + " must fit in a signed 64-bit integer").c_str());
}

// The elements of an object array (any shape) as int64 values in C order,
// each read by exact_int64. A value that is not an integer is reported
// before one that is out of range.
std::vector<std::int64_t> exact_values(nb::handle objects, std::string_view what) {
    std::vector<std::int64_t> values;
    values.reserve(nb::cast<std::size_t>(objects.attr("size")));
    bool out_of_range = false;
    for (nb::handle item : objects.attr("ravel")()) {
        const ExactInt v = exact_int64(item);
        if (!v.integer) raise_not_integers(what);
        if (!v.in_range) out_of_range = true;
        else values.push_back(v.value);
    }
    if (out_of_range) raise_out_of_range(what);
    return values;
}

}  // namespace

nb::object int64_id_array(nb::handle ids, std::string_view what, ScalarArray scalar) {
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
    // ascontiguousarray makes a 0-d array 1-D.
    if (scalar == ScalarArray::one_id) return np.attr("ascontiguousarray")(arr, nb::arg("dtype") = "int64");
    return np.attr("asarray")(arr, nb::arg("dtype") = "int64", nb::arg("order") = "C");
}

namespace {

// arr (from int64_id_array) if it is one-dimensional; TypeError `message`
// otherwise.
nb::object one_dimensional(nb::object arr, const char* message) {
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) throw nb::type_error(message);
    return arr;
}

// One array of ids as int64 values; name is "allow" or "deny", bad the
// message for a shape other than 1-D.
std::vector<std::int64_t> id_values(nb::handle ids, const char* name, const std::string& bad) {
    nb::object arr = int64_id_array(ids, std::string(name) + " ids", ScalarArray::one_id);
    const IdArray values = nb::cast<IdArray>(one_dimensional(std::move(arr), bad.c_str()));
    return std::vector<std::int64_t>(values.data(), values.data() + values.shape(0));
}

// Whether an element of a filter argument is itself a collection of ids (so
// the argument is a per-row sequence) rather than one id.
bool is_id_collection(nb::handle item) {
    if (nb::isinstance<nb::str>(item) || nb::isinstance<nb::bytes>(item)) return false;
    if (nb::hasattr(item, "ndim")) return nb::cast<std::size_t>(item.attr("ndim")) != 0;  // NumPy arrays and scalars
    return PySequence_Check(item.ptr()) != 0 || nb::hasattr(item, "__iter__");
}

// Parses allow or deny (name): one array of ids (a 1-D array, or a sequence
// of ints), or a per-row sequence (a 2-D array, or a sequence of id arrays).
void parse_filter(nb::handle arg, const char* name, FilterIds& out) {
    const std::string bad = std::string(name) +
                            " must be one 1-D array of ids, or a sequence of such arrays with one per query row";
    if (nb::isinstance<nb::str>(arg) || nb::isinstance<nb::bytes>(arg)) throw nb::type_error(bad.c_str());
    if (nb::hasattr(arg, "ndim") && nb::hasattr(arg, "dtype")) {
        const std::size_t ndim = nb::cast<std::size_t>(arg.attr("ndim"));
        out.per_row = ndim == 2;
        if (ndim != 1 && ndim != 2) throw nb::type_error(bad.c_str());
        if (!out.per_row) {
            out.ids.push_back(id_values(arg, name, bad));
        } else {
            for (nb::handle row : nb::iter(arg)) out.ids.push_back(id_values(row, name, bad));
        }
        return;
    }
    if (PySequence_Check(arg.ptr()) == 0 && !nb::hasattr(arg, "__iter__")) throw nb::type_error(bad.c_str());
    nb::list items = nb::list(arg);
    out.per_row = false;
    for (nb::handle item : items) {
        if (is_id_collection(item)) {
            out.per_row = true;
            break;
        }
    }
    if (!out.per_row) {
        out.ids.push_back(id_values(items, name, bad));
        return;
    }
    for (nb::handle item : items) {
        if (!is_id_collection(item)) throw nb::type_error(bad.c_str());
        out.ids.push_back(id_values(item, name, bad));
    }
}

}  // namespace

nb::object id_array(nb::handle ids, ScalarArray scalar) {
    return one_dimensional(int64_id_array(ids, "ids", scalar), "ids must be one-dimensional");
}

FilterIds parse_filter_ids(nb::handle allow, nb::handle deny) {
    const bool has_allow = !allow.is_none(), has_deny = !deny.is_none();
    if (has_allow == has_deny)
        throw std::invalid_argument(std::string("filtered() takes exactly one of allow (ids that may be "
                                                "returned) or deny (ids that may not be returned), got ") +
                                    (has_allow ? "both" : "neither"));
    FilterIds out;
    out.deny = has_deny;
    parse_filter(has_allow ? allow : deny, has_allow ? "allow" : "deny", out);
    return out;
}

void check_filter_rows(bool deny, bool per_row, std::size_t count, std::size_t n) {
    if (!per_row || count == n) return;
    throw std::invalid_argument(std::string(deny ? "deny" : "allow") + " holds " + std::to_string(count) +
                                " arrays of ids (one per query row) but the query has " + std::to_string(n) +
                                (n == 1 ? " row" : " rows"));
}

void FilterIds::check_rows(std::size_t n) const {
    check_filter_rows(deny, per_row, ids.size(), n);
}

void register_id_bindings(nb::module_& m) {
    using namespace nb::literals;
    // Any object, None included, so that every argument gets the parser's
    // own message (the index methods' signature, an iterable, keeps Python
    // and NumPy scalars out before parsing).
    m.def(
        "_ids", [](nb::handle ids) { return id_array(ids, ScalarArray::refused); }, "ids"_a.none(),
        "ids as the index methods read them: a 1-D C-contiguous int64 array, refused with their messages "
        "(used by vorn_ray)");
    m.def(
        "_filter_ids",
        [](nb::handle allow, nb::handle deny) {
            FilterIds parsed = parse_filter_ids(allow, deny);
            nb::list arrays;
            for (std::vector<std::int64_t>& ids : parsed.ids) {
                const std::size_t n = ids.size();
                arrays.append(to_numpy(std::move(ids), {n}));
            }
            return nb::make_tuple(parsed.deny, parsed.per_row, arrays);
        },
        "allow"_a = nb::none(), "deny"_a = nb::none(),
        "Index.filtered's arguments as it reads them: (deny, per_row, arrays), the int64 arrays copied from the "
        "caller's (used by vorn_ray)");
    m.def("_check_filter_rows", &check_filter_rows, "deny"_a, "per_row"_a, "count"_a, "n"_a,
          "Raise ValueError as a filtered view of count id arrays does for a batch of n query rows (used by "
          "vorn_ray)");
}

}  // namespace vorn
