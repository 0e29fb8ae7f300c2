#include "flat/flat_index.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kernels/distance.h"
#include "kernels/screen.h"
#include "search/row_scoring.h"
#include "search/selection.h"
#include "core/parallel.h"

namespace tarn {

namespace {

using detail::Candidate;
using detail::TopK;

// Queries scored together per pass over the rows: 16 rows of up to a few
// hundred floats stay in L1 while each stored row is streamed once.
constexpr std::size_t kQueryBlock = 16;

// Prefiltered batch search: queries per product, rows per product tile,
// tiles handed out per claim, and queries per pass over the rows (bounds the
// per-thread selectors). Every product packs its block of queries again, a
// cost of about 1/tile_rows of the product itself, and the tests then read
// each of its qn x tile_rows scores once. Up to 256 dimensions the tests
// weigh as much as the product, and 512-row tiles keep the scores close in
// cache; wider rows make the product dominate, so tiles grow to 2 * dim rows
// (at most 2,048, and at most 8 MiB of rows).
constexpr std::size_t kPrefilterQueries = 1024;
constexpr std::size_t kPrefilterRows = 512;
constexpr std::size_t kPrefilterMaxRows = 2048;
constexpr std::size_t kPrefilterTileFloats = 1 << 21;
constexpr std::size_t kPrefilterTilesPerClaim = 8;  // at most; fewer so each thread gets several claims
constexpr std::size_t kPrefilterPassQueries = 4096;
// Largest k the prefiltered path takes on (beyond it most rows are answers
// anyway and the plain scan runs), and per-query entries over all threads
// per pass (4 M, at most 16 bytes each: 64 MiB).
constexpr std::size_t kPrefilterMaxCap = 1024;
constexpr std::size_t kPrefilterPassEntries = std::size_t{1} << 22;
// Filtered batches: the prefiltered path scores every row by BLAS and drops
// the rows a filter holds back; scoring only the permitted rows with the
// exact kernel (a block of queries per row read) costs about four to five
// times more per row, so it wins below about one permitted row in
// kGatherBelow (crossover measured at 20-25% permitted for 64 and 256
// dimensions, 1,000 queries, 2 cores). Rows with filters of their own are
// scored one query at a time, each reading its rows from memory again: that
// wins only below one in kGatherBelowPerRow (about 3% measured, 64
// dimensions).
constexpr std::uint64_t kGatherBelow = 5;
constexpr std::uint64_t kGatherBelowPerRow = 32;

// Queries per pass of the prefiltered path: every worker keeps a selector,
// upper bounds and room for unscored rows per query of the pass, under
// 4 * cap + 32 entries.
std::size_t prefilter_pass(std::size_t cap) {
    const std::size_t workers = std::max<std::size_t>(1, detail::worker_limit());
    return std::clamp<std::size_t>(kPrefilterPassEntries / (4 * cap + 32) / workers, 1, kPrefilterPassQueries);
}

// The smallest float >= v (v >= 0 or NaN-free); +inf above the float range.
float round_up_to_float(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, HUGE_VALF);
    return f;
}

// Scores stored row `slot` against qn queries (four per kernel call) and
// offers each distance to that query's selector: the one scoring step of the
// scans that read each row once for a block of queries.
void offer_row(Metric metric, const float* row, std::uint64_t slot, const float* queries, std::size_t qn,
               std::size_t dim, TopK* tops) {
    detail::score_each(
        metric, row, dim, qn, [&](std::size_t j) { return queries + j * dim; },
        [&](std::size_t j, float d) { tops[j].offer(Candidate{d, slot}); });
}

}  // namespace

std::vector<std::vector<Neighbor>> FlatIndex::search(Form form, const float* queries, std::size_t n, std::size_t k,
                                                     const SlotFilter* const* filters) const {
    if (form == Form::single) {
        check_filters(filters, n);
        std::vector<std::vector<Neighbor>> one(1);
        one[0] = filters != nullptr && filters[0] != nullptr ? search_one_filtered(queries, k, *filters[0])
                                                              : search_one(queries, k);
        return one;
    }
    return filters != nullptr ? search_batch_filtered(queries, n, k, filters) : search_batch(queries, n, k);
}

