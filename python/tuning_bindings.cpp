// vorn.recall, and the argument handling shared by IVFIndex.tune and
// HNSWIndex.tune (the searches themselves are the engine's: search/tuning.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "common.h"
#include "search/tuning.h"

namespace vorn {

using namespace nb::literals;

namespace {

using IdMatrix = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// An id array argument of recall or tune as (array, rows, columns): a 2-D
// array of integers, or (one_row_ok) a 1-D one read as one row.
struct IdRows {
    // Holds the array that data points into, so the pointer stays valid as long as this record
    // lives.
    nb::object array;  // keeps the int64 copy or the caller's array alive
    // Row-major, rows * cols int64 values.
    const std::int64_t* data;
    std::size_t rows;
    std::size_t cols;
};

IdRows id_rows(nb::handle arg, const char* what, bool one_row_ok) {
    // Scalars are refused; `what` names the argument in error messages.
    nb::object arr = int64_id_array(arg, what, ScalarArray::refused);
    const auto ndim = nb::cast<std::size_t>(arr.attr("ndim"));
    // reshape(1, -1) turns k ids into shape (1, k). When one_row_ok is false, a 1-D array falls
    // through to the error below.
    if (ndim == 1 && one_row_ok) arr = arr.attr("reshape")(1, -1);
    else if (ndim != 2)
        throw nb::value_error((std::string(what) + (one_row_ok ? " must be a 1-D or 2-D array of ids"
                                                               : " must be a 2-D array of ids (one row per query)"))
                                  .c_str());
    // The view's pointer and shape are taken from arr, which the returned record keeps alive.
    const IdMatrix view = nb::cast<IdMatrix>(arr);
    return IdRows{arr, view.data(), view.shape(0), view.shape(1)};
}

}  // namespace

std::size_t tune_binding(tarn::Index& self, const FloatMatrix& queries, nb::handle ground_truth,
                         const TuneFn& tune) {
    // Query width is checked before ground truth is converted, so a wrong width is reported first.
    check_query_width(self, queries.shape(1));
    const std::size_t n = queries.shape(0);
    std::optional<IdRows> truth;
    if (!ground_truth.is_none()) {
        truth = id_rows(ground_truth, "ground_truth", false);
        // ground_truth may have any column count, but it must have one row per query.
        if (truth->rows != n) throw std::invalid_argument("ground_truth must have one row per query");
    }
    const std::span<const float> rows(queries.data(), queries.size());
    // Without ground truth, tune gets a null pointer and zero columns.
    const std::int64_t* truth_data = truth ? truth->data : nullptr;
    const std::size_t truth_cols = truth ? truth->cols : 0;
    // The exclusive lock is taken inside with_progress, so the whole tuning search runs under the
    // lock and under the call's progress observer.
    return with_progress([&] { return call_exclusive(self, [&] { return tune(rows, n, truth_data, truth_cols); }); });
}

void register_tuning_bindings(nb::module_& m) {
    m.def(
        "recall",
        [](nb::handle found_ids, nb::handle true_ids) {
            const IdRows found = id_rows(found_ids, "found_ids", true);
            const IdRows truth = id_rows(true_ids, "true_ids", true);
            if (found.rows != truth.rows)
                throw std::invalid_argument("found_ids and true_ids must have the same number of rows");
            // Equal row counts are checked first, so zero rows here means both arrays are empty.
            // mean_recall is therefore never asked to average over no rows.
            if (found.rows == 0) throw std::invalid_argument("recall needs at least one row");
            // Column counts may differ, for example found (2, 10) against true (2, 5); each side
            // passes its own width.
            return tarn::mean_recall(found.data, found.cols, truth.data, truth.cols, found.rows);
        },
        "found_ids"_a, "true_ids"_a,
        "Mean recall over rows: |found ∩ true| / |true| of each row's ids, from (n, k) id arrays such as "
        "batch_query returns (1-D arrays are one row; the column counts may differ). -1 entries (padding) are "
        "ignored on both sides and repeated found ids count once; rows without true ids are left out of the "
        "mean. Raises ValueError for arrays of different row counts or other shapes");
}

}  // namespace vorn
