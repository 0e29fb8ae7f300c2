// IVFIndex's scans and search entry: query and query_filtered through
// coarse() and scan(), query_batch and query_batch_filtered through
// coarse_batch() and scan_one_probe (nprobe 1 over full vectors) or
// scan_list_major (with scan_codes for PQ, score_sq_multi for SQ), each
// batch answer identical to
// scan() over the same probes, under every metric. Probe selection is in
// ivf_probe.cpp. Nothing here changes the index (the codebook builds its SDC
// table once, on first use); workers write only their own pairs' distance
// runs and answers, and reuse thread_local scratch sized per shape.
// Per-entry scoring uses the kernels of kernels/pq_scan.h and
// kernels/sq_scan.h; short PQ lists are scored split (ivf_split.cpp) on both
// paths alike.
#include "ivf/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>


#include "kernels/distance.h"
#include "kernels/pq_scan.h"
#include "kernels/sq_scan.h"
#include "kernels/unaligned.h"
#include "search/row_scoring.h"
#include "search/selection.h"
#include "core/parallel.h"
#include "core/sizes.h"

namespace tarn {
namespace {

constexpr std::size_t kMaxBlockQueries = 1024;
constexpr std::size_t kBlockScoreBytes = 33554432;     // 32 MiB of nlist-float rows per query_batch block
constexpr std::size_t kListMajorFloats = std::size_t{1} << 23;  // 32 MiB of distance runs per chunk
constexpr std::size_t kInnerChunkBytes = std::size_t{1} << 20;  // 1 MiB of per-query tables per list-major chunk
constexpr std::size_t kPairsPerList = 4;
// Split lists' transposed codes and gathered terms prepared once per batch
// block (5 bytes per code byte): 64 MiB covers 3.3 M codes of M 16.
constexpr std::size_t kSplitPrepBytes = std::size_t{64} << 20;
// ADC (plain or precomputed) builds, and Dot interleaves, a list's tables
// eight (query, list) pairs at a time once this many remain: below it the
// unused lanes' table work costs more than the shared lookups save.
constexpr std::size_t kMinTableLanes = 4;
// Dot's tables are the queries' own, so the eight-pair step only copies them
// into the interleaved layout (M * K * 8 floats, 256 KiB at M 32, K 256) to
// save gathers over the list's codes: it pays from lists of about 1.5 K
// entries (measured at dim 128, M 32, K 256, one core: 15% slower at K
// entries, 20% faster at 2 K, twice as fast at 4 K, twice as slow at K / 8).
// Shorter lists go two pairs at a time, reading the tables in place.
constexpr std::size_t kDotLanesEntriesPerTwoK = 3;  // eight at a time from E >= 3 K / 2
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
using detail::saturating_mul;
using detail::ScanSelection;

using detail::prefetch_ahead;
using detail::score_vectors;
using detail::score_codes;
using detail::transpose_codes;
using detail::score_codes_multi;
using detail::score_codes_x8;
using detail::precomputed_tables_x8;
using detail::interleave_tables_x8;
using detail::add_to_run;

// The n probes grouped by list, a counting sort stable in probe order: the
// probes of list l are order[first[l] .. first[l + 1]). first is resized to
// nlist + 1 entries and order to n.
void group_by_list(const IVFIndex::Probe* probes, std::size_t n, std::size_t nlist, std::vector<std::uint32_t>& first,
                   std::vector<std::uint32_t>& order) {
    first.assign(nlist + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) ++first[probes[i].list + 1u];
    for (std::size_t l = 0; l < nlist; ++l) first[l + 1] += first[l];
    order.resize(n);
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[fill[probes[i].list]++] = static_cast<std::uint32_t>(i);
}

}  // namespace

// ---- search -----------------------------------------------------------------

IVFIndex::Scoring IVFIndex::scoring() const {
    if (sq_) return Scoring::Sq;
    if (!pq_) return Scoring::Vectors;
    // SDC and precomputed tables are refused under IP and COSINE.
    if (metric() != Metric::L2) return Scoring::Dot;
    if (pq_distance_ == PQDistance::SDC) return Scoring::Sdc;
    return precomputed_.empty() ? Scoring::Adc : Scoring::Precomputed;
}

void IVFIndex::dot_table(const float* query, float* out) const {
    // The codebook's inner-product table, -2 q_m.codeword as a chain of
    // fused steps fma(-2 q_d, c_d, acc) over the subspace's coordinates,
    // vectorised across codewords, halved: scaling by two commutes with
    // rounding (short of overflow and of the subnormal range), so each entry
    // is the same chain with -q_d, rounded once per step.
    const std::size_t MK = pq_->num_subspaces() * pq_->centroids_per_subspace();
    pq_->compute_inner_table(std::span<const float>(query, dim_), std::span<float>(out, MK));
    for (std::size_t j = 0; j < MK; ++j) out[j] *= 0.5f;
}

float IVFIndex::dot_base(const Probe& p) const { return detail::from_dot(metric(), -p.distance); }

void IVFIndex::fit_scratch(ProbeScratch& t) const {
    if (!pq_) return;
    const std::size_t M = pq_->num_subspaces();
    t.table.resize(M * pq_->centroids_per_subspace());
    if (scoring() == Scoring::Adc) t.block.resize(t.table.size());
    t.residual.resize(dim_);
    t.qcode.resize(M);
    t.rows.resize(M);
}

const float* IVFIndex::list_block(Scoring mode, std::size_t l, float* buffer) const {
    const std::size_t MK = pq_->num_subspaces() * pq_->centroids_per_subspace();
    if (mode == Scoring::Precomputed) return precomputed_.data() + l * MK;
    if (mode != Scoring::Adc) return nullptr;
    pq_->compute_list_term(std::span<const float>(centroids_.data() + l * dim_, dim_), std::span<float>(buffer, MK));
    return buffer;
}

void IVFIndex::probe_rows(Scoring mode, const float* query, const float* inner, const float* block, const Probe& p,
                          ProbeScratch& t) const {
    const PQCodebook& pq = *pq_;
    const std::size_t M = pq.num_subspaces();
    const std::size_t K = pq.centroids_per_subspace();
    const std::size_t MK = M * K;
    if (mode == Scoring::Dot) {
        // The query's own table, whatever the list.
        for (std::size_t s = 0; s < M; ++s) t.rows[s] = inner + s * K;
        return;
    }
    if (mode == Scoring::Precomputed || mode == Scoring::Adc) {
        for (std::size_t j = 0; j < MK; ++j) t.table[j] = inner[j] + block[j];
        // The coarse distance counts once per code: in subspace 0's row.
        for (std::size_t j = 0; j < K; ++j) t.table[j] += p.distance;
    } else {
        // SDC: row q[s] of each subspace's symmetric table, so summing it
        // over a code gives exactly distance_sdc(q, code), in the same order.
        const float* c = centroids_.data() + static_cast<std::size_t>(p.list) * dim_;
        detail::residual(query, c, dim_, t.residual.data());
        pq.encode_into(t.residual, t.qcode.data(), nullptr);
        const float* sdc_table = pq.sdc_table().data();
        for (std::size_t s = 0; s < M; ++s) t.rows[s] = sdc_table + (s * K + t.qcode[s]) * K;
        return;
    }
    for (std::size_t s = 0; s < M; ++s) t.rows[s] = t.table.data() + s * K;
}

void IVFIndex::probe_rows_pair(Scoring mode, const float* const* queries, const float* const* inner,
                               const float* block, const Probe* const* p, ProbeScratch* t) const {
    const std::size_t M = pq_->num_subspaces();
    const std::size_t K = pq_->centroids_per_subspace();
    const std::size_t MK = M * K;
    if (mode == Scoring::Precomputed || mode == Scoring::Adc) {
        // probe_rows' sums, the list's block read once for both.
        float* __restrict t0 = t[0].table.data();
        float* __restrict t1 = t[1].table.data();
        const float* in0 = inner[0];
        const float* in1 = inner[1];
        for (std::size_t j = 0; j < MK; ++j) {
            t0[j] = in0[j] + block[j];
            t1[j] = in1[j] + block[j];
        }
        for (std::size_t j = 0; j < K; ++j) {
            t0[j] += p[0]->distance;
            t1[j] += p[1]->distance;
        }
    } else {
        for (std::size_t i = 0; i < 2; ++i) probe_rows(mode, queries[i], inner[i], block, *p[i], t[i]);
        return;
    }
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t s = 0; s < M; ++s) t[i].rows[s] = t[i].table.data() + s * K;
}

