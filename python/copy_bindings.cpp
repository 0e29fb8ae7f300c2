// Pickling and copying of indexes: Index.__reduce__ and the module's
// _unpickle_index / _restore_settings.
//
// A pickle (and copy.copy / copy.deepcopy, which go through __reduce__) holds
// the index's file bytes, plus the runtime settings that the file does not
// hold wherever they differ from what loading the bytes gives; a copy then
// answers exactly like the original. The file holds nprobe, pq_distance and
// k_factor; it does not hold whether an IVFIndex scores through precomputed
// tables, which loading turns on under L2 (and leaves off under IP and
// COSINE, which refuse them). A pickle with nothing to add is the bytes
// alone, as pickles were before settings were carried, so it loads in any
// version; pickles of bytes alone still load here.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common.h"
#include "io/index_io.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"

namespace vorn {

namespace {

using namespace nb::literals;

// The settings a pickle carries: each one present only where it differs from
// what loading gives (precomputed tables on under L2, off otherwise).
struct KeptSettings {
    std::optional<bool> precomputed_tables;       // an IVFIndex's
    std::optional<bool> base_precomputed_tables;  // a RefineIndex's IVFIndex base's

    bool empty() const { return !precomputed_tables && !base_precomputed_tables; }
};

// Under the index's lock chain (shared is enough). A loaded IVFIndex asks
// for the tables as a new one does: under L2 only (ivf/ivf_index.h).
std::optional<bool> tables_setting(const tarn::Index& index) {
    const auto* ivf = dynamic_cast<const tarn::IVFIndex*>(&index);
    if (ivf == nullptr) return std::nullopt;
    const bool requested = ivf->precomputed_tables_requested();
    if (requested == (ivf->metric() == tarn::Metric::L2)) return std::nullopt;
    return requested;
}

KeptSettings settings_of(const tarn::Index& index) {
    KeptSettings kept;
    kept.precomputed_tables = tables_setting(index);
    if (const auto* refine = dynamic_cast<const tarn::RefineIndex*>(&index))
        kept.base_precomputed_tables = tables_setting(refine->base());
    return kept;
}

// The Python form: {"precomputed_tables": bool} for an IVFIndex, and
// {"base": {...}} with the base's settings for a RefineIndex.
nb::dict to_dict(const KeptSettings& kept) {
    nb::dict out;
    if (kept.precomputed_tables) out["precomputed_tables"] = *kept.precomputed_tables;
    if (kept.base_precomputed_tables) {
        nb::dict base;
        base["precomputed_tables"] = *kept.base_precomputed_tables;
        out["base"] = base;
    }
    return out;
}

// Reads {"precomputed_tables": bool} for an index of the given kind; where
// names the dict in messages.
std::optional<bool> read_tables_setting(nb::handle settings, bool is_ivf, const std::string& where) {
    if (!nb::isinstance<nb::dict>(settings)) throw nb::type_error((where + " must be a dict").c_str());
    std::optional<bool> tables;
    for (auto [key, value] : nb::borrow<nb::dict>(settings)) {
        if (!is_ivf || !nb::isinstance<nb::str>(key) || std::string_view(nb::str(key).c_str()) != "precomputed_tables")
            throw std::invalid_argument("unknown index setting " + std::string(nb::repr(key).c_str()) + " in " +
                                        where);
        if (!nb::isinstance<nb::bool_>(value))
            throw nb::type_error((where + "['precomputed_tables'] must be a bool").c_str());
        tables = nb::cast<bool>(value);
    }
    return tables;
}

KeptSettings read_settings(const tarn::Index& index, nb::handle settings) {
    const auto* refine = dynamic_cast<const tarn::RefineIndex*>(&index);
    const bool is_ivf = dynamic_cast<const tarn::IVFIndex*>(&index) != nullptr;
    if (!nb::isinstance<nb::dict>(settings)) throw nb::type_error("settings must be a dict");
    nb::dict own;
    KeptSettings kept;
    for (auto [key, value] : nb::borrow<nb::dict>(settings)) {
        if (refine != nullptr && nb::isinstance<nb::str>(key) && std::string_view(nb::str(key).c_str()) == "base") {
            kept.base_precomputed_tables = read_tables_setting(
                value, dynamic_cast<const tarn::IVFIndex*>(&refine->base()) != nullptr, "settings['base']");
        } else {
            own[key] = value;
        }
    }
    kept.precomputed_tables = read_tables_setting(own, is_ivf, "settings");
    return kept;
}

// Under the index's exclusive lock chain; the settings were read for this index.
void apply(tarn::Index& index, const KeptSettings& kept) {
    if (kept.precomputed_tables) dynamic_cast<tarn::IVFIndex&>(index).set_precomputed_tables(*kept.precomputed_tables);
    if (kept.base_precomputed_tables)
        dynamic_cast<tarn::IVFIndex&>(dynamic_cast<tarn::RefineIndex&>(index).base())
            .set_precomputed_tables(*kept.base_precomputed_tables);
}

}  // namespace

void add_reduce_method(nb::class_<tarn::Index>& cls) {
    // The bytes and the settings are read under one shared lock, so they
    // describe the same moment of the index.
    cls.def("__reduce__", [](tarn::Index& self) {
        std::string bytes;
        KeptSettings kept;
        call_shared(self, [&] {
            bytes = tarn::serialize_index(self);
            kept = settings_of(self);
        });
        nb::object rebuild = nb::module_::import_("vorn").attr("_unpickle_index");
        nb::bytes data(bytes.data(), bytes.size());
        if (kept.empty()) return nb::make_tuple(rebuild, nb::make_tuple(data));
        return nb::make_tuple(rebuild, nb::make_tuple(data, to_dict(kept)));
    });
}

void register_copy_bindings(nb::module_& m) {
    // Checked in full before anything changes: a refused dict leaves the
    // index as loaded.
    m.def(
        "_restore_settings",
        [](tarn::Index& index, nb::handle settings) {
            const KeptSettings kept = read_settings(index, settings);
            call_exclusive(index, [&] { apply(index, kept); });
        },
        "index"_a, "settings"_a,
        "Apply the settings a pickle carries besides the index's bytes (used by unpickling and copies)");

    // Pickle stores the function that rebuilds an object by its module and
    // name, and nanobind's function objects cannot be pickled that way; a
    // plain Python function in this module can (Index.__reduce__ uses it).
    nb::module_::import_("builtins").attr("exec")(
        "def _unpickle_index(data, settings=None):\n"
        "    index = deserialize(data)\n"
        "    if settings is not None:\n"
        "        _restore_settings(index, settings)\n"
        "    return index\n",
        m.attr("__dict__"));
}

}  // namespace vorn