std::vector<Neighbor> FlatIndex::search_one(const float* x, std::size_t k) const {
    const std::uint64_t slots = id_map_.slots();
    if (slots == 0 || k == 0) return {};
    // Never reserve k itself: callers may ask for far more than is stored.
    TopK top(static_cast<std::size_t>(std::min<std::uint64_t>(k, id_map_.live())));
    // Deleted rows are scored with their group and not offered.
    detail::score_each(
        metric(), x, dim_, static_cast<std::size_t>(slots), [&](std::size_t s) { return rows_.data() + s * dim_; },
        [&](std::size_t s, float d) {
            if (!id_map_.is_deleted(s)) top.offer(Candidate{d, s});
        });
    return top.finish([this](std::uint64_t slot) { return id_map_.id_of(slot); });
}

std::vector<std::vector<Neighbor>> FlatIndex::search_batch(const float* data, std::size_t n,
                                                           std::size_t k) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::uint64_t slots = id_map_.slots();
    if (n == 0 || slots == 0 || k == 0) return results;
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(k, id_map_.live()));
    detail::Progress progress("query", "queries", n);
    if (dim_ >= kPrefilterMinDim && n >= kPrefilterMinQueries && cap < id_map_.live() &&
        cap <= kPrefilterMaxCap && detail::blas_size_ok(slots) && detail::blas_size_ok(dim_)) {
        const std::size_t pass = prefilter_pass(cap);
        for (std::size_t q0 = 0; q0 < n; q0 += pass)
            query_batch_prefiltered(data + q0 * dim_, std::min(pass, n - q0), cap, results.data() + q0,
                                    progress);
        return results;
    }
    // Small batches still spread over every worker thread.
    const std::size_t threads = std::max<std::size_t>(1, detail::worker_limit());
    const std::size_t block = std::clamp<std::size_t>((n + threads - 1) / threads, 1, kQueryBlock);
    const std::size_t blocks = (n + block - 1) / block;
    const auto id_of = [this](std::uint64_t slot) { return id_map_.id_of(slot); };
    detail::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t q0 = b * block;
        const std::size_t qn = std::min(block, n - q0);
        const float* queries = data + q0 * dim_;
        std::vector<TopK> tops(qn, TopK(cap));
        const float* row = rows_.data();
        for (std::uint64_t s = 0; s < slots; ++s, row += dim_)
            if (!id_map_.is_deleted(s)) offer_row(metric(), row, s, queries, qn, dim_, tops.data());
        for (std::size_t j = 0; j < qn; ++j) results[q0 + j] = tops[j].finish(id_of);
        progress.advance(qn);
    });
    return results;
}

