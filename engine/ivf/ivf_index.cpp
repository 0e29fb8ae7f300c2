// IVFIndex's state changes and what they rest on: construction and
// configuration, training (centroids, codebook and tables all or nothing),
// list storage (add, remove, compact, get), the precomputed list tables, and
// save/load. Every call here that changes the index succeeds whole or
// changes nothing: results are built aside and committed last (after the
// last Ctrl-C check, where the call reports progress). Probe selection and
// every search path are in ivf_search.cpp.
#include "ivf/ivf_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kernels/distance.h"
#include "quant/kmeans.h"
#include "core/parallel.h"
#include "core/sizes.h"
#include "io/mapped_file.h"
#include "search/tuning.h"
#include "io/serialize.h"

namespace tarn {
namespace {

constexpr std::uint64_t kPrecomputedCapBytes = 268435456;  // 256 MiB of per-list tables
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
using detail::saturating_mul;

}  // namespace

// ---- construction and configuration -----------------------------------------

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids, Metric metric)
    : IVFIndex(dim, nlist, nprobe, custom_ids, metric, true) {}

IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids, Metric metric,
                   bool reserve_centroids)
    : MappedIndex(custom_ids, metric), dim_(dim), nlist_(nlist), use_precomputed_(metric == Metric::L2) {
    if (nlist < 100 || nlist > 65535) throw std::invalid_argument("nlist must be in [100, 65535]");
    if (dim < 1) throw std::invalid_argument("dim must be >= 1");
    set_nprobe(nprobe);
    lists_.max_load_factor(1.0f);
    // A dimension so large that nlist rows cannot even be counted can never be
    // trained; there is nothing sensible to reserve for it.
    if (reserve_centroids && dim <= kSizeMax / nlist) centroids_.reserve(nlist * dim);
}

void IVFIndex::set_nprobe(std::size_t nprobe) {
    if (nprobe < 1 || nprobe > nlist_) throw std::invalid_argument("nprobe must be in [1, nlist]");
    nprobe_ = nprobe;
}

std::size_t IVFIndex::tune(std::span<const float> queries, std::size_t n, std::size_t k, double target_recall,
                           const std::int64_t* truth, std::size_t truth_k) {
    check_trained();
    if (size() == 0) throw std::invalid_argument("tune needs vectors in the index");
    if (truth == nullptr && (pq_ || sq_))
        throw std::invalid_argument(
            pq_ ? "ground_truth is required: exact answers cannot be computed from approximate storage (PQ codes)"
                : "ground_truth is required: exact answers cannot be computed from approximate storage (scalar "
                  "codes)");
    const detail::TunedSetting setting{"nprobe", 1, nlist_, [this](std::size_t v) { nprobe_ = v; }};
    return detail::tune_setting(*this, setting, nprobe_, queries.data(), n, k, target_recall, truth, truth_k);
}

void IVFIndex::enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace) {
    check_not_memory_mapped();
    if (id_map_.slots() != 0 || trained_)
        throw std::logic_error("enable_pq must be called before train()/add()");
    if (sq_) throw std::invalid_argument("enable_pq cannot be combined with enable_sq");
    // Built before the old one is dropped, so a refused codebook changes nothing.
    auto pq = std::make_unique<PQCodebook>(dim_, num_subspaces, centroids_per_subspace);
    pq_ = std::move(pq);
}

void IVFIndex::enable_sq(SQKind kind) {
    check_not_memory_mapped();
    if (id_map_.slots() != 0 || trained_)
        throw std::logic_error("enable_sq must be called before train()/add()");
    if (pq_) throw std::invalid_argument("enable_sq cannot be combined with enable_pq");
    sq_.emplace(ScalarQuantizer(dim_, kind));  // the constructor refuses None before anything changes
}

std::size_t IVFIndex::code_bytes() const { return pq_ ? pq_->num_subspaces() : sq_ ? sq_->code_size() : 0; }

std::uint32_t IVFIndex::file_version() const {
    return sq_ ? detail::kSQFormatVersion : MappedIndex::file_version();
}

void IVFIndex::set_pq_distance(PQDistance d) {
    if (d == PQDistance::SDC && metric() != Metric::L2)
        throw std::invalid_argument("PQDistance.SDC applies only to the L2 metric");
    pq_distance_ = d;
}