std::vector<Neighbor> IVFIndex::scan(std::span<const float> query, std::span<const Probe> probes, std::size_t k,
                                     const SlotFilter* filter) const {
    if (k == 0) return {};
    const Scoring mode = scoring();

    // Entries the probes can offer: bounds the candidate reserve (k itself is
    // unbounded) and sizes the per-scan score buffer.
    std::size_t offered = 0;
    std::size_t longest = 0;
    for (const Probe& p : probes) {
        auto it = lists_.find(p.list);
        if (it == lists_.end()) continue;
        const std::size_t e = it->second.ids.size();
        offered = offered > kSizeMax - e ? kSizeMax : offered + e;
        longest = std::max(longest, e);
    }
    ScanSelection selection(id_map_, k, offered, filter);

    // Per-scan buffers, reused for every probed list.
    ProbeScratch scratch;
    fit_scratch(scratch);
    std::vector<float> inner;
    std::vector<float> scores(longest);
    std::vector<std::uint8_t> split_codes;
    std::vector<float> split_terms;
    if (mode == Scoring::Precomputed || mode == Scoring::Adc) {
        inner.resize(scratch.table.size());
        pq_->compute_inner_table(query, inner);
    } else if (mode == Scoring::Dot) {
        // Built once for every probed list.
        inner.resize(scratch.table.size());
        dot_table(query.data(), inner.data());
    }

    for (const Probe& p : probes) {
        auto it = lists_.find(p.list);
        if (it == lists_.end()) continue;
        const InvertedList& list = it->second;
        const std::size_t E = list.ids.size();
        if (mode == Scoring::Vectors) {
            score_vectors(metric(), query.data(), list.vectors.data(), E, dim_, scores.data());
        } else if (mode == Scoring::Sq) {
            detail::score_sq(metric(), sq_->layout(), query.data(), list.codes.data(), E, scores.data());
        } else if (split_pays(mode, E)) {
            const std::size_t stride = split_stride(E);
            split_codes.resize(scratch.rows.size() * stride);
            split_terms.resize(scratch.rows.size() * stride);
            prepare_split(mode, list, p.list, split_codes.data(), split_terms.data());
            const float* in = inner.data();
            float* out = scores.data();
            score_split(list, split_codes.data(), split_terms.data(), &in, &p.distance, 1, &out);
        } else {
            const float* block = list_block(mode, p.list, scratch.block.data());
            probe_rows(mode, query.data(), inner.data(), block, p, scratch);
            score_codes(scratch.rows.data(), list.codes.data(), E, scratch.rows.size(), scores.data());
            if (mode == Scoring::Dot) add_to_run(dot_base(p), scores.data(), E);
        }
        selection.offer_run(scores.data(), list.ids.data(), E);
    }
    return selection.finish();
}

