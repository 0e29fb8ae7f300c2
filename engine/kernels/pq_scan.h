// Scanning kernels of the inverted-file search: stored vectors and PQ codes
// of one list scored against one or more queries, and the code and table
// layouts those kernels read.
//
// Answers depend on these sums bit for bit, so each kernel fixes its order:
// a vector distance is exactly pair_distance's (kernels/distance.h) under
// the metric asked for; a code's distance is
// 0.0f plus its subspaces' table entries added one at a time in subspace
// order 0, 1, ... M - 1, in every kernel here (four codes per pass, Q queries
// per gather, eight tables per load), so all of them agree with score_codes
// and with each other. The build sets -ffp-contract=off: no addition here is
// fused into a multiply.
//
// Preconditions (none is checked): a code byte indexes a row of K floats, so
// every byte is below K; rows, codes, tables and outputs need no alignment
// and must not overlap an output; n may be zero. Sizes are in elements: a
// vector row is dim floats, a code M bytes, a table M * K floats (eight
// interleaved tables: M * K * 8).
//
// prefetch_ahead, score_vectors and add_to_run are inline: callers run them
// per few rows inside their hottest loops (coarse selection scores a block
// of centroids per call, add_to_run follows every Dot-mode code run). The
// others take a whole list per call: score_codes and transpose_codes live in
// pq_scan.cpp, the rest run through the dispatch table (kernels/isa.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/metric.h"
#include "kernels/distance.h"
#include "kernels/isa.h"

namespace tarn::detail {

// Stored vectors are read once per scan, from memory: the hardware
// prefetchers stop at every 4 KiB page, so each scan asks for the bytes
// kPrefetchBytes ahead of the ones it scores.
constexpr std::size_t kPrefetchBytes = 8192;

// Prefetches floats [from, from + count) of rows[0, total) shifted
// kPrefetchBytes ahead, never past total.
inline void prefetch_ahead(const float* rows, std::size_t from, std::size_t count, std::size_t total) {
    const char* base = reinterpret_cast<const char*>(rows);
    const std::size_t end = std::min(total * sizeof(float), (from + count) * sizeof(float) + kPrefetchBytes);
    for (std::size_t b = from * sizeof(float) + kPrefetchBytes; b < end; b += 64) __builtin_prefetch(base + b, 0, 3);
}

// out[e] = pair_distance(metric, vectors + e * dim, q, dim) for e < n: the
// squared L2 distance, -dot or 1 - dot, four entries per kernel call (each
// the value one pair_distance call gives, whichever side the query is on).
// readable: rows from vectors on that may be prefetched (n when 0), so a
// list scored a block at a time is prefetched across its blocks.
inline void score_vectors(Metric metric, const float* q, const float* vectors, std::size_t n, std::size_t dim,
                          float* out, std::size_t readable = 0) {
    const std::size_t prefetch_end = std::max(n, readable) * dim;
    std::size_t e = 0;
    for (; e + 4 <= n; e += 4) {
        prefetch_ahead(vectors, e * dim, 4 * dim, prefetch_end);
        const float* v = vectors + e * dim;
        const float* rows[4] = {v, v + dim, v + 2 * dim, v + 3 * dim};
        pair_distance_x4(metric, rows, q, dim, out + e);
    }
    for (; e < n; ++e) out[e] = pair_distance(metric, q, vectors + e * dim, dim);
}

// out[e] = base + out[e] for e < n: one rounded addition per entry, the
// same float whether it runs in a vector lane or alone.
inline void add_to_run(float base, float* out, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) out[e] = base + out[e];
}

// Code scoring looks each code byte up in one row of K floats per subspace:
// rows[s] is subspace s's row of a (query, list) table, or, for SDC, the row
// of the query's own code in the codebook's symmetric table.

// out[e] = sum over s in order of rows[s][code_e[s]], four codes per pass.
void score_codes(const float* const* rows, const std::uint8_t* codes, std::size_t n, std::size_t M, float* out);

// A list's codes by subspace for the multi-query kernel: byte s of entry e at
// s * stride + e; entries [n, stride) are zero (a valid code byte), so every
// kernel step reads eight whole entries. stride: at least n, a multiple of 8;
// out holds M * stride bytes. On x86-64, blocks of 16 entries by 16
// subspaces are transposed in SSE2 registers (four rounds of byte, word,
// dword and qword interleaves); the rest, and other targets, byte by byte.
void transpose_codes(const std::uint8_t* codes, std::size_t n, std::size_t M, std::size_t stride,
                     std::uint8_t* out);