void IVFIndex::set_precomputed_tables(bool on) {
    // Under IP and COSINE the inner-product table is built once per query
    // and shared by every list: there is no per-list part to precompute.
    if (on && metric() != Metric::L2)
        throw std::invalid_argument(
            "precomputed tables apply only to the L2 metric: inner-product tables are already shared by every list");
    // Built aside first: if that fails, neither the setting nor the tables change.
    std::vector<float> tables;
    if (on && trained_) tables = precomputed_for(pq_.get(), centroids_);
    use_precomputed_ = on;
    precomputed_ = std::move(tables);
}

const InvertedList* IVFIndex::list(std::uint16_t l) const {
    auto it = lists_.find(l);
    return it == lists_.end() ? nullptr : &it->second;
}

std::size_t IVFIndex::dim() const { return dim_; }

void IVFIndex::check_trained() const {
    if (!trained_) throw std::logic_error("train() has not be run yet");
}

// ---- training ---------------------------------------------------------------

void IVFIndex::train(std::span<const float> data, std::size_t n, std::size_t max_iters,
                     std::optional<std::uint32_t> seed) {
    check_not_memory_mapped();
    if (id_map_.slots() != 0) throw std::logic_error("train() cannot be called after add()");
    if (trained_) throw std::logic_error("train() has already been called");
    if (n < nlist_) throw std::invalid_argument("training set must have at least nlist vectors");

    // COSINE cells are k-means cells of the unit vectors the index will
    // store: the sample is normalised into a copy first, and the codebook
    // learns the residuals of those unit vectors.
    std::vector<float> unit;
    const float* rows = stored_form(data.data(), n, unit);

    // All or nothing: centroids, codebook and tables are computed aside and
    // take effect together once every step has succeeded, so a failed train
    // leaves the index as it was (untrained, its codebook still untrained).
    detail::KMeansResult km = detail::kmeans(rows, n, dim_, dim_, nlist_, max_iters, seed);
    std::vector<float> centroids(km.centroids.begin(), km.centroids.end());

    std::unique_ptr<PQCodebook> pq;
    if (pq_) {
        pq = std::make_unique<PQCodebook>(dim_, pq_->num_subspaces(), pq_->centroids_per_subspace());
        std::vector<float> residuals(n * dim_);
        for (std::size_t i = 0; i < n; ++i) {
            const float* row = rows + i * dim_;
            const float* c = centroids.data() + static_cast<std::size_t>(km.assignments[i]) * dim_;
            detail::residual(row, c, dim_, residuals.data() + i * dim_);
        }
        std::optional<std::uint32_t> pq_seed;
        if (seed) pq_seed = static_cast<std::uint32_t>(*seed + 1u);
        pq->train(residuals, n, max_iters, pq_seed);
    }
    // sq8 learns its ranges on the stored form of the same sample.
    std::optional<ScalarQuantizer> sq;
    if (sq_) sq.emplace(sq_->trained_on(rows, n));
    std::vector<float> tables;
    if (use_precomputed_) tables = precomputed_for(pq.get(), centroids);
    detail::CentroidSketch sketch(centroids.data(), nlist_, dim_);

    detail::check_before_commit();
    centroids_ = std::move(centroids);
    sketch_ = std::move(sketch);
    if (pq) pq_ = std::move(pq);
    if (sq) sq_ = std::move(sq);
    precomputed_ = std::move(tables);
    trained_ = true;
}

// ---- insertion and removal --------------------------------------------------

