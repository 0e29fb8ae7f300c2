// Metric arguments: the enumeration vorn.Metric (registered by metric.cpp)
// and the one parser behind every metric argument (FlatIndex's and
// IVFIndex's metric=, IndexOptions.metric).
//
// Invariants: a metric that leaves the parser is one of tarn::Metric's
// values. A vorn.Metric member or its lower-case name ("l2", "ip", "cosine",
// exactly) is accepted; any other object (other strings, "L2" included;
// ints and bools, which the members are not; members of other enumerations)
// is refused with ValueError kMetricError. None never reaches the parser:
// nanobind's own argument check refuses it with TypeError first. The parser
// only reads its argument, so a refused metric has changed nothing.
//
// Threading: the parser needs the interpreter lock and keeps no state.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/variant.h>

#include <variant>

#include "kernels/metric.h"

namespace vorn {

namespace nb = nanobind;

// Any object, rendered in signatures and stubs as `vorn.Metric | str`; read
// with parse_metric(), which refuses what is neither.
using MetricArg = nb::typed<nb::object, std::variant<tarn::Metric, nb::str>>;

inline constexpr const char* kMetricError = "metric must be a vorn.Metric or one of 'l2', 'ip', 'cosine'";

// The Metric that the argument metric names; std::invalid_argument
// kMetricError (ValueError in Python) for anything else.
tarn::Metric parse_metric(nb::handle metric);

}  // namespace vorn