// For Q queries at once, out[q][e] = sum over s in order of
// rows[q][s][code_e[s]] for e < n (codes_t from transpose_codes). Eight
// entries side by side (AVX2: one gather and add), the lane of entry e starting from 0
// and adding subspace 0, 1, ... M - 1 in turn: per (query, entry) exactly
// score_codes' additions, so the sums are bit-identical. Each code byte is
// read once for the Q queries.
template <std::size_t Q>
inline void score_codes_multi(const float* const* const* rows, const std::uint8_t* codes_t, std::size_t stride,
                              std::size_t n, std::size_t M, float* const* out) {
    static_assert(Q == 1 || Q == 2, "one or two queries per pass");
    if constexpr (Q == 1) kernels().score_codes_multi1(rows, codes_t, stride, n, M, out);
    else kernels().score_codes_multi2(rows, codes_t, stride, n, M, out);
}

// Codes against eight tables laid out by PQCodebook::compute_adc_tables_x8
// (entry (s, c) of table r at (s * K + c) * 8 + r): out[r][e] = sum over s in
// order of table r's entry (s, code_e[s]), for r < lanes <= 8 and e < n
// (out[r] for r >= lanes is never written). Each lookup reads the eight
// tables' entries together (AVX2: one 32-byte load), and each lane adds
// exactly score_codes' terms in score_codes' order, so every sum is
// bit-identical to it.
inline void score_codes_x8(const float* tables, std::size_t K, const std::uint8_t* codes, std::size_t n,
                           std::size_t M, float* const* out, std::size_t lanes) {
    kernels().score_codes_x8(tables, K, codes, n, M, out, lanes);
}

// Eight Precomputed-mode (query, list) tables interleaved as score_codes_x8
// reads them: entry (s, c) of table r is inner[r][s * K + c] + block[s * K +
// c], plus coarse[r] in subspace 0, the same two additions in the same order
// as IVFIndex::probe_rows, so every entry is bit-identical to its table
// there. All eight inner[r] are read (M * K floats
// each; repeat a real one for unused lanes); out holds M * K * 8 floats.
inline void precomputed_tables_x8(const float* const* inner, const float* block, const float* coarse,
                                  std::size_t M, std::size_t K, float* out) {
    kernels().precomputed_tables_x8(inner, block, coarse, M, K, out);
}

// Eight tables of M * K floats each interleaved as score_codes_x8 reads them:
// out[(s * K + c) * 8 + r] = tables[r][s * K + c], copied unchanged. All
// eight tables[r] are read (repeat a real one for unused lanes).
inline void interleave_tables_x8(const float* const* tables, std::size_t M, std::size_t K, float* out) {
    kernels().interleave_tables_x8(tables, M, K, out);
}

// Split scoring, for lists too short to repay building a table per (query,
// list) pair: a code's entry in subspace s is the sum of a per-query term
// and a per-list term, looked up separately and added where the table build
// would have added them.
//
// gather_code_terms: a list's terms by code, transposed like codes_t:
// out[s * stride + e] = table[s * K + codes_t[s * stride + e]] for every
// e < stride (M * stride floats; padding entries read centroid 0). Copies
// only.
inline void gather_code_terms(const float* table, std::size_t K, const std::uint8_t* codes_t, std::size_t stride,
                              std::size_t M, float* out) {
    kernels().gather_code_terms(table, K, codes_t, stride, M, out);
}

// For r < pairs and e < n: out[r][e] = 0.0f + e_0 + e_1 + ... + e_{M-1},
// added left to right, with e_s = inner[r][s * K + c_s] + terms[s * stride +
// e] and e_0 = (inner[r][c_0] + terms[e]) + coarse[r] (c_s = codes_t[s *
// stride + e]). With terms gathered from a Precomputed-mode list block, each
// e_s is exactly the entry IVFIndex::probe_rows and precomputed_tables_x8
// build for the pair, and the sum score_codes' sum over that table, bit for
// bit. Up to four pairs share each code and term load.
inline void score_codes_split(const float* const* inner, const float* coarse, std::size_t pairs, const float* terms,
                              std::size_t K, const std::uint8_t* codes_t, std::size_t stride, std::size_t n,
                              std::size_t M, float* const* out) {
    kernels().score_codes_split(inner, coarse, pairs, terms, K, codes_t, stride, n, M, out);
}

}  // namespace tarn::detail
