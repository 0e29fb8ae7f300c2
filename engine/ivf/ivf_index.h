// Inverted-file index: k-means cells, one inverted list per cell holding full
// vectors, PQ codes of residuals or scalar-quantized vectors (sq8 or fp16,
// quant/scalar_quantizer.h), and search over the nprobe nearest lists.
//
// Metrics (kernels/metric.h). Cells are k-means cells under every metric: an
// added vector goes to its nearest centroid by squared L2 (k-means' own
// rule), and COSINE trains on the normalised sample. Probes are ranked under
// the metric: L2 by the squared distance to the centroid, IP and COSINE by
// the largest q.c (probe distance -q.c; COSINE queries are unit vectors, its
// centroids are the k-means centroids of unit vectors, not renormalised).
// IVF-Flat scores stored vectors exactly under the metric. IVF-PQ keeps the
// codes of residuals x - c for every metric; under IP, q.x = q.c + q.r, so a
// code scores -q.c - sum over subspaces m of q_m.r_m(code_m) (COSINE: 1 plus
// that), through one table T[m][j] = -q_m.codebook[m][j] per query, shared
// by every list, plus the list's base term -q.c (1 - q.c) from the probe.
// Precomputed list tables and SDC apply to L2 only: the first exist to make
// L2's (query, list) tables cheap, and the inner-product table is already
// shared by every list, so there is nothing to precompute; SDC encodes the
// query with the residual codebook, which models residuals, not queries, so
// its inner product would have no sound meaning. Both are refused under IP
// and COSINE (a file that asks for SDC there is corrupt).
// IVF-SQ codes the stored vectors themselves (not residuals; the measured
// reason is in quant/scalar_quantizer.h) and scores each entry exactly under
// the metric on its decoded floats: pair_distance(metric, q, decode(code)),
// the same value on the single, batch and filtered paths. PQ and SQ exclude
// each other.
//
// Holds nlist centroids once trained (and their bf16 copy, derived state
// rebuilt with them, never in the file), the inverted lists (only those that
// ever received an entry exist), an optional PQ codebook or scalar
// quantizer (never both; sq8 ranges trained with the centroids), the per-list ADC
// tables when enabled and within their cap, and an id map. Invariants: every
// slot sits in exactly one list, entries in slot order of arrival; each list
// holds one vector (dim floats) or one code (M bytes, or the scalar
// quantizer's code_size()) per entry; removals are
// tombstones (the entry stays in its list, flagged deleted in the id map)
// until compact() drops them; within a list, slots increase.
// Training is all or nothing: centroids, codebook, sq8 ranges and tables change together
// only once every step has succeeded; so do the tables when switched on.
//
// Threading (Index's rule): query, query_batch, coarse, coarse_batch, scan,
// get, save and the accessors may run concurrently with each other (the
// codebook builds its SDC table once, safely, on the first SDC scan); add,
// add_batch, remove, compact, train, enable_pq, enable_sq and every setter need
// exclusive access.
//
// Ownership: the index owns its centroids, lists, codebook, tables and id
// map. list(), pq(), centroids() and precomputed() lend views that stay valid
// until the next call that needs exclusive access; every call borrows its
// query, id and filter arguments for its own duration only.
//
// Code: ivf_index.cpp (configuration, training, list storage, tables, files),
// ivf_probe.cpp (probe selection: coarse, coarse_batch), centroid_sketch.h
// (the centroids' bf16 copy that coarse ranks lists by), ivf_search.cpp
// (every scan and the search entry), kernels/pq_scan.h and kernels/sq_scan.h
// (the scanning kernels the search runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/mapped_index.h"
#include "io/section.h"
#include "ivf/centroid_sketch.h"
#include "quant/pq_codebook.h"
#include "quant/scalar_quantizer.h"

namespace tarn {

namespace detail {
class Progress;
}  // namespace detail

enum class PQDistance : std::uint32_t { ADC = 0, SDC = 1 };

// Owned, or borrowed from a mapped file (io/section.h: elements read by
// value, data() unaligned in a mapping).
struct InvertedList {
    detail::Section<std::uint32_t> ids;     // slots, insertion order
    detail::Section<float> vectors;        // without PQ: dim floats per entry
    detail::Section<std::uint8_t> codes;   // with PQ: M bytes per entry (residual code);
                                           // with SQ: the quantizer's code_size() bytes
};

class IVFIndex : public MappedIndex {
public:
    struct Probe {
        // From the query to the list's centroid c, nearest first: L2 the
        // squared distance (l2_distance); IP and COSINE -q.c (dot,
        // negated), the same value the list's PQ base term is made from.
        float distance;
        std::uint16_t list;  // list number
    };

    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids, Metric metric = Metric::L2);

