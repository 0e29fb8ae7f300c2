// Python enumeration IndexType and record IndexOptions.
#include "common.h"
#include "io/index_io.h"

namespace vorn {

void register_options_bindings(nb::module_& m) {
    // An enum.Enum (not IntEnum): members compare equal only to themselves.
    nb::enum_<tarn::IndexType>(m, "IndexType")
        .value("Flat", tarn::IndexType::Flat)
        .value("IVF", tarn::IndexType::IVF);

    // A plain record: each attribute reads or writes its field with no check;
    // make_index checks the values.
    nb::class_<tarn::IndexOptions>(m, "IndexOptions")
        .def(nb::init<>())
        .def_rw("capacity", &tarn::IndexOptions::capacity)
        .def_rw("nlist", &tarn::IndexOptions::nlist)
        .def_rw("nprobe", &tarn::IndexOptions::nprobe)
        .def_rw("pq_subspaces", &tarn::IndexOptions::pq_subspaces)
        .def_rw("pq_centroids", &tarn::IndexOptions::pq_centroids)
        .def_rw("custom_ids", &tarn::IndexOptions::custom_ids);
}

}  // namespace vorn
