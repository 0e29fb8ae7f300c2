// Python class FilteredView and the Index.filtered method that makes one.
//
// A view holds the index's Python object (so the index lives as long as the
// view), the caller's ids (copied once, so later changes to the caller's
// arrays do not reach it) and the slot filters built from them. The filters
// are built on the first query and rebuilt only when the index's generation
// has moved on (an add, remove or compact since); queries take the index's
// shared lock chain first and the view's mutex only around that check, so
// any number of threads may query one view at once, and the generation
// cannot change while they hold the lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "memory_limit.h"
#include "refine/refine_index.h"

namespace vorn {

namespace {

using namespace nb::literals;

// Raised (as MemoryError, through the binding library's std::bad_alloc
// translation) when a view's bitmaps would not fit in the memory left: the
// caller learns it before the process is killed for it. Thrown with the
// interpreter lock released, hence an exception rather than a Python error.
class FilterTooLarge : public std::bad_alloc {
public:
    explicit FilterTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The filters of one generation: one per id array; row() gives the filter a
// query row uses, or null where the filter permits every live row (the
// unfiltered search then runs, at its own speed).
struct FilterSet {
    std::vector<tarn::SlotFilter> filters;

    const tarn::SlotFilter* row(std::size_t i) const {
        const tarn::SlotFilter& f = filters[filters.size() == 1 ? 0 : i];
        return f.permits_all() ? nullptr : &f;
    }
    // Filters per row for n rows, or empty when no row needs one.
    std::vector<const tarn::SlotFilter*> rows(std::size_t n) const {
        std::vector<const tarn::SlotFilter*> out(n);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) any |= (out[i] = row(i)) != nullptr;
        if (!any) out.clear();
        return out;
    }
};

class FilteredView {
public:
    FilteredView(nb::object owner, FilterIds ids)
        : owner_(std::move(owner)), index_(nb::cast<tarn::Index*>(owner_)), ids_(std::move(ids)) {}

    tarn::Index& index() const { return *index_; }
    bool deny() const { return ids_.deny; }

    // Interpreter lock held. Refuses a batch of n rows that a per-row view
    // does not fit.
    void check_rows(std::size_t n) const { ids_.check_rows(n); }

    // Under the index's shared lock chain, interpreter lock released.
    std::shared_ptr<const FilterSet> current() {
        const std::uint64_t generation = index_->generation();
        std::lock_guard<std::mutex> guard(mutex_);
        if (!cached_ || generation_ != generation) {
            check_fits();
            auto set = std::make_shared<FilterSet>();
            set->filters.reserve(ids_.ids.size());
            for (const std::vector<std::int64_t>& ids : ids_.ids)
                set->filters.push_back(index_->slot_filter(ids, ids_.deny));
            cached_ = std::move(set);
            generation_ = generation;
        }
        return cached_;
    }

private:
    // Each filter is a bitmap of slots / 8 bytes, so a per-row view costs
    // that per query row.
    void check_fits() const {
        const std::uint64_t per_filter = (static_cast<std::uint64_t>(index_->slots()) + 63) / 64 * 8;
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(per_filter, static_cast<std::uint64_t>(ids_.ids.size()), &bytes) ||
            !may_allocate(bytes))
            throw FilterTooLarge("filters of " + std::to_string(ids_.ids.size()) + " x " +
                                 std::to_string(index_->slots()) + " slots are too large to allocate");
    }