std::vector<std::vector<Neighbor>> IVFIndex::search(Form form, const float* queries, std::size_t n, std::size_t k,
                                                    const SlotFilter* const* filters) const {
    check_trained();
    check_filters(filters, n);
    std::vector<std::vector<Neighbor>> results(n);
    if (n == 0 || k == 0) return results;
    if (form == Form::single) {
        const std::span<const float> x(queries, dim_);
        const std::vector<Probe> probes = coarse(x);
        results[0] = scan(x, probes, k, filters != nullptr ? filters[0] : nullptr);
        return results;
    }
    const std::size_t block = query_block_size(nlist_);
    std::vector<Probe> probes(std::min(block, n) * nprobe_);
    detail::Progress progress("query", "queries", n);
    for (std::size_t s = 0; s < n; s += block) {
        const std::size_t f = std::min(block, n - s);
        coarse_batch(queries + s * dim_, f, probes.data());
        const SlotFilter* const* block_filters = filters != nullptr ? filters + s : nullptr;
        if (nprobe_ == 1 && scoring() == Scoring::Vectors)
            scan_one_probe(queries + s * dim_, f, probes.data(), k, results.data() + s, progress, block_filters);
        else
            scan_list_major(queries + s * dim_, f, probes.data(), k, results.data() + s, progress, block_filters);
    }
    return results;
}