void IVFIndex::append_entries(std::size_t n, const std::int64_t* ids, const std::uint32_t* assign,
                              const float* data, const std::uint8_t* codes) {
    const std::size_t M = code_bytes();

    // Entries per touched list, so every list can be grown once up front and
    // the appends below never allocate.
    std::vector<std::uint16_t> order(assign, assign + n);
    std::sort(order.begin(), order.end());
    struct Touched {
        std::uint16_t key;
        std::size_t count;
        std::size_t old_entries;
        bool created;
    };
    std::vector<Touched> touched;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && order[j] == order[i]) ++j;
        touched.push_back(Touched{order[i], j - i, 0, false});
        i = j;
    }

    std::size_t prepared = 0;  // touched lists whose old size is recorded
    auto restore_lists = [&]() {
        for (std::size_t t = 0; t < prepared; ++t) {
            auto it = lists_.find(touched[t].key);
            if (it == lists_.end()) continue;
            if (touched[t].created) {
                lists_.erase(it);
                continue;
            }
            InvertedList& list = it->second;
            const std::size_t e = touched[t].old_entries;
            list.ids.owned().resize(e);
            if (M != 0) list.codes.owned().resize(e * M);
            else list.vectors.owned().resize(e * dim_);
        }
    };

    try {
        // Stored in steps of 64 Ki rows; a stop at any step, the last check
        // before the commit included, restores the lists and the id map.
        detail::Progress storing("add", "rows", n);
        for (Touched& t : touched) {
            auto [it, created] = lists_.try_emplace(t.key);
            t.created = created;
            t.old_entries = it->second.ids.size();
            ++prepared;
            InvertedList& list = it->second;
            // Geometric growth: a list filled one row at a time stays linear.
            detail::reserve_geometric(list.ids.owned(), t.old_entries + t.count);
            if (M != 0) detail::reserve_geometric(list.codes.owned(), (t.old_entries + t.count) * M);
            else detail::reserve_geometric(list.vectors.owned(), (t.old_entries + t.count) * dim_);
        }

        const std::uint64_t old_slots = id_map_.slots();
        id_map_.add(n, ids);  // all or nothing by itself
        try {
            const auto first = static_cast<std::uint32_t>(old_slots);
            constexpr std::size_t kStepRows = 65536;
            for (std::size_t i = 0, reported = 0; i < n; ++i) {
                InvertedList& list = lists_.find(static_cast<std::uint16_t>(assign[i]))->second;
                list.ids.owned().push_back(first + static_cast<std::uint32_t>(i));
                if (M != 0) {
                    const std::uint8_t* c = codes + i * M;
                    std::vector<std::uint8_t>& to = list.codes.owned();
                    to.insert(to.end(), c, c + M);
                } else {
                    const float* v = data + i * dim_;
                    std::vector<float>& to = list.vectors.owned();
                    to.insert(to.end(), v, v + dim_);
                }
                if (i + 1 - reported == kStepRows || i + 1 == n) {
                    storing.advance(i + 1 - reported);
                    reported = i + 1;
                }
            }
            detail::check_before_commit();
        } catch (...) {
            id_map_.truncate(old_slots);
            throw;
        }
    } catch (...) {
        restore_lists();
        throw;
    }
}

void IVFIndex::do_add(std::span<const float> vec) {
    check_trained();
    id_map_.check(1, nullptr);
    const auto l = static_cast<std::uint32_t>(detail::nearest_centroid(vec.data(), centroids_.data(), nlist_, dim_));
    std::vector<std::uint8_t> code;
    if (pq_) {
        std::vector<float> residual(dim_);
        detail::residual(vec.data(), centroids_.data() + static_cast<std::size_t>(l) * dim_, dim_, residual.data());
        code = pq_->encode(residual);
    } else if (sq_) {
        code.resize(sq_->code_size());
        sq_->encode(vec.data(), 1, code.data());
    }
    append_entries(1, nullptr, &l, vec.data(), code.data());
}

void IVFIndex::do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) {
    check_trained();
    id_map_.check(n, ids);
    if (n == 0) return;

    // Assigned and encoded before the index changes, so a stop on the way
    // leaves it as it was. Chunks are whole numbers of assign_nearest's
    // blocks: the same products as one call.
    std::vector<std::uint32_t> assign(n);
    {
        detail::Progress assigning("assign", "rows", n);
        constexpr std::size_t kChunk = 16384;
        for (std::size_t start = 0; start < n; start += kChunk) {
            const std::size_t rows = std::min(kChunk, n - start);
            detail::assign_nearest(data.data() + start * dim_, rows, dim_, centroids_.data(), nlist_, dim_,
                                   assign.data() + start, &assigning);
            assigning.advance(rows);
        }
    }

    std::vector<std::uint8_t> codes;
    if (pq_) {
        const std::size_t M = pq_->num_subspaces();
        codes.assign(n * M, 0);
        detail::Progress encoding("encode", "rows", n);
        // Blocks of residuals coded together: each block reads every
        // subspace's centroids into cache once for all its rows. Small
        // batches still spread over every thread.
        constexpr std::size_t kMaxEncodeRows = 256;
        const std::size_t workers = std::max<std::size_t>(1, detail::worker_limit());
        const std::size_t block_rows = std::min(kMaxEncodeRows, (n + workers - 1) / workers);
        const std::size_t blocks = (n + block_rows - 1) / block_rows;
        detail::parallel_for(blocks, [&](std::size_t b) {
            // Per-thread scratch, grown once per thread rather than per block.
            thread_local std::vector<float> residuals;
            const std::size_t start = b * block_rows;
            const std::size_t rows = std::min(block_rows, n - start);
            residuals.resize(block_rows * dim_);
            for (std::size_t r = 0; r < rows; ++r) {
                const float* row = data.data() + (start + r) * dim_;
                const float* c = centroids_.data() + static_cast<std::size_t>(assign[start + r]) * dim_;
                detail::residual(row, c, dim_, residuals.data() + r * dim_);
            }
            pq_->encode_batch(residuals.data(), rows, codes.data() + start * M);
            encoding.advance(rows);
        });
    } else if (sq_) {
        const std::size_t C = sq_->code_size();
        codes.assign(n * C, 0);
        detail::Progress encoding("encode", "rows", n);
        constexpr std::size_t kEncodeRows = 4096;
        detail::parallel_for((n + kEncodeRows - 1) / kEncodeRows, [&](std::size_t b) {
            const std::size_t start = b * kEncodeRows;
            const std::size_t rows = std::min(kEncodeRows, n - start);
            sq_->encode(data.data() + start * dim_, rows, codes.data() + start * C);
            encoding.advance(rows);
        });
    }
    append_entries(n, ids, assign.data(), data.data(), codes.data());
}