    nb::object owner_;
    tarn::Index* index_;
    FilterIds ids_;
    std::mutex mutex_;
    std::shared_ptr<const FilterSet> cached_;
    std::uint64_t generation_ = 0;
};

Answers view_query(FilteredView& view, FloatVector query, std::size_t k) {
    tarn::Index& index = view.index();
    return query_answers(
        index, query,
        [&](std::span<const float> q) {
            const std::shared_ptr<const FilterSet> set = view.current();
            const tarn::SlotFilter* filter = set->row(0);
            return filter != nullptr ? index.query_filtered(q, k, *filter) : index.query(q, k);
        },
        [&](std::size_t n) { view.check_rows(n); });
}

Answers view_batch_query(FilteredView& view, FloatMatrix query, std::size_t k) {
    tarn::Index& index = view.index();
    return batch_answers(
        index, query, k, Observed::yes,
        [&](std::span<const float> rows, std::size_t n) {
            const std::shared_ptr<const FilterSet> set = view.current();
            const std::vector<const tarn::SlotFilter*> filters = set->rows(n);
            return filters.empty() ? index.query_batch(rows, n, k)
                                   : index.query_batch_filtered(rows, n, k, filters.data());
        },
        [&](std::size_t n) { view.check_rows(n); });
}

Answers view_batch_query_base(FilteredView& view, FloatMatrix query, std::size_t k) {
    auto* refine = dynamic_cast<tarn::RefineIndex*>(&view.index());
    if (refine == nullptr) throw nb::type_error("batch_query_base needs a view of a RefineIndex");
    return batch_answers(
        *refine, query, k, Observed::no,
        [&](std::span<const float> rows, std::size_t n) {
            const std::shared_ptr<const FilterSet> set = view.current();
            const std::vector<const tarn::SlotFilter*> filters = set->rows(n);
            return refine->query_base_batch(rows, n, k, filters.empty() ? nullptr : filters.data());
        },
        [&](std::size_t n) { view.check_rows(n); });
}

}  // namespace

void add_filtered_method(nb::class_<tarn::Index>& cls) {
    cls.def(
        "filtered",
        [](nb::handle self, nb::handle allow, nb::handle deny) {
            return std::make_unique<FilteredView>(nb::borrow<nb::object>(self), parse_filter_ids(allow, deny));
        },
        "allow"_a = nb::none(), "deny"_a = nb::none(),
        nb::sig("def filtered(self, allow: collections.abc.Iterable[int] | "
                "collections.abc.Iterable[collections.abc.Iterable[int]] | None = None, "
                "deny: collections.abc.Iterable[int] | collections.abc.Iterable[collections.abc.Iterable[int]] | "
                "None = None) -> FilteredView"),
        "A view whose query and batch_query search only some ids. Give exactly one of allow (the ids that may be "
        "returned) or deny (the ids that may not): one 1-D integer array of ids for every query row, or a "
        "sequence with one such array per query row (batch_query then takes exactly that many rows; query "
        "takes a sequence of one). Unknown and deleted ids are ignored. Answers are the k best among the "
        "permitted live vectors the index scans (FlatIndex: all, exact; IVFIndex: the probed lists; "
        "RefineIndex: the base's candidates are filtered before re-ranking), with the same shapes and padding "
        "as the index's own. The view keeps the index alive and stays correct when the index changes");
}

void register_filter_bindings(nb::module_& m) {
    nb::class_<FilteredView>(m, "FilteredView",
                             "A filtered view of an index, made by Index.filtered(allow=..., deny=...)")
        .def("query", &view_query, "query"_a, "k"_a,
             "Query k-NN for a (dim,) vector among the permitted ids; returns 1D (indices, distances)")
        .def("batch_query", &view_batch_query, "query"_a, "k"_a,
             "Query k-NN for each row among the permitted ids (a per-row view: that row's ids); returns "
             "(indices, distances) arrays of shape (num_queries, k), padded with -1 / inf")
        .def("batch_query_base", &view_batch_query_base, "query"_a, "k"_a,
             "For a view of a RefineIndex: RefineIndex.batch_query_base among the permitted ids (the base's k best "
             "permitted candidates of each row, as ids of the index), padded with -1 / inf")
        // The view holds the index's Python object, which nanobind finds
        // again for this pointer.
        .def_prop_ro(
            "index", [](FilteredView& self) -> tarn::Index& { return self.index(); }, nb::rv_policy::reference,
            "The index this view searches")
        .def_prop_ro(
            "deny", [](FilteredView& self) { return self.deny(); },
            "True if the view's ids are the ones held back (deny), False if they are the only ones allowed");
}

}  // namespace vorn