std::size_t IVFIndex::chunk_queries(std::size_t inner_floats, std::size_t nlist, std::size_t nprobe) {
    if (inner_floats == 0) return kSizeMax;
    // A chunk's inner tables stay in a core's second-level cache while its
    // lists are scored (each pair's table reads its query's), unless that
    // leaves fewer than kPairsPerList (query, probe) pairs per list, which
    // share the list's transposed codes and block.
    const std::size_t by_cache = kInnerChunkBytes / saturating_mul(inner_floats, sizeof(float));
    const std::size_t by_pairs = saturating_mul(kPairsPerList, nlist) / std::max<std::size_t>(nprobe, 1);
    return std::max<std::size_t>({1, by_cache, by_pairs});
}

std::size_t IVFIndex::query_block_size(std::size_t nlist) {
    if (nlist == 0) return kMaxBlockQueries;
    const std::size_t by_bytes = kBlockScoreBytes / saturating_mul(nlist, 4);
    return std::max<std::size_t>(1, std::min(by_bytes, kMaxBlockQueries));
}

void IVFIndex::scan_one_probe(const float* queries, std::size_t n, const Probe* probes, std::size_t k,
                              std::vector<Neighbor>* out, detail::Progress& progress,
                              const SlotFilter* const* filters) const {
    // Queries grouped by list, in query order.
    std::vector<std::uint32_t> first, order;
    group_by_list(probes, n, nlist_, first, order);
    // Lists that never received an entry answer their queries with nothing
    // (out[i] stays empty).
    std::vector<std::pair<std::uint16_t, const InvertedList*>> touched;
    std::size_t unlisted = 0;
    for (std::size_t l = 0; l < nlist_; ++l) {
        if (first[l + 1] == first[l]) continue;
        if (const InvertedList* lst = list(static_cast<std::uint16_t>(l)))
            touched.emplace_back(static_cast<std::uint16_t>(l), lst);
        else
            unlisted += first[l + 1] - first[l];
    }
    progress.advance(unlisted);

    detail::parallel_for(touched.size(), [&](std::size_t g) {
        progress.check();
        const auto [l, lst] = touched[g];
        const std::size_t E = lst->ids.size();
        const std::uint32_t* ids = lst->ids.data();
        const float* vecs = lst->vectors.data();
        const std::uint32_t* members = order.data() + first[l];
        const std::size_t m = first[l + 1] - first[l];
        auto selection = [&](std::uint32_t i) {
            return ScanSelection(id_map_, k, E, filters != nullptr ? filters[i] : nullptr);
        };
        std::size_t j = 0;
        for (; j + 4 <= m; j += 4) {
            const std::uint32_t qi[4] = {members[j], members[j + 1], members[j + 2], members[j + 3]};
            const float* q[4] = {queries + qi[0] * dim_, queries + qi[1] * dim_, queries + qi[2] * dim_,
                                 queries + qi[3] * dim_};
            ScanSelection sel[4] = {selection(qi[0]), selection(qi[1]), selection(qi[2]), selection(qi[3])};
            float d[4];
            for (std::size_t e = 0; e < E; ++e) {
                prefetch_ahead(vecs, e * dim_, dim_, E * dim_);
                detail::pair_distance_x4(metric(), q, vecs + e * dim_, dim_, d);
                const std::uint32_t slot = detail::load_unaligned(ids + e);  // ids may be mapped, unaligned
                for (std::size_t t = 0; t < 4; ++t) sel[t].offer(d[t], slot);
            }
            for (std::size_t t = 0; t < 4; ++t) out[qi[t]] = sel[t].finish();
        }
        constexpr std::size_t kBlock = 64;  // a multiple of score_vectors' four
        float d[kBlock];
        for (; j < m; ++j) {
            const std::uint32_t qi = members[j];
            ScanSelection sel = selection(qi);
            for (std::size_t e0 = 0; e0 < E; e0 += kBlock) {
                const std::size_t b = std::min(kBlock, E - e0);
                score_vectors(metric(), queries + qi * dim_, vecs + e0 * dim_, b, dim_, d, E - e0);
                for (std::size_t e = 0; e < b; ++e) sel.offer(d[e], detail::load_unaligned(ids + e0 + e));
            }
            out[qi] = sel.finish();
        }
        progress.advance(m);
    });
}