// Prefiltered batch search. A BLAS product per tile of (queries x rows)
// gives every pair an approximate distance g = |x|^2 + |y|^2 - 2 x.y. When g
// is finite (nothing overflowed on its way), both g and the exact kernel
// distance d lie within
//     e(x, y) = (4 * dim + 32) * 2^-24 * (|x| + |y|)^2 + dim * 2^-120
// of the true squared distance (a few times the worst-case float rounding of
// a dim-term sum of products bounded by |x||y|, plus underflow), so
//     g - m(x, y) <= d <= g + m(x, y),   m = 2 e.
// Under IP and COSINE the product gives g = c - x.y (c = 0 or 1) directly
// and the same argument holds with e = (4 * dim + 32) * 2^-24 * |x| |y| +
// dim * 2^-120, plus 2^-23 * (1 + |x| |y|) for COSINE's rounding of 1 - dot:
// only the error term differs between the metrics, never the selection.
// Each query keeps a bound U that its cap-th exact distance never exceeds:
// the cap-th smallest upper bound g + m over the rows seen so far (cap
// distinct rows are that close at least), or the worst of cap exact
// distances, whichever is smaller. A row with g - m > U has d > U and can
// never be an answer (not even a tie), so only the other rows are kept, as
// (g, slot) pairs, and scored with the exact kernel at the end, once U has
// settled near the cap-th distance: few rows beyond the answers themselves.
// The test runs first against one float per query, U + m(x, y_max) rounded
// up (y_max the largest stored norm), eight rows per compare, then exactly
// per row for the few that pass. Exact distances under the total
// (distance, slot) order make the kept set independent of the order rows are
// visited in, so the answer is query()'s bit for bit, ties included.
//
// Rows are split into claims over the worker threads, each with its own
// per-query state, merged at the end. A query's kept pairs have a fixed room;
// when it fills, the pairs the bound now excludes are dropped, and if most
// remain (ties, or a bound that has not settled) they are scored exactly into
// the query's selector, whose worst distance then bounds U as well. Rows whose
// squared norm is not finite carry -inf as norm and, like pairs whose g is
// not finite, are scored exactly at once; deleted rows carry +inf and never
// are. Queries whose own norm is not finite are scanned exactly.
void FlatIndex::query_batch_prefiltered(const float* queries, std::size_t n, std::size_t cap,
                                        std::vector<Neighbor>* results, detail::Progress& progress,
                                        const SlotFilter* const* filters) const {
    const auto filter_of = [&](std::size_t q) -> const SlotFilter* { return filters ? filters[q] : nullptr; };
    const std::size_t rows = static_cast<std::size_t>(id_map_.slots());
    const float inf = std::numeric_limits<float>::infinity();
    const std::size_t threads = std::max<std::size_t>(1, detail::worker_limit());

    std::size_t tile_rows =
        std::min(kPrefilterTileFloats / dim_, std::clamp(2 * dim_, kPrefilterRows, kPrefilterMaxRows));
    tile_rows = std::max<std::size_t>(32, tile_rows / 8 * 8);
    std::size_t tiles = (rows + tile_rows - 1) / tile_rows;
    if (tiles < 8 * threads && tiles % threads != 0) {
        // Few tiles: split the rows into a multiple of the thread count of
        // equal tiles, so no thread idles while another finishes a last one.
        const std::size_t even = (tiles + threads - 1) / threads * threads;
        tile_rows = std::max<std::size_t>(8, ((rows + even - 1) / even + 7) / 8 * 8);
        tiles = (rows + tile_rows - 1) / tile_rows;
    }
    const std::size_t per_claim =
        std::clamp<std::size_t>(tiles / (8 * threads), 1, kPrefilterTilesPerClaim);
    const std::size_t claims = (tiles + per_claim - 1) / per_claim;
    const std::size_t workers = std::clamp<std::size_t>(threads, 1, claims);

    // The products below run on the engine's worker threads; BLAS runs
    // single-threaded inside them, so its own threads neither compete for the
    // cores nor spin on them between calls. (With a single claim, the one
    // worker's products get the BLAS threads back.)
    std::optional<detail::SerialBlas> serial;
    if (threads > 1) serial.emplace();

    // Norms, and the largest finite norm among live rows (per claim, then
    // combined).
    const std::vector<float>& norms = row_norms();
    std::vector<float> row_sq(rows);
    std::vector<float> claim_max(claims, 0.0f);
    detail::parallel_for(claims, [&](std::size_t c) {
        progress.check();
        const std::size_t end = std::min(rows, (c + 1) * per_claim * tile_rows);
        float m = 0.0f;
        for (std::size_t s = c * per_claim * tile_rows; s < end; ++s) {
            if (id_map_.is_deleted(s)) {
                row_sq[s] = inf;
                continue;
            }
            const float r = norms[s];
            if (std::isfinite(r)) {
                m = std::max(m, r);
                row_sq[s] = r;
            } else {
                row_sq[s] = -inf;
            }
        }
        claim_max[c] = m;
    });
    const double max_row = std::sqrt(static_cast<double>(*std::max_element(claim_max.begin(), claim_max.end())));

    const Metric by = metric();
    const bool l2 = by == Metric::L2;
    const double rel = (4.0 * static_cast<double>(dim_) + 32.0) * 0x1p-24;
    const double abs_err = static_cast<double>(dim_) * 0x1p-120;
    // The inner-product metrics: g = c - x.y with c = 0 (IP) or 1 (COSINE),
    // rounded once. A dim-term dot product, summed in any order with or
    // without fused steps, lies within rel * |x| |y| + abs_err of the true
    // one (the same allowance as L2's, whose cross term is this product), for
    // the kernel and for the BLAS alike; COSINE's 1 - dot rounds once more,
    // by at most 2^-24 * (1 + |x| |y| + error), covered by 2^-23 * (1 + |x| |y|).
    const float offset = by == Metric::COSINE ? 1.0f : 0.0f;
    const double cos_round = by == Metric::COSINE ? 0x1p-23 : 0.0;
    const auto margin = [&](double a, double b) {
        if (l2) return 2.0 * (rel * (a + b) * (a + b) + abs_err);
        return 2.0 * (rel * a * b + abs_err + cos_round * (1.0 + a * b));
    };
    // The approximate distance of a pair from its BLAS dot product.
    const auto approx = [&](float x_sq, float r_sq, float dot) {
        return l2 ? (x_sq + r_sq) - 2.0f * dot : offset - dot;
    };

    struct QueryInfo {
        float x_sq;
        double norm;
        double max_margin;  // margin against the largest stored norm
        double start;       // bound on the cap-th distance, +inf if unknown
    };
    std::vector<QueryInfo> info(n);
    for (std::size_t j = 0; j < n; ++j) {
        const float x_sq = detail::squared_norm(queries + j * dim_, dim_);
        const double a = std::sqrt(static_cast<double>(x_sq));
        info[j] = QueryInfo{x_sq, a, margin(a, max_row), HUGE_VAL};
    }

    // Starting bounds: the cap-th smallest g + m over an evenly spread sample
    // of live rows. Scanned in slot order from no bound, a query would keep
    // about cap * ln(rows / cap) rows before its bound settles.
    {
        std::vector<std::uint64_t> sample;
        const std::size_t want = std::max<std::size_t>(std::min<std::size_t>(1024, rows / 256), 4 * cap);
        const std::size_t step = std::max<std::size_t>(1, rows / want);
        for (std::size_t s = 0; s < rows && sample.size() < want; s += step) {
            const float r = row_sq[s];
            if (r != inf && r != -inf) sample.push_back(s);
        }
        if (sample.size() >= cap) {
            const std::size_t m = sample.size();
            std::vector<float> gathered(m * dim_);
            std::vector<double> sample_norm(m);
            for (std::size_t i = 0; i < m; ++i) {
                std::memcpy(gathered.data() + i * dim_, rows_.data() + sample[i] * dim_, dim_ * sizeof(float));
                sample_norm[i] = std::sqrt(static_cast<double>(row_sq[sample[i]]));
            }
            // Few large products: small ones run far below the BLAS kernel's rate.
            const std::size_t chunk = std::clamp<std::size_t>((n + threads - 1) / threads, 16, 512);
            detail::parallel_for((n + chunk - 1) / chunk, [&](std::size_t c) {
                progress.check();
                const std::size_t q0 = c * chunk;
                const std::size_t qn = std::min(chunk, n - q0);
                std::vector<float> dots(qn * m);
                std::vector<double> upper(m);
                detail::product_nt(queries + q0 * dim_, qn, dim_, gathered.data(), m, dim_, dim_, dots.data(), m);
                for (std::size_t j = 0; j < qn; ++j) {
                    QueryInfo& qi = info[q0 + j];
                    if (!std::isfinite(qi.x_sq)) continue;
                    // Rows the query's filter holds back bound nothing.
                    const SlotFilter* f = filter_of(q0 + j);
                    for (std::size_t i = 0; i < m; ++i) {
                        const float g = approx(qi.x_sq, row_sq[sample[i]], dots[j * m + i]);
                        upper[i] = std::isfinite(g) && (f == nullptr || f->allows(sample[i]))
                                       ? static_cast<double>(g) + margin(qi.norm, sample_norm[i])
                                       : HUGE_VAL;
                    }
                    std::nth_element(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(cap - 1), upper.end());
                    qi.start = upper[cap - 1];
                }
            });
        }
    }

    if (workers == 1) serial.reset();

    // Per worker and query: the exact selector of rows scored so far, the
    // bound U (and its float quick-test form), a max-heap of the cap smallest
    // upper bounds g + m seen, and the kept (g, slot) pairs not scored yet.
    const std::size_t room = 2 * cap + 32;
    struct Worker {
        std::vector<TopK> tops;
        std::vector<double> bound;
        std::vector<float> quick;
        // Scratch written before it is read: left uninitialised.
        std::unique_ptr<double[]> upper;  // n heaps of up to cap entries
        std::vector<std::uint32_t> upper_size;
        std::unique_ptr<Candidate[]> kept;  // n runs of up to `room` pairs, distance = g
        std::vector<std::uint32_t> kept_size;
        std::unique_ptr<float[]> scores;  // one product tile
        std::vector<float> tile;          // a mapped tile's aligned copy
    };
    std::vector<Worker> state(workers);
    std::atomic<std::size_t> next_claim{0};

    const auto row_margin = [&](const QueryInfo& qi, std::uint64_t s) {
        return margin(qi.norm, std::sqrt(static_cast<double>(row_sq[s])));
    };

    detail::parallel_for(workers, [&](std::size_t w) {
        Worker& st = state[w];
        st.tops.assign(n, TopK(cap));
        st.bound.resize(n);
        st.quick.resize(n);
        st.upper = std::make_unique_for_overwrite<double[]>(n * cap);
        st.upper_size.assign(n, 0);
        st.kept = std::make_unique_for_overwrite<Candidate[]>(n * room);
        st.kept_size.assign(n, 0);
        for (std::size_t q = 0; q < n; ++q) {
            st.bound[q] = info[q].start;
            st.quick[q] = info[q].start == HUGE_VAL ? inf : round_up_to_float(info[q].start + info[q].max_margin);
        }
        st.scores = std::make_unique_for_overwrite<float[]>(std::min(n, kPrefilterQueries) * tile_rows);
        const auto tighten = [&](std::size_t q, double u) {
            if (u < st.bound[q]) {
                st.bound[q] = u;
                st.quick[q] = round_up_to_float(u + info[q].max_margin);
            }
        };
        const auto score = [&](std::size_t q, std::uint64_t s) {
            TopK& top = st.tops[q];
            if (!top.offer(Candidate{detail::pair_distance(by, rows_.data() + s * dim_, queries + q * dim_, dim_), s}))
                return;
            if (top.full() && std::isfinite(top.worst().distance))
                tighten(q, static_cast<double>(top.worst().distance));
        };
        // A query's room is full: drop what the bound now excludes; score the
        // rest exactly when that frees too little.
        const auto flush = [&](std::size_t q) {
            Candidate* run = st.kept.get() + q * room;
            std::uint32_t& size = st.kept_size[q];
            std::uint32_t left = 0;
            for (std::uint32_t i = 0; i < size; ++i)
                if (static_cast<double>(run[i].distance) - row_margin(info[q], run[i].slot) <= st.bound[q])
                    run[left++] = run[i];
            size = left;
            if (size <= room / 2) return;
            size = 0;
            for (std::uint32_t i = 0; i < left; ++i) score(q, run[i].slot);
        };
        for (;;) {
            const std::size_t c = next_claim.fetch_add(1);
            if (c >= claims) return;
            const std::size_t tile_end = std::min(tiles, (c + 1) * per_claim);
            for (std::size_t t = c * per_claim; t < tile_end; ++t) {
                progress.check();
                const std::size_t r0 = t * tile_rows;
                const std::size_t rn = std::min(tile_rows, rows - r0);
                const float* tile = rows_.data() + r0 * dim_;
                if (rows_.mapped()) {
                    // Rows borrowed from a mapped file need not be aligned,
                    // and the BLAS is not promised to read misaligned
                    // floats: it gets an aligned copy (one pass over the
                    // tile, against the tile's product with every query).
                    st.tile.resize(rn * dim_);
                    std::memcpy(st.tile.data(), tile, rn * dim_ * sizeof(float));
                    tile = st.tile.data();
                }
                const float* rs = row_sq.data() + r0;
                for (std::size_t q0 = 0; q0 < n; q0 += kPrefilterQueries) {
                    const std::size_t qn = std::min(kPrefilterQueries, n - q0);
                    detail::product_nt(queries + q0 * dim_, qn, dim_, tile, rn, dim_, dim_, st.scores.get(), rn);
                    for (std::size_t j = 0; j < qn; ++j) {
                        const std::size_t q = q0 + j;
                        const QueryInfo& qi = info[q];
                        if (!std::isfinite(qi.x_sq)) continue;
                        const float* dots = st.scores.get() + j * rn;
                        double* upper = st.upper.get() + q * cap;
                        const SlotFilter* f = filter_of(q);
                        // One row that passed the quick test.
                        const auto consider = [&](std::size_t i, float g) {
                            const float r = rs[i];
                            if (r == inf) return;  // deleted
                            if (f != nullptr && !f->allows(r0 + i)) return;
                            const std::uint64_t s = r0 + i;
                            if (r == -inf || !std::isfinite(g)) return score(q, s);
                            const double m = margin(qi.norm, std::sqrt(static_cast<double>(r)));
                            if (static_cast<double>(g) - m > st.bound[q]) return;
                            std::uint32_t& kn = st.kept_size[q];
                            st.kept[q * room + kn++] = Candidate{g, s};
                            const double u = static_cast<double>(g) + m;
                            std::uint32_t& un = st.upper_size[q];
                            if (un < cap) {
                                upper[un++] = u;
                                std::push_heap(upper, upper + un);
                            } else if (u < upper[0]) {
                                std::pop_heap(upper, upper + un);
                                upper[un - 1] = u;
                                std::push_heap(upper, upper + un);
                            }
                            if (un == cap) tighten(q, upper[0]);
                            if (kn == room) flush(q);
                        };
                        // Eight rows per compare. The inner loop makes no
                        // calls, so its constants stay in registers; the
                        // bound is read again after rows were considered.
                        std::size_t i = 0;
                        alignas(16) float g8[8];
                        while (i + 8 <= rn) {
                            const float bound = st.quick[q];
                            unsigned mask = 0;
                            for (; i + 8 <= rn; i += 8) {
                                // The same floats as approx(): not greater
                                // than the bound (NaN included), or +inf, an
                                // overflow that proves nothing.
                                mask = detail::screen8_from_dots(l2, qi.x_sq, offset, rs + i, dots + i, bound, g8);
                                if (mask != 0) break;
                            }
                            if (mask == 0) break;
                            for (; mask != 0; mask &= mask - 1) {
                                const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
                                consider(i + lane, g8[lane]);
                            }
                            i += 8;
                        }
                        for (; i < rn; ++i) {
                            const float g = approx(qi.x_sq, rs[i], dots[i]);
                            if (!(g > st.quick[q]) || g == inf) consider(i, g);
                        }
                    }
                }
            }
        }
    });
    serial.reset();

    // Per query: every worker's exact selector, then the kept pairs that the
    // final bound still admits, scored exactly four rows at a time. A worker
    // saw only its share of the rows, so its bound is loose; the cap-th
    // smallest upper bound over all workers' heaps (distinct rows: each row
    // went to one worker) holds for the whole index and is tighter.
    const auto id_of = [this](std::uint64_t slot) { return id_map_.id_of(slot); };
    detail::parallel_for(n, [&](std::size_t q) {
        thread_local std::vector<double> uppers;
        TopK top(cap);
        const float* x = queries + q * dim_;
        if (!std::isfinite(info[q].x_sq)) {
            const SlotFilter* f = filter_of(q);
            for (std::size_t s = 0; s < rows; ++s)
                if (!id_map_.is_deleted(s) && (f == nullptr || f->allows(s)))
                    top.offer(Candidate{detail::pair_distance(by, rows_.data() + s * dim_, x, dim_), s});
        } else {
            double bound = HUGE_VAL;
            uppers.clear();
            for (const Worker& st : state) {
                if (st.tops.empty()) continue;
                bound = std::min(bound, st.bound[q]);
                uppers.insert(uppers.end(), st.upper.get() + q * cap, st.upper.get() + q * cap + st.upper_size[q]);
            }
            if (uppers.size() >= cap) {
                std::nth_element(uppers.begin(), uppers.begin() + static_cast<std::ptrdiff_t>(cap - 1), uppers.end());
                bound = std::min(bound, uppers[cap - 1]);
            }
            detail::RowScorer scorer(metric(), rows_.data(), dim_, x, top);
            for (const Worker& st : state) {
                if (st.tops.empty()) continue;
                for (const Candidate& c : st.tops[q].items()) top.offer(c);
                const Candidate* run = st.kept.get() + q * room;
                for (std::uint32_t i = 0; i < st.kept_size[q]; ++i) {
                    if (static_cast<double>(run[i].distance) - row_margin(info[q], run[i].slot) > bound) continue;
                    scorer.push(run[i].slot);
                }
            }
            scorer.finish();
        }
        results[q] = top.finish(id_of);
        progress.advance(1);
    });
}