std::size_t IVFIndex::do_remove(std::span<const std::int64_t> ids) { return id_map_.remove(ids, nullptr); }

void IVFIndex::do_compact(bool renumber) {
    // Live slots keep their order, so renumbering keeps every list in slot
    // order and every scan offers its entries in the same sequence as before.
    const std::uint64_t slots = id_map_.slots();
    std::vector<std::uint32_t> new_slot(slots);
    std::uint32_t next = 0;
    for (std::uint64_t s = 0; s < slots; ++s)
        if (!id_map_.is_deleted(s)) new_slot[s] = next++;

    // Built aside (lists left empty are dropped), a step of progress per
    // list; the moves after the last check cannot throw.
    const std::size_t M = code_bytes();
    std::unordered_map<std::uint16_t, InvertedList, ListHash> lists;
    lists.max_load_factor(1.0f);
    detail::Progress progress("compact", "rows", slots);
    for (const auto& [key, list] : lists_) {
        std::size_t live = 0;
        for (const std::uint32_t slot : list.ids) live += id_map_.is_deleted(slot) ? 0 : 1;
        progress.advance(list.ids.size() - live);
        if (live == 0) continue;
        InvertedList& out = lists[key];
        std::vector<std::uint32_t>& out_ids = out.ids.owned();
        std::vector<std::uint8_t>& out_codes = out.codes.owned();
        std::vector<float>& out_vectors = out.vectors.owned();
        out_ids.reserve(live);
        if (M != 0) out_codes.reserve(live * M);
        else out_vectors.reserve(live * dim_);
        for (std::size_t e = 0; e < list.ids.size(); ++e) {
            if (id_map_.is_deleted(list.ids[e])) continue;
            out_ids.push_back(new_slot[list.ids[e]]);
            if (M != 0) out_codes.insert(out_codes.end(), list.codes.data() + e * M, list.codes.data() + (e + 1) * M);
            else out_vectors.insert(out_vectors.end(), list.vectors.data() + e * dim_,
                                    list.vectors.data() + (e + 1) * dim_);
        }
        progress.advance(live);
    }
    detail::IdMap map = id_map_.compacted(renumber);
    detail::check_before_commit();
    lists_ = std::move(lists);
    id_map_ = std::move(map);
}

std::vector<std::size_t> IVFIndex::storage_capacities() const {
    std::vector<std::size_t> out;
    for (std::size_t l = 0; l < nlist_; ++l)
        if (const InvertedList* lst = list(static_cast<std::uint16_t>(l)))
            out.insert(out.end(), {l, lst->ids.capacity(), lst->vectors.capacity(), lst->codes.capacity()});
    id_map_.append_capacities(out);
    return out;
}