// List-major search of n queries with nprobe probes each. Every probed list
// is read once for all the queries that probe it: its entries are scored
// against those queries with the exact kernels under the metric (vectors,
// and SQ codes decoded a block at a time) or against each query's own table for that list, built as scan() builds it
// (codes; Dot: the query's one table and the list's base term), into one
// distance run per (query, probe). Each query then offers its runs in its own
// probe order to its own selection, which is exactly what scan() would have
// offered it. Queries go in chunks whose runs (and, in Precomputed and Dot
// modes, per-query tables) fit kListMajorFloats (at least one query), of at
// most chunk_queries() queries.
void IVFIndex::scan_list_major(const float* queries, std::size_t n, const Probe* probes, std::size_t k,
                               std::vector<Neighbor>* out, detail::Progress& progress,
                               const SlotFilter* const* filters) const {
    const std::size_t P = nprobe_;
    const Scoring mode = scoring();
    const std::size_t M = pq_ ? pq_->num_subspaces() : 0;
    const std::size_t MK = M * (pq_ ? pq_->centroids_per_subspace() : 0);
    // Every mode but SDC scores codes from a table per query (MK floats).
    const bool query_tables = mode == Scoring::Precomputed || mode == Scoring::Adc || mode == Scoring::Dot;
    const std::size_t inner_floats = query_tables ? MK : 0;
    if (mode == Scoring::Sdc) pq_->sdc_table();  // built once, before the workers ask for it
    std::vector<const InvertedList*> probed(n * P);
    std::vector<std::size_t> run(n * P + 1);
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> order;
    // One distance buffer for every chunk (grown, never shrunk): every float
    // is written before it is read.
    std::unique_ptr<float[]> dist;
    std::size_t dist_floats = 0;
    // The chunk's per-query tables, likewise.
    std::unique_ptr<float[]> inner;
    std::size_t inner_capacity = 0;
    // Every list's record by number, from one walk of the list map (a probe
    // names its list by number; far more probes than lists at nprobe > 1).
    std::vector<const InvertedList*> by_number(nlist_, nullptr);
    for (const auto& [key, lst] : lists_) by_number[key] = &lst;
    for (std::size_t i = 0; i < n * P; ++i) probed[i] = by_number[probes[i].list];
    const std::size_t max_chunk = chunk_queries(inner_floats, nlist_, P);
    // The transposed codes and gathered terms of every split list that two
    // or more of this block's pairs probe, built once for all its chunks
    // (each list's term table read once, not once per chunk), within
    // kSplitPrepBytes. Their pairs are scored query by query, right after
    // the query's inner table (below), not list by list. Lists probed once,
    // or beyond the bound, go list by list through scan_codes, which
    // prepares them per chunk. Same kernel, same floats.
    std::vector<std::size_t> split_at(nlist_, kSizeMax);
    std::vector<std::uint16_t> split_lists;
    std::size_t split_total = 0;
    if (mode == Scoring::Precomputed || mode == Scoring::Adc) {
        std::vector<std::uint32_t> probed_by(nlist_, 0);
        for (std::size_t i = 0; i < n * P; ++i) ++probed_by[probes[i].list];
        for (std::size_t i = 0; i < n * P; ++i) {
            const std::uint16_t l = probes[i].list;
            const InvertedList* lst = probed[i];
            if (lst == nullptr || probed_by[l] < 2 || split_at[l] != kSizeMax || !split_pays(mode, lst->ids.size()))
                continue;
            const std::size_t size = M * split_stride(lst->ids.size());
            if ((split_total + size) * (sizeof(float) + 1) > kSplitPrepBytes) break;
            split_at[l] = split_total;
            split_total += size;
            split_lists.push_back(l);
        }
    }
    const auto split_codes = std::make_unique_for_overwrite<std::uint8_t[]>(split_total);
    const auto split_terms = std::make_unique_for_overwrite<float[]>(split_total);
    detail::parallel_for(split_lists.size(), [&](std::size_t g) {
        const std::uint16_t l = split_lists[g];
        prepare_split(mode, *by_number[l], l, split_codes.get() + split_at[l], split_terms.get() + split_at[l]);
    });

    for (std::size_t a = 0; a < n;) {
        // Chunk [a, b): offsets of every (query, probe) run.
        std::size_t b = a, total = 0;
        while (b < n) {
            std::size_t len = inner_floats;
            for (std::size_t t = 0; t < P; ++t)
                if (const InvertedList* l = probed[b * P + t]) len += l->ids.size();
            if (b > a && (b - a >= max_chunk || total + (b - a) * inner_floats + len > kListMajorFloats)) break;
            for (std::size_t t = 0; t < P; ++t) {
                run[(b - a) * P + t] = total;
                if (const InvertedList* l = probed[b * P + t]) total += l->ids.size();
            }
            ++b;
        }
        const std::size_t pairs = (b - a) * P;
        run[pairs] = total;
        if (total > dist_floats) {
            dist.reset();
            dist = std::make_unique_for_overwrite<float[]>(total);
            dist_floats = total;
        }
        if (inner_floats != 0) {
            if ((b - a) * inner_floats > inner_capacity) {
                inner.reset();
                inner = std::make_unique_for_overwrite<float[]>((b - a) * inner_floats);
                inner_capacity = (b - a) * inner_floats;
            }
            detail::parallel_for(b - a, [&](std::size_t i) {
                const float* q = queries + (a + i) * dim_;
                float* table = inner.get() + i * inner_floats;
                if (mode == Scoring::Dot) {
                    dot_table(q, table);
                    return;
                }
                pq_->compute_inner_table(std::span<const float>(q, dim_), std::span<float>(table, inner_floats));
                // The query's pairs on prepared split lists, scored while its
                // table is still in the first-level cache (a short list's
                // codes and terms are a quarter of the table's bytes).
                for (std::size_t t = 0; t < P; ++t) {
                    const std::size_t pair = (a + i) * P + t;
                    const std::size_t at = split_at[probes[pair].list];
                    if (at == kSizeMax) continue;
                    float* out = dist.get() + run[i * P + t];
                    const float* in = table;
                    score_split(*probed[pair], split_codes.get() + at, split_terms.get() + at, &in,
                                &probes[pair].distance, 1, &out);
                }
            });
        }

        // Pairs grouped by list, in pair order.
        group_by_list(probes + a * P, pairs, nlist_, first, order);
        // With several workers, largest tasks (entries times pairs) claimed
        // first, so the last claims are short and no worker idles long
        // behind a long list at the end; ties in list order. The order of
        // tasks changes no answer: each writes only its own pairs' runs.
        std::vector<std::pair<std::size_t, std::uint16_t>> by_work;
        for (std::size_t l = 0; l < nlist_; ++l)
            if (first[l + 1] > first[l])
                if (const InvertedList* lst = by_number[l]; lst != nullptr && split_at[l] == kSizeMax)
                    by_work.emplace_back(lst->ids.size() * (first[l + 1] - first[l]), static_cast<std::uint16_t>(l));
        if (detail::worker_limit() > 1)
            std::sort(by_work.begin(), by_work.end(), [](const auto& x, const auto& y) {
                return x.first > y.first || (x.first == y.first && x.second < y.second);
            });
        std::vector<std::uint16_t> touched(by_work.size());
        for (std::size_t g = 0; g < by_work.size(); ++g) touched[g] = by_work[g].second;

        detail::parallel_for(touched.size(), [&](std::size_t g) {
            progress.check();
            const std::uint16_t l = touched[g];
            const InvertedList& lst = *by_number[l];
            const std::size_t E = lst.ids.size();
            const std::uint32_t* members = order.data() + first[l];
            const std::size_t m = first[l + 1] - first[l];
            if (mode == Scoring::Sq) {
                // Each block of the list's codes decoded once for every pair
                // that probes it.
                thread_local std::vector<const float*> q;
                thread_local std::vector<float*> dst;
                q.resize(m);
                dst.resize(m);
                for (std::size_t j = 0; j < m; ++j) {
                    q[j] = queries + (a + members[j] / P) * dim_;
                    dst[j] = dist.get() + run[members[j]];
                }
                detail::score_sq_multi(metric(), sq_->layout(), q.data(), m, lst.codes.data(), E, dst.data());
                return;
            }
            if (mode != Scoring::Vectors) {
                scan_codes(mode, lst, queries + a * dim_, probes + a * P, inner.get(), members, m, run.data(),
                           dist.get());
                return;
            }
            const float* vecs = lst.vectors.data();
            // Four queries per kernel call while four remain; the rest one at
            // a time, four entries per call.
            std::size_t j = 0;
            float d[4];
            for (; j + 4 <= m; j += 4) {
                const float* q[4];
                float* dst[4];
                for (std::size_t t = 0; t < 4; ++t) {
                    const std::uint32_t pair = members[j + t];
                    q[t] = queries + (a + pair / P) * dim_;
                    dst[t] = dist.get() + run[pair];
                }
                for (std::size_t e = 0; e < E; ++e) {
                    prefetch_ahead(vecs, e * dim_, dim_, E * dim_);
                    detail::pair_distance_x4(metric(), q, vecs + e * dim_, dim_, d);
                    dst[0][e] = d[0];
                    dst[1][e] = d[1];
                    dst[2][e] = d[2];
                    dst[3][e] = d[3];
                }
            }
            for (; j < m; ++j) {
                const std::uint32_t pair = members[j];
                score_vectors(metric(), queries + (a + pair / P) * dim_, vecs, E, dim_, dist.get() + run[pair]);
            }
        });

        detail::parallel_for(b - a, [&](std::size_t i) {
            ScanSelection selection(id_map_, k, run[(i + 1) * P] - run[i * P],
                                    filters != nullptr ? filters[a + i] : nullptr);
            for (std::size_t t = 0; t < P; ++t) {
                const InvertedList* lst = probed[(a + i) * P + t];
                if (lst == nullptr) continue;
                selection.offer_run(dist.get() + run[i * P + t], lst->ids.data(), lst->ids.size());
            }
            out[a + i] = selection.finish();
            progress.advance(1);
        });
        a = b;
    }
}