std::vector<Neighbor> FlatIndex::search_one_filtered(const float* x, std::size_t k,
                                                     const SlotFilter& filter) const {
    if (k == 0 || filter.permitted() == 0) return {};
    TopK top(static_cast<std::size_t>(std::min<std::uint64_t>(k, filter.permitted())));
    // Permitted live rows in slot order.
    detail::RowScorer scorer(metric(), rows_.data(), dim_, x, top);
    filter.for_each([&](std::uint64_t s) {
        if (!id_map_.is_deleted(s)) scorer.push(s);
    });
    scorer.finish();
    return top.finish([this](std::uint64_t slot) { return id_map_.id_of(slot); });
}

std::vector<std::vector<Neighbor>> FlatIndex::search_batch_filtered(const float* data, std::size_t n,
                                                                    std::size_t k,
                                                                    const SlotFilter* const* filters) const {
    std::vector<std::vector<Neighbor>> results(n);
    const std::uint64_t slots = id_map_.slots();
    const std::uint64_t live = id_map_.live();
    if (n == 0 || slots == 0 || k == 0) return results;
    check_filters(filters, n);
    // Permitted rows over the batch (a row without a filter counts them all).
    std::uint64_t permitted = 0;
    bool shared = true;
    for (std::size_t i = 0; i < n; ++i) {
        permitted += filters[i] != nullptr ? filters[i]->permitted() : live;
        shared &= filters[i] == filters[0];
    }
    const std::uint64_t gather_below = shared ? kGatherBelow : kGatherBelowPerRow;
    const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(k, live));
    detail::Progress progress("query", "queries", n);
    if (permitted * gather_below >= static_cast<std::uint64_t>(n) * live && dim_ >= kPrefilterMinDim &&
        n >= kPrefilterMinQueries && cap < live && cap <= kPrefilterMaxCap && detail::blas_size_ok(slots) &&
        detail::blas_size_ok(dim_)) {
        const std::size_t pass = prefilter_pass(cap);
        for (std::size_t q0 = 0; q0 < n; q0 += pass)
            query_batch_prefiltered(data + q0 * dim_, std::min(pass, n - q0), cap, results.data() + q0,
                                    progress, filters + q0);
        return results;
    }
    // Blocks of consecutive rows that share one filter (all of them when one
    // filter serves the batch): each permitted row is read once per block and
    // scored against the block's queries, four per kernel call (the same
    // distances as query()). Rows with a filter of their own go one by one.
    const std::size_t threads = std::max<std::size_t>(1, detail::worker_limit());
    const std::size_t block = std::clamp<std::size_t>((n + threads - 1) / threads, 1, kQueryBlock);
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // [first, end) query rows
    for (std::size_t q0 = 0; q0 < n;) {
        std::size_t end = q0 + 1;
        while (end < n && end - q0 < block && filters[end] == filters[q0]) ++end;
        blocks.emplace_back(q0, end);
        q0 = end;
    }
    const auto id_of = [this](std::uint64_t slot) { return id_map_.id_of(slot); };
    detail::parallel_for(blocks.size(), [&](std::size_t b) {
        const auto [q0, end] = blocks[b];
        const std::size_t qn = end - q0;
        const SlotFilter* filter = filters[q0];
        if (filter == nullptr || qn == 1) {
            for (std::size_t i = q0; i < end; ++i) {
                const float* x = data + i * dim_;
                results[i] = filter != nullptr ? search_one_filtered(x, k, *filter) : search_one(x, k);
            }
            progress.advance(qn);
            return;
        }
        if (filter->permitted() == 0) {
            progress.advance(qn);
            return;
        }
        const float* queries = data + q0 * dim_;
        std::vector<TopK> tops(qn, TopK(static_cast<std::size_t>(std::min<std::uint64_t>(k, filter->permitted()))));
        filter->for_each([&](std::uint64_t s) {
            if (!id_map_.is_deleted(s)) offer_row(metric(), rows_.data() + s * dim_, s, queries, qn, dim_, tops.data());
        });
        for (std::size_t j = 0; j < qn; ++j) results[q0 + j] = tops[j].finish(id_of);
        progress.advance(qn);
    });
    return results;
}

}  // namespace tarn