std::vector<float> IVFIndex::get(std::span<const std::int64_t> ids) const {
    const std::size_t n = ids.size();
    std::vector<std::uint64_t> slots(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = id_map_.live_slot(ids[i]);

    // Where each wanted slot sits: (list, position). Few ids are found by a
    // binary search in every list (slots increase within a list); many by one
    // pass over all entries, whichever touches less.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> where(n);
    if (saturating_mul(n, lists_.size()) <= id_map_.slots()) {
        for (std::size_t i = 0; i < n; ++i) {
            bool found = false;
            for (const auto& [key, list] : lists_) {
                const auto it = std::lower_bound(list.ids.begin(), list.ids.end(), slots[i]);
                if (it != list.ids.end() && *it == slots[i]) {
                    where[i] = {key, static_cast<std::uint32_t>(it - list.ids.begin())};
                    found = true;
                    break;
                }
            }
            // Only a hand-made file can hold a list out of slot order.
            for (auto l = lists_.begin(); !found && l != lists_.end(); ++l)
                for (std::size_t e = 0; e < l->second.ids.size(); ++e)
                    if (l->second.ids[e] == slots[i]) {
                        where[i] = {l->first, static_cast<std::uint32_t>(e)};
                        found = true;
                        break;
                    }
        }
    } else {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> at(id_map_.slots());
        for (const auto& [key, list] : lists_)
            for (std::size_t e = 0; e < list.ids.size(); ++e) at[list.ids[e]] = {key, static_cast<std::uint32_t>(e)};
        for (std::size_t i = 0; i < n; ++i) where[i] = at[slots[i]];
    }

    std::vector<float> out(n * dim_);
    for (std::size_t i = 0; i < n; ++i) {
        const InvertedList& list = lists_.find(where[i].first)->second;
        const std::size_t e = where[i].second;
        float* row = out.data() + i * dim_;
        if (sq_) {
            sq_->decode(list.codes.data() + e * sq_->code_size(), 1, row);
            continue;
        }
        if (!pq_) {
            // memcpy: vectors borrowed from a mapped file need not be aligned.
            std::memcpy(row, list.vectors.data() + e * dim_, dim_ * sizeof(float));
            continue;
        }
        pq_->decode(list.codes.data() + e * pq_->num_subspaces(), row);
        const float* c = centroids_.data() + static_cast<std::size_t>(where[i].first) * dim_;
        for (std::size_t d = 0; d < dim_; ++d) row[d] += c[d];
    }
    return out;
}

// ---- precomputed list tables ------------------------------------------------

std::vector<float> IVFIndex::precomputed_for(const PQCodebook* pq, const std::vector<float>& centroids) const {
    std::vector<float> tables;
    if (pq == nullptr) return tables;
    const std::size_t MK = pq->num_subspaces() * pq->centroids_per_subspace();
    const std::size_t total = saturating_mul(nlist_, MK);
    if (total > kPrecomputedCapBytes / sizeof(float)) return tables;
    tables.resize(total, 0.0f);
    detail::parallel_for(nlist_, [&](std::size_t l) {
        pq->compute_list_term(std::span<const float>(centroids.data() + l * dim_, dim_),
                              std::span<float>(tables.data() + l * MK, MK));
    });
    return tables;
}

void IVFIndex::build_precomputed() {
    std::vector<float> tables;
    if (use_precomputed_ && trained_) tables = precomputed_for(pq_.get(), centroids_);
    precomputed_ = std::move(tables);
}

// ---- persistence ------------------------------------------------------------

void IVFIndex::save(std::ostream& out) const { save_versioned(out, file_version()); }

void IVFIndex::save_versioned(std::ostream& out, std::uint32_t version) const {
    detail::write_header(out, detail::FileKind::IVF, version, metric());
    detail::write_pod<std::uint64_t>(out, dim_);
    detail::write_pod<std::uint64_t>(out, nlist_);
    detail::write_pod<std::uint64_t>(out, nprobe_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    detail::write_pod<std::uint8_t>(out, trained_ ? 1 : 0);
    detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(pq_distance_));
    detail::write_vec(out, centroids_);
    detail::write_pod<std::uint8_t>(out, pq_ ? 1 : 0);
    if (pq_) pq_->save(out);
    if (version >= detail::kSQFormatVersion) {
        if (sq_) sq_->save(out);
        else detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(SQKind::None));
    }
    for (std::size_t l = 0; l < nlist_; ++l) {
        auto it = lists_.find(static_cast<std::uint16_t>(l));
        if (it == lists_.end()) {
            detail::write_pod<std::uint64_t>(out, 0);  // no ids
            detail::write_pod<std::uint64_t>(out, 0);  // no entries
            continue;
        }
        detail::write_vec(out, it->second.ids);
        if (pq_ || sq_) detail::write_vec(out, it->second.codes);
        else detail::write_vec(out, it->second.vectors);
    }
    id_map_.save(out, version);
}