// One list's codes against the m (query, probe) pairs of a chunk that probe
// it (members: pair numbers; pair i is query i / nprobe of the chunk, probe
// i). ADC, plain or precomputed, and Dot over long lists take the pairs
// eight at a time while at least kMinTableLanes remain: their tables are
// built (Dot: the queries' own tables copied) interleaved and each code byte
// is looked up once for all eight. The rest (and SDC) go two at a time over codes
// transposed once, each pair's table built just before its scoring, so both
// tables are still in cache. Dot then adds each pair's base term to its run,
// as scan() does. Lists short enough for split_pays (ivf_split.cpp) build no
// per-pair table at all: score_split takes all their pairs, as scan() does
// one.
void IVFIndex::scan_codes(Scoring mode, const InvertedList& lst, const float* queries, const Probe* probes,
                          const float* inner, const std::uint32_t* members, std::size_t m, const std::size_t* run,
                          float* dist) const {
    const std::size_t P = nprobe_;
    const std::size_t M = pq_->num_subspaces();
    const std::size_t MK = M * pq_->centroids_per_subspace();
    const std::size_t E = lst.ids.size();
    const std::size_t stride = (E + 7) / 8 * 8;
    // Per-thread buffers, sized once per shape rather than per list.
    struct CodeScratch {
        std::vector<std::uint8_t> codes_t;
        ProbeScratch pair[2];
    };
    const auto query_of = [&](std::uint32_t pair) { return queries + pair / P * dim_; };
    const auto inner_of = [&](std::uint32_t pair) { return mode == Scoring::Sdc ? nullptr : inner + pair / P * MK; };
    const auto add_base = [&](std::uint32_t pair, float* run_dst) {
        if (mode == Scoring::Dot) add_to_run(dot_base(probes[pair]), run_dst, E);
    };
    const std::size_t list = probes[members[0]].list;
    if (split_pays(mode, E)) {
        // Short list: no per-pair tables.
        thread_local std::vector<std::uint8_t> split_codes;
        thread_local std::vector<float> split_terms;
        split_codes.resize(M * stride);
        split_terms.resize(M * stride);
        prepare_split(mode, lst, list, split_codes.data(), split_terms.data());
        thread_local std::vector<const float*> in;
        thread_local std::vector<float> coarse;
        thread_local std::vector<float*> dst;
        in.resize(m);
        coarse.resize(m);
        dst.resize(m);
        for (std::size_t r = 0; r < m; ++r) {
            in[r] = inner_of(members[r]);
            coarse[r] = probes[members[r]].distance;
            dst[r] = dist + run[members[r]];
        }
        score_split(lst, split_codes.data(), split_terms.data(), in.data(), coarse.data(), m, dst.data());
        return;
    }
    // The list's term table (ADC: built here, once for all its pairs).
    static thread_local std::vector<float> block_buffer;
    if (mode == Scoring::Adc && block_buffer.size() < MK) block_buffer.resize(MK);
    const float* block = list_block(mode, list, block_buffer.data());
    std::size_t j = 0;
    const bool lanes_pay = mode == Scoring::Adc || mode == Scoring::Precomputed ||
                           (mode == Scoring::Dot && 2 * E >= kDotLanesEntriesPerTwoK * pq_->centroids_per_subspace());
    const std::size_t min_lanes = lanes_pay ? kMinTableLanes : kSizeMax;
    if (m - j >= min_lanes) {
        // Eight pairs' tables built and read together, interleaved, the last
        // real pair standing in for lanes beyond the list's pairs (computed,
        // never stored).
        const std::size_t K = pq_->centroids_per_subspace();
        static thread_local std::vector<float> tables;
        if (tables.size() < MK * 8) tables.resize(MK * 8);
        while (m - j >= min_lanes) {
            const std::size_t lanes = std::min<std::size_t>(8, m - j);
            float* dst[8];
            const float* in[8];
            float coarse[8];
            for (std::size_t r = 0; r < 8; ++r) {
                const std::uint32_t pair = members[j + std::min(r, lanes - 1)];
                dst[r] = dist + run[pair];
                in[r] = inner_of(pair);
                coarse[r] = probes[pair].distance;  // ADC only
            }
            if (mode == Scoring::Dot)
                interleave_tables_x8(in, M, K, tables.data());
            else
                precomputed_tables_x8(in, block, coarse, M, K, tables.data());
            score_codes_x8(tables.data(), K, lst.codes.data(), E, M, dst, lanes);
            for (std::size_t r = 0; r < lanes; ++r) add_base(members[j + r], dst[r]);
            j += lanes;
        }
    }
    if (j == m) return;
    static thread_local CodeScratch scratch;
    if (scratch.codes_t.size() < M * stride) scratch.codes_t.resize(M * stride);
    fit_scratch(scratch.pair[0]);
    fit_scratch(scratch.pair[1]);
    std::uint8_t* codes_t = scratch.codes_t.data();
    transpose_codes(lst.codes.data(), E, M, stride, codes_t);
    for (; j + 2 <= m; j += 2) {
        const std::uint32_t a = members[j], b = members[j + 1];
        const float* q[2] = {query_of(a), query_of(b)};
        const float* in[2] = {inner_of(a), inner_of(b)};
        const Probe* p[2] = {probes + a, probes + b};
        probe_rows_pair(mode, q, in, block, p, scratch.pair);
        float* dst[2] = {dist + run[a], dist + run[b]};
        const float* const* rows[2] = {scratch.pair[0].rows.data(), scratch.pair[1].rows.data()};
        score_codes_multi<2>(rows, codes_t, stride, E, M, dst);
        add_base(a, dst[0]);
        add_base(b, dst[1]);
    }
    if (j < m) {
        const std::uint32_t a = members[j];
        probe_rows(mode, query_of(a), inner_of(a), block, probes[a], scratch.pair[0]);
        float* dst[1] = {dist + run[a]};
        const float* const* rows[1] = {scratch.pair[0].rows.data()};
        score_codes_multi<1>(rows, codes_t, stride, E, M, dst);
        add_base(a, dst[0]);
    }
}

}  // namespace tarn