    // Configuration.
    void set_nprobe(std::size_t nprobe);
    // Sets nprobe to the smallest value whose recall@k over the n queries
    // (in the caller's form) reaches target_recall, and returns it (see
    // detail::tune_setting, search/tuning.h). truth: n rows of truth_k true
    // ids, or null to take the exact answers, which only IVF-Flat can give
    // (nprobe = nlist scans every stored vector): IVF-PQ and scalar codes
    // throw std::invalid_argument asking for them. Throws std::invalid_argument,
    // with nprobe unchanged, when even nprobe = nlist falls short, and for
    // an empty index; std::logic_error before train().
    std::size_t tune(std::span<const float> queries, std::size_t n, std::size_t k, double target_recall,
                     const std::int64_t* truth = nullptr, std::size_t truth_k = 0);
    void enable_pq(std::size_t num_subspaces, std::size_t centroids_per_subspace);
    // Stores scalar-quantized vectors of this kind (SQ8 or FP16; None throws
    // std::invalid_argument). Before train()/add() like enable_pq (the same
    // std::logic_error, "enable_sq must be called before train()/add()");
    // with PQ enabled, std::invalid_argument "enable_sq cannot be combined
    // with enable_pq" (and enable_pq after enable_sq, "enable_pq cannot be
    // combined with enable_sq"), changing nothing. A second call before
    // training replaces the kind.
    void enable_sq(SQKind kind);
    PQDistance pq_distance() const { return pq_distance_; }
    // Throws std::invalid_argument "PQDistance.SDC applies only to the L2
    // metric" for SDC under IP or COSINE, changing nothing.
    void set_pq_distance(PQDistance d);
    // Throws std::invalid_argument "precomputed tables apply only to the L2
    // metric: inner-product tables are already shared by every list" for
    // true under IP or COSINE, changing nothing (false is accepted).
    void set_precomputed_tables(bool on);
    bool precomputed_tables() const { return !precomputed_.empty(); }
    // What set_precomputed_tables last asked for (true until then under L2;
    // always false under IP and COSINE), whether or not the tables exist.
    // Not in the file: a loaded index starts where a new one does.
    bool precomputed_tables_requested() const { return use_precomputed_; }
    // The per-list tables (nlist blocks of M * K floats), empty when absent.
    const std::vector<float>& precomputed() const { return precomputed_; }
    std::size_t nlist() const { return nlist_; }
    std::size_t nprobe() const { return nprobe_; }
    bool trained() const { return trained_; }
    const PQCodebook* pq() const { return pq_.get(); }
    // The scalar quantizer, or null without SQ (sq8: untrained until train()).
    const ScalarQuantizer* sq() const { return sq_ ? &*sq_ : nullptr; }
    const std::vector<float>& centroids() const { return centroids_; }
    // The list with this number, or null when it never received an entry.
    const InvertedList* list(std::uint16_t l) const;

    // Training and probe selection. train() takes the caller's rows (COSINE
    // normalises a copy of them); coarse, coarse_batch and scan take queries
    // in the stored form (COSINE: already unit vectors, as search() passes
    // them).
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed);
    // The nprobe nearest lists under candidate_less on (distance, list),
    // farthest first: the compact centroid copy ranks the lists
    // approximately, and every list within a proven error margin of the
    // nprobe-th is scored again with the exact kernel before the selection
    // (see coarse_batch), so the probes are those of scoring every list
    // exactly.
    std::vector<Probe> coarse(std::span<const float> query) const;
    // coarse() of n queries, nprobe probes each into out, bit for bit: one
    // BLAS product per group of queries ranks the lists approximately, and
    // every list within a proven error margin of the nprobe-th is scored
    // again with coarse()'s kernel before the selection.
    void coarse_batch(const float* queries, std::size_t n, Probe* out) const;

    // Index interface.
    // IVF-Flat: the stored vectors; IVF-PQ: the decoded approximation, the
    // list's coarse centroid plus the decoded residual code; IVF-SQ: the
    // decoded code (the floats every search scores).
    std::vector<float> get(std::span<const std::int64_t> ids) const override;
    void save(std::ostream& out) const override;
    std::size_t dim() const override;
    // Per list that exists, in list order: its number, then its ids',
    // vectors' and codes' capacities; then the id map's.
    std::vector<std::size_t> storage_capacities() const override;

    // filter: null, or the slots the answer may hold.
    std::vector<Neighbor> scan(std::span<const float> query, std::span<const Probe> probes, std::size_t k,
                               const SlotFilter* filter = nullptr) const;
    void build_precomputed();
    // Whether a list of this many entries is scored split under the current
    // scoring (see split_pays): Precomputed and plain ADC lists of at most
    // K / 2 codes. Either way the same floats: a speed choice only.
    bool scores_split(std::size_t entries) const { return split_pays(scoring(), entries); }

    // Queries per query_batch block (one probe selection and one list-major
    // pass each): min(32 MiB / (nlist * 4), 1024).
    static std::size_t query_block_size(std::size_t nlist);
    // Most queries per list-major chunk when each query brings inner_floats
    // floats of its own table (ADC and Dot modes; unbounded when 0):
    // as many as fit 1 MiB of those tables, or 4 * nlist / nprobe if more, at
    // least one.
    // Chunks are further bounded by 32 MiB of distance runs and tables.
    static std::size_t chunk_queries(std::size_t inner_floats, std::size_t nlist, std::size_t nprobe);

    static std::unique_ptr<IVFIndex> load_body(std::istream& in, std::uint32_t version, Metric metric = Metric::L2);

