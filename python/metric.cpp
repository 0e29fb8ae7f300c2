// The enumeration vorn.Metric and the parser of metric arguments (declared
// in metric.h).
#include <stdexcept>

#include "common.h"

namespace vorn {

tarn::Metric parse_metric(nb::handle metric) {
    tarn::Metric member;
    // Without conversion: the members themselves, never their integer values.
    if (nb::try_cast(metric, member, false)) return member;
    if (PyUnicode_Check(metric.ptr())) {
        for (const tarn::Metric m : {tarn::Metric::L2, tarn::Metric::IP, tarn::Metric::COSINE}) {
            // Compares the whole string (an embedded NUL does not end it) and
            // raises nothing, whatever the string holds.
            if (PyUnicode_CompareWithASCIIString(metric.ptr(), tarn::metric_name(m)) == 0) return m;
        }
    }
    throw std::invalid_argument(kMetricError);
}

void register_metric_bindings(nb::module_& m) {
    // An enum.Enum (not IntEnum): members compare equal only to themselves.
    // Registered before the index classes, whose metric= default is a member.
    nb::enum_<tarn::Metric>(m, "Metric")
        .value("L2", tarn::Metric::L2)
        .value("IP", tarn::Metric::IP)
        .value("COSINE", tarn::Metric::COSINE);
}

}  // namespace vorn