std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    using detail::read_pod;
    using detail::read_vec;
    using detail::throw_corrupt;

    const auto dim = read_pod<std::uint64_t>(in);
    const auto nlist = read_pod<std::uint64_t>(in);
    const auto nprobe = read_pod<std::uint64_t>(in);
    const auto slot_count = read_pod<std::uint64_t>(in);
    const auto trained = read_pod<std::uint8_t>(in);
    const auto pq_distance = read_pod<std::uint8_t>(in);
    if (dim == 0 || slot_count > detail::IdMap::kMaxSlots || trained > 1) throw_corrupt("invalid IVFIndex shape");

    std::unique_ptr<IVFIndex> index(new IVFIndex(dim, nlist, 1, false, metric, false));
    if (dim > std::numeric_limits<std::uint64_t>::max() / nlist) throw_corrupt("invalid IVFIndex shape");
    index->set_nprobe(nprobe);
    index->centroids_ = read_vec<float>(in, nlist * dim);
    // SDC has no inner-product meaning (set_pq_distance refuses it).
    if (pq_distance > 1 || (pq_distance == static_cast<std::uint8_t>(PQDistance::SDC) && metric != Metric::L2))
        throw_corrupt("invalid IVFIndex shape");
    if (!trained && slot_count != 0) throw_corrupt("invalid IVFIndex shape");
    if (trained ? index->centroids_.size() != nlist * dim : !index->centroids_.empty())
        throw_corrupt("invalid IVFIndex shape");

    const auto has_codebook = read_pod<std::uint8_t>(in);
    std::size_t M = 0;
    std::size_t K = 0;
    if (has_codebook != 0) {
        index->pq_ = PQCodebook::load(in);
        if (index->pq_->dim() != dim) throw_corrupt("invalid IVFIndex shape");
        M = index->pq_->num_subspaces();
        K = index->pq_->centroids_per_subspace();
    }
    if (version >= detail::kSQFormatVersion) {
        const SQKind kind = ScalarQuantizer::load_kind(in);
        if (kind != SQKind::None) {
            if (index->pq_) throw_corrupt("IVF index holds both a PQ codebook and a scalar quantizer");
            index->sq_.emplace(ScalarQuantizer::load_body(in, dim, kind, trained == 1));
            M = index->sq_->code_size();
        }
    }

    std::uint64_t total = 0;
    for (std::size_t l = 0; l < nlist; ++l) {
        // The lists' arrays are used in place from a mapped file.
        detail::Section<std::uint32_t> ids = detail::read_section<std::uint32_t>(in, slot_count);
        const std::size_t c = ids.size();
        detail::Section<std::uint8_t> codes;
        detail::Section<float> vectors;
        if (index->pq_ || index->sq_) {
            const std::size_t want = saturating_mul(c, M);
            codes = detail::read_section<std::uint8_t>(in, want);
            if (codes.size() != want) throw_corrupt("IVF code length mismatch");
        } else {
            const std::size_t want = saturating_mul(c, dim);
            vectors = detail::read_section<float>(in, want);
            if (vectors.size() != want) throw_corrupt("IVF vector length mismatch");
        }
        if (c > 0) {
            for (const std::uint32_t slot : ids)
                if (slot >= slot_count) throw_corrupt("IVF id out of range");
            // A code byte of K or more would index past its subspace's table row.
            if (index->pq_ && K < 256)
                for (const std::uint8_t b : codes)
                    if (b >= K) throw_corrupt("IVF code out of range");
            InvertedList& list = index->lists_[static_cast<std::uint16_t>(l)];
            list.ids = std::move(ids);
            list.codes = std::move(codes);
            list.vectors = std::move(vectors);
        }
        total += c;
    }
    if (total != slot_count) throw_corrupt("invalid IVFIndex shape");

    // Every slot must sit in exactly one list. The total matches the slot
    // count here, so this bitmap is bounded by the entries actually read.
    {
        std::vector<bool> seen(slot_count, false);
        for (const auto& [key, list] : index->lists_) {
            for (const std::uint32_t slot : list.ids) {
                if (seen[slot]) throw_corrupt("IVF duplicate slot");
                seen[slot] = true;
            }
        }
    }

    index->trained_ = trained == 1;
    if (index->trained_) index->sketch_ = detail::CentroidSketch(index->centroids_.data(), nlist, dim);
    index->pq_distance_ = static_cast<PQDistance>(pq_distance);
    index->id_map_ = detail::IdMap::load(in, slot_count, version);
    index->build_precomputed();
    return index;
}

}  // namespace tarn