protected:
    // The probed lists only: one query takes coarse() and scan(); a batch
    // selects its probes a block of queries at a time and scans list-major
    // (or, with one probe over stored vectors, list by list), with the same
    // answers. Filters are checked with the deleted flag in the candidate
    // selection.
    std::vector<std::vector<Neighbor>> search(Form form, const float* queries, std::size_t n, std::size_t k,
                                              const SlotFilter* const* filters) const override;
    void do_add(std::span<const float> data) override;
    void do_add_batch(std::span<const float> data, std::size_t n, const std::int64_t* ids) override;
    std::size_t do_remove(std::span<const std::int64_t> ids) override;
    void do_compact(bool renumber) override;
    void save_versioned(std::ostream& out, std::uint32_t version) const override;
    // kSQFormatVersion with a scalar quantizer (its kind and ranges follow
    // the codebook in the body), else MappedIndex's.
    std::uint32_t file_version() const override;

private:
    struct ListHash {
        std::size_t operator()(std::uint16_t l) const noexcept { return l; }
    };

    // Checks like the public constructor; reserves centroid storage only when
    // asked (the loader lets the centroid read size it from the stream).
    IVFIndex(std::size_t dim, std::size_t nlist, std::size_t nprobe, bool custom_ids, Metric metric,
             bool reserve_centroids);

    void check_trained() const;
    // The exact selection of coarse() for one query from approximate keys
    // (one per list): the nprobe best (distance, list) under the exact
    // kernel, farthest first, into out; returns how many (min(nprobe,
    // nlist)). Each key must lie within the float rounding of its sums (the
    // allowance of the proof in ivf_probe.cpp) plus approx * |q| of the key
    // made from the true centroid, approx >= 0 (+inf: no bound).
    std::size_t select_probes(const float* query, const float* keys, double approx, Probe* out) const;
    // The per-list tables for this codebook and these centroids (empty when
    // without PQ or over the cap); changes nothing.
    std::vector<float> precomputed_for(const PQCodebook* pq, const std::vector<float>& centroids) const;
    // Bytes per entry in InvertedList::codes (0: the lists hold vectors).
    std::size_t code_bytes() const;
    // How a scan scores entries: full vectors; PQ codes by ADC, the query's
    // inner table plus the list's term table (built per probed list by Adc,
    // stored by Precomputed: the same floats either way) plus the coarse
    // distance, by SDC (these three L2 only), or (IP, COSINE) by Dot: the query's one
    // inner-product table, then the list's base term added to each sum.
    // Sq: decoded scalar codes, exactly as stored vectors are scored.
    enum class Scoring { Vectors, Adc, Precomputed, Sdc, Dot, Sq };
    Scoring scoring() const;
    // The metric probes are ranked by: L2 for L2, IP for IP and COSINE.
    Metric probe_metric() const { return metric() == Metric::L2 ? Metric::L2 : Metric::IP; }
    // Dot mode's table of one query: out[m * K + j] = -q_m.codebook[m][j]
    // (the codebook's inner table halved), M * K floats. The same arithmetic
    // for single and batch searches.
    void dot_table(const float* query, float* out) const;
    // Dot mode's term for a code of probe p's list: from_dot(metric, q.c)
    // with q.c = -p.distance (exact), added once to the code's table sum
    // (base + sum) by add_to_run on every path.
    float dot_base(const Probe& p) const;
    // Buffers for scoring codes against one probed list, reused across lists.
    struct ProbeScratch {
        std::vector<float> table;          // M * K: the (query, list) ADC table
    std::vector<float> block;          // M * K: the list's term table (plain ADC)
        std::vector<float> residual;       // dim: query minus the list's centroid
        std::vector<std::uint8_t> qcode;   // M: the residual's code (SDC)
        std::vector<const float*> rows;    // M: where each subspace looks its code byte up
    };
    // Sizes t for this index's shape (no allocation when it already fits).
    void fit_scratch(ProbeScratch& t) const;
    // Points t.rows[s] at the K floats that subspace s of a code in probe p's
    // list is looked up in, for this query (inner: its inner-product table
    // in ADC modes, its dot_table in Dot mode, else unused). PQ modes only.
    // block: the list's term table from list_block (ADC modes, else unused).
    void probe_rows(Scoring mode, const float* query, const float* inner, const float* block, const Probe& p,
                    ProbeScratch& t) const;
    // List l's term table, 2 <c_s, codeword> + |codeword|^2 per entry: the
    // stored block (Precomputed), or built into buffer (M * K floats) from
    // the centroid by the same kernel (Adc), so both modes score the same
    // floats; null in other modes.
    const float* list_block(Scoring mode, std::size_t l, float* buffer) const;
    // probe_rows for two (query, probe) pairs of one list into t[0] and
    // t[1], the same rows; Adc and Precomputed tables are built together
    // (each centroid or block value read once for both).
    void probe_rows_pair(Scoring mode, const float* const* queries, const float* const* inner, const float* block,
                         const Probe* const* p,
                         ProbeScratch* t) const;
    // Batch search: each probed list read once per chunk of queries, its
    // vectors or codes scored for all the queries that probe it; answers
    // into out[0, n), identical to scan() per query. filters: null, or a
    // filter (or null) per query.
    void scan_list_major(const float* queries, std::size_t n, const Probe* probes, std::size_t k,
                         std::vector<Neighbor>* out, detail::Progress& progress,
                         const SlotFilter* const* filters) const;
    // query_batch's search when nprobe is 1 and the lists hold full vectors:
    // answers into out[0, n) like scan_list_major, with each list's scoring
    // and selection in one pass (probes: one per query).
    void scan_one_probe(const float* queries, std::size_t n, const Probe* probes, std::size_t k,
                        std::vector<Neighbor>* out, detail::Progress& progress,
                        const SlotFilter* const* filters) const;
    // scan_list_major's PQ step: scores one list's codes for the m (query,
    // probe) pairs of a chunk that probe it (members: pair numbers, pair i
    // being query i / nprobe of the chunk), pair i into dist + run[i];
    // inner: the chunk's per-query tables (ADC and Dot modes).
    void scan_codes(Scoring mode, const InvertedList& lst, const float* queries, const Probe* probes,
                    const float* inner, const std::uint32_t* members, std::size_t m, const std::size_t* run,
                    float* dist) const;
    // Whether a PQ list of this many entries is scored split under mode
    // (Precomputed or Adc, L2): each code's entries looked up in the query's
    // inner table and the list's term table and added per code, instead of
    // building a table per (query, list) pair. Both ways give the same
    // floats; the rule depends on the list length and the codebook's shape.
    bool split_pays(Scoring mode, std::size_t entries) const;
    // A split list's inputs, built once per list for any number of pairs:
    // its codes transposed (transpose_codes, split_stride(E) entries per
    // subspace) into codes_t and its term table (list_block) gathered by
    // code into terms, M * split_stride(E) of each.
    static std::size_t split_stride(std::size_t entries);
    void prepare_split(Scoring mode, const InvertedList& lst, std::size_t l, std::uint8_t* codes_t,
                       float* terms) const;
    // Scores a prepared list for `pairs` (query, probe) pairs: inner[r] is
    // pair r's query inner table (M * K floats), coarse[r] its probe
    // distance; out[r] receives lst.ids.size() distances, each the sum over
    // pair r's (query, list) table that probe_rows builds, bit for bit.
    void score_split(const InvertedList& lst, const std::uint8_t* codes_t, const float* terms,
                     const float* const* inner, const float* coarse, std::size_t pairs, float* const* out) const;
    // Issues n slots and appends row i (list assign[i], code or vector) to its
    // list. All or nothing: on any failure the id map and lists are restored.
    void append_entries(std::size_t n, const std::int64_t* ids, const std::uint32_t* assign, const float* data,
                        const std::uint8_t* codes);

    std::size_t dim_;
    std::size_t nlist_;
    std::size_t nprobe_ = 1;
    bool trained_ = false;
    std::vector<float> centroids_;
    // The centroids' bf16 copy and norms, rebuilt with them (train, load).
    detail::CentroidSketch sketch_;
    std::unordered_map<std::uint16_t, InvertedList, ListHash> lists_;
    std::unique_ptr<PQCodebook> pq_;
    std::optional<ScalarQuantizer> sq_;
    PQDistance pq_distance_ = PQDistance::ADC;
    bool use_precomputed_;  // true from construction under L2 only
    std::vector<float> precomputed_;
};

}  // namespace tarn
