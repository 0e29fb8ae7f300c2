// The kernel variants against each other: every variant this binary carries
// and this CPU runs (avx2 on x86-64 with AVX2, neon on AArch64) is checked
// against the portable one, which is checked against plain loops. Inputs
// whose products and sums are exact in float (small integers) must give the
// same floats in every variant; general inputs the same floats where both
// variants fuse their multiply-adds, and within rounding elsewhere. Codes,
// encodings, comparisons and sums without products are the same everywhere.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/bf16_dot.h"
#include "kernels/distance.h"
#include "kernels/isa.h"
#include "kernels/pq_scan.h"
#include "kernels/pq_tables.h"
#include "kernels/screen.h"
#include "kernels/sq_scan.h"

using namespace tarn;
using tarn::detail::KernelTable;

namespace {

const KernelTable& portable() { return *detail::kernel_table(Isa::portable); }

// The variants other than portable that can run here.
std::vector<const KernelTable*> others() {
    // Only non-null tables are collected. On a CPU or build without avx2 or neon the list is
    // empty, so every comparison loop over others() below runs zero times.
    std::vector<const KernelTable*> out;
    for (Isa isa : {Isa::avx2, Isa::neon})
        if (const KernelTable* t = detail::kernel_table(isa)) out.push_back(t);
    return out;
}

// Whether two variants must agree to the bit on general inputs.
bool same_rounding(const KernelTable& a, const KernelTable& b) { return a.fused == b.fused; }

// Seeded Mersenne Twister draws give the same standard-normal inputs on every run and for every
// variant. Their products and sums round, so bit-equality is only required between variants of the
// same fused-ness.
std::vector<float> normal(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

// Small integers: every product and partial sum below is exact in float.
std::vector<float> integers(std::size_t n, std::uint32_t seed, int lo = -8, int hi = 8) {
    // Draws are in [lo, hi] inclusive. With the default -8..8, each product is at most 64 in
    // magnitude and each squared difference at most 256. Over the largest length of 131 elements,
    // sums stay below 34000, far under 2^24, so every variant's float arithmetic is exact in any
    // order.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(d(g));
    return v;
}

// Floats of eleven significant bits at scales 2^-10 .. 2^10, and signed
// powers of two: their products and squares are exact in float but their
// sums are not, so these inputs pin the order of the additions across
// variants whether or not a variant fuses its multiply-adds.
std::vector<float> short_mantissas(std::size_t n, std::uint32_t seed) {
    // The mantissa m lies in [-1023, 1023], so m squared is at most 1046529, which fits in float's
    // 24-bit significand. The exponent e only shifts the scale. Any product of such a value with a
    // signed power of two, or its square, is therefore exact, while sums of values at different
    // scales still round.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> m(-1023, 1023), e(-10, 10);
    std::vector<float> v(n);
    for (auto& x : v) x = std::ldexp(static_cast<float>(m(g)), e(g));
    return v;
}
std::vector<float> powers_of_two(std::size_t n, std::uint32_t seed) {
    // Each value is plus or minus 2^e with e in [-6, 6]. Multiplying by one only moves the
    // exponent, so u[i]*v[i] is exact; a fused and an unfused multiply-add then round identically,
    // leaving only the order of additions to differ.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> e(-6, 6), s(0, 1);
    std::vector<float> v(n);
    for (auto& x : v) x = std::ldexp(s(g) ? 1.0f : -1.0f, e(g));
    return v;
}

// A NaN in want requires only that got be NaN, whatever exact says, so payloads are not compared.
// Otherwise exact compares bit patterns, so +0 and -0 differ. Inexact comparisons use a relative
// tolerance with a floor of 1: want 200 allows 2e-3, and want 0.01 allows 1e-5.
void expect_close_or_equal(float got, float want, bool exact, const std::string& what) {
    if (exact || std::isnan(want)) {
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what;
        else EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << what << " " << got << " vs " << want;
    } else {
        EXPECT_NEAR(got, want, 1e-5f * std::max(1.0f, std::fabs(want))) << what;
    }
}

// The lengths cluster on and beside multiples of 8 up to 128, so full vector blocks and short
// scalar tails both run. Zero checks that empty inputs give the same result everywhere.
const std::size_t kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 128, 130};

}  // namespace

TEST(KernelDispatch, ChoosesTheBestVariantAndHonoursTheMask) {
    // portable() dereferences this table without a check, so its presence is asserted first.
    ASSERT_NE(detail::kernel_table(Isa::portable), nullptr);
    // The preferred order is avx2, then neon, then portable, and active_isa() must match the first
    // one present.
    const Isa best = detail::kernel_table(Isa::avx2) ? Isa::avx2
                     : detail::kernel_table(Isa::neon) ? Isa::neon
                                                       : Isa::portable;
    // Unless the whole test run is masked, the process runs the best one.
    if (std::getenv("VORN_TEST_MASK_CPU_FEATURES") == nullptr) {
        // The expected choice is checked only when the mask variable is unset, because a set mask
        // changes which variants the process may use.
        EXPECT_EQ(active_isa(), best);
    }
    // The comparison is by address: select_kernels must hand back the very table kernels()
    // returns, not an equal copy.
    EXPECT_EQ(&detail::select_kernels(), &detail::kernels());
    if (detail::kernel_table(Isa::avx2) != nullptr) {
        // The previous value is copied into a std::string because setenv may invalidate the buffer
        // getenv returned. Restoring it afterwards keeps this test's masks out of later tests.
        const char* before = std::getenv("VORN_TEST_MASK_CPU_FEATURES");
        const std::string saved = before ? before : "";
        // Each mask names a feature, or a comma list containing one, that must stop kernel_table
        // from offering avx2. The variable is set before each call, so kernel_table has to re-read
        // it every time rather than cache a decision.
        for (const char* mask : {"avx2", "fma", "f16c", "sse,fma"}) {
            ::setenv("VORN_TEST_MASK_CPU_FEATURES", mask, 1);
            EXPECT_EQ(detail::kernel_table(Isa::avx2), nullptr) << mask;
        }
        // This puts the environment back exactly as found: the saved value if there was one,
        // otherwise no variable at all.
        if (before) ::setenv("VORN_TEST_MASK_CPU_FEATURES", saved.c_str(), 1);
        else ::unsetenv("VORN_TEST_MASK_CPU_FEATURES");
    }
    // These names also appear in every SCOPED_TRACE and failure message below.
    EXPECT_STREQ(isa_name(Isa::portable), "portable");
    EXPECT_STREQ(isa_name(Isa::avx2), "avx2");
    EXPECT_STREQ(isa_name(Isa::neon), "neon");
}

// Every distance kernel, every length around the lane and block edges, rows
// at odd addresses; the four-way kernels equal their single calls.
TEST(KernelVariants, DistancesAgreeWithPortable) {
    const KernelTable& p = portable();
    for (const KernelTable* t : others())
        for (bool exact_inputs : {true, false})
            for (std::size_t n : kSizes) {
                // The trace tags every failure in this iteration with the variant, the length and
                // the input kind.
                SCOPED_TRACE(std::string(isa_name(t->isa)) + " n=" + std::to_string(n) +
                             (exact_inputs ? " integers" : " normal"));
                // Integer inputs always demand identical bits. Normal inputs demand them only when
                // both variants fuse or both do not; otherwise the tolerance in
                // expect_close_or_equal applies.
                const bool exact = exact_inputs || same_rounding(*t, p);
                // One extra element is drawn, and the seeds depend on n, so each length sees fresh
                // data.
                const auto a = exact_inputs ? integers(n + 1, 1 + n) : normal(n + 1, 1 + n);
                const auto b = exact_inputs ? integers(n + 1, 2 + n) : normal(n + 1, 2 + n);
                // Starting one float into each buffer puts the rows at addresses offset from the
                // allocation, so the variants' loads must cope with unaligned starts.
                const float* x = a.data() + 1;
                const float* y = b.data() + 1;
                {
                    // Exact products, rounded sums: the same order of additions.
                    const auto s = short_mantissas(n + 1, 3 + n), w = powers_of_two(n + 1, 4 + n);
                    // Against a zero row, l2_distance reduces to a sum of exact squares. Any
                    // difference can then only come from the order of additions.
                    const std::vector<float> zero(n + 1, 0.0f);
                    const float* u = s.data() + 1;
                    const float* v = w.data() + 1;
                    // These four checks pass true unconditionally. With exact products, fused and
                    // unfused variants round each step alike, so even differing fused flags must
                    // give the same bits.
                    expect_close_or_equal(t->dot(u, v, n), p.dot(u, v, n), true, "dot, exact products");
                    expect_close_or_equal(t->l2_distance(u, zero.data(), n), p.l2_distance(u, zero.data(), n), true,
                                          "l2, exact squares");
                    expect_close_or_equal(t->squared_norm(u, n), p.squared_norm(u, n), true, "norm, exact squares");
                    expect_close_or_equal(t->cosine_distance(u, v, n), p.cosine_distance(u, v, n), true,
                                          "cosine, exact products");
                }
                expect_close_or_equal(t->l2_distance(x, y, n), p.l2_distance(x, y, n), exact, "l2");
                expect_close_or_equal(t->dot(x, y, n), p.dot(x, y, n), exact, "dot");
                expect_close_or_equal(t->cosine_distance(x, y, n), p.cosine_distance(x, y, n), exact, "cosine");
                expect_close_or_equal(t->squared_norm(x, n), p.squared_norm(x, n), exact, "squared norm");
                // norm_in_double may accumulate differently per variant, so a tight relative
                // tolerance of 1e-12 is used instead of bit equality.
                const double nd = t->norm_in_double(x, n), np = p.norm_in_double(x, n);
                EXPECT_NEAR(nd, np, 1e-12 * std::max(1.0, np));
                // Both the variant and portable are checked, each against its own single-row
                // calls.
                for (const KernelTable* k : {t, &p}) {
                    // Repeating x and y makes lanes 0 and 2, and lanes 1 and 3, expect identical
                    // results, so a lane mix-up in the four-way kernels shows as a mismatch.
                    const float* four[4] = {x, y, x, y};
                    float l2[4], dt[4];
                    k->l2_distance_x4(four, y, n, l2);
                    k->dot_x4(four, x, n, dt);
                    for (int j = 0; j < 4; ++j) {
                        // EXPECT_EQ compares float values here, so the four-way result must equal
                        // the single call exactly, not just closely.
                        EXPECT_EQ(l2[j], k->l2_distance(four[j], y, n));
                        EXPECT_EQ(dt[j], k->dot(four[j], x, n));
                    }
                }
            }
}

TEST(KernelVariants, PortableDistancesMatchPlainLoops) {
    const KernelTable& p = portable();
    for (std::size_t n : kSizes) {
        // The seeds differ from the comparison test, and there is no offset, so these rows start
        // at the vectors' own addresses.
        const auto a = normal(n, 10 + n), b = normal(n, 20 + n);
        double l2 = 0, dot = 0, aa = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The reference sums are accumulated in double; the float kernels are allowed a
            // relative error of 1e-4 against them.
            l2 += double(a[i] - b[i]) * double(a[i] - b[i]);
            dot += double(a[i]) * b[i];
            aa += double(a[i]) * a[i];
        }
        EXPECT_NEAR(p.l2_distance(a.data(), b.data(), n), l2, 1e-4 * std::max(1.0, l2)) << n;
        EXPECT_NEAR(p.dot(a.data(), b.data(), n), dot, 1e-4 * std::max(1.0, std::fabs(dot))) << n;
        EXPECT_NEAR(p.squared_norm(a.data(), n), aa, 1e-4 * std::max(1.0, aa)) << n;
        // The tolerance scales with aa, the squared norm, rather than with its square root, so it
        // is looser than its size suggests for large n.
        EXPECT_NEAR(p.norm_in_double(a.data(), n), std::sqrt(aa), 1e-9 * std::max(1.0, aa)) << n;
        // Cosine is checked against cosine_distance_scalar with an absolute tolerance of 1e-5, not
        // against the double loops.
        EXPECT_NEAR(p.cosine_distance(a.data(), b.data(), n), cosine_distance_scalar(a.data(), b.data(), n), 1e-5)
            << n;
    }
}

// Coarse keys and the k-means assignment: the scan rule (first strictly
// smallest, NaN never taken, NaN at 0 kept) in every variant, on scores that
// are exact so every variant must pick the same centroid.
TEST(KernelVariants, NearestFromProductsKeepsTheScanRule) {
    // Each case holds inner products g and squared norms; the score of entry j is -2*g[j] +
    // norms[j].
    struct Case {
        const char* name;
        std::vector<float> g, norms;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<Case> cases;
    // The sizes straddle multiples of 8, and 257 exceeds any byte-sized count of centroids.
    for (std::size_t k : {1u, 7u, 8u, 9u, 33u, 100u, 257u}) {
        // With g in -4..4 and norms in 0..6, scores are small exact integers, so repeated minima
        // are common and the first-index rule decides.
        cases.push_back({"integers", integers(k, 3 * k, -4, 4), integers(k, 5 * k, 0, 6)});
        // Here g is 0 or 1 with all norms equal, so every score is 2 or 0. The winner must be the
        // first index holding a 1.
        auto ties = integers(k, 7 * k, 0, 1);
        cases.push_back({"ties", ties, std::vector<float>(k, 2.0f)});
        auto with_nan = integers(k, 11 * k);
        // A NaN score compares false against everything, so an interior NaN can never replace the
        // running best.
        with_nan[k / 2] = nan;
        cases.push_back({"nan inside", with_nan, integers(k, 13 * k, 0, 6)});
        auto nan_first = integers(k, 17 * k);
        // With NaN at index 0, every later s < NaN is false, so the rule keeps index 0 even when
        // finite scores follow.
        nan_first[0] = nan;
        cases.push_back({"nan first", nan_first, integers(k, 19 * k, 0, 6)});
        // Every score is 0*-2 + inf = inf. No score is strictly smaller than another, so the
        // answer must be 0.
        cases.push_back({"all inf", std::vector<float>(k, 0.0f), std::vector<float>(k, inf)});
    }
    for (const Case& c : cases) {
        const std::size_t k = c.g.size();
        // The rule, written out.
        std::uint32_t want = 0;
        // This is the reference scan: start at entry 0 and move only on a strictly smaller score.
        float best = -2.0f * c.g[0] + c.norms[0];
        for (std::size_t j = 1; j < k; ++j) {
            const float s = -2.0f * c.g[j] + c.norms[j];
            if (s < best) {
                best = s;
                want = static_cast<std::uint32_t>(j);
            }
        }
        // Portable is held to the same rule as the other variants.
        std::vector<const KernelTable*> all = others();
        all.push_back(&portable());
        for (const KernelTable* t : all) {
            EXPECT_EQ(t->nearest_from_products(c.g.data(), c.norms.data(), k), want)
                << c.name << " k=" << k << " " << isa_name(t->isa);
            for (bool l2 : {true, false}) {
                // keys_from_products works in place, so each variant gets a fresh copy of g. The
                // reference applies -2*g + norm for l2 and plain negation otherwise.
                std::vector<float> keys = c.g, ref = c.g;
                t->keys_from_products(l2, keys.data(), c.norms.data(), k);
                for (std::size_t j = 0; j < k; ++j) ref[j] = l2 ? -2.0f * ref[j] + c.norms[j] : -ref[j];
                // Keys are compared with ==, which treats +0 and -0 as equal, and a NaN must stay
                // NaN.
                for (std::size_t j = 0; j < k; ++j)
                    EXPECT_TRUE(keys[j] == ref[j] || (std::isnan(keys[j]) && std::isnan(ref[j])))
                        << c.name << " k=" << k << " j=" << j << " " << isa_name(t->isa);
            }
        }
    }
}

// Code scoring is additions only: every variant gives 0 + the entries in
// subspace order, bit for bit.
TEST(KernelVariants, CodeScoringIsTheSameEverywhere) {
    // There are M subspaces with K entries each. K is not a power of two, and codes stay below it.
    constexpr std::size_t M = 5, K = 19;
    for (std::size_t n : {1u, 7u, 8u, 9u, 16u, 23u}) {
        std::mt19937 g(static_cast<std::uint32_t>(n));
        std::uniform_int_distribution<int> byte(0, K - 1);
        std::vector<std::uint8_t> codes(n * M);
        for (auto& c : codes) c = static_cast<std::uint8_t>(byte(g));
        std::vector<std::vector<float>> tables;
        // Eight normal tables make each code's sum round, so matching the reference bit for bit
        // pins the order of additions.
        for (std::uint32_t r = 0; r < 8; ++r) tables.push_back(normal(M * K, 100 + r));
        // The reference starts at 0.0f and adds the selected entry of each subspace, subspace 0
        // first.
        const auto expected = [&](std::size_t r, std::size_t e) {
            float s = 0.0f;
            for (std::size_t m = 0; m < M; ++m) s += tables[r][m * K + codes[e * M + m]];
            return s;
        };
        // The stride rounds n up to a multiple of 8: n=9 gives 16, and n=16 stays 16. The
        // transposed buffer is zero-initialised, so its padding codes are 0.
        const std::size_t stride = (n + 7) / 8 * 8;
        std::vector<std::uint8_t> codes_t(M * stride);
        // Codes are rewritten subspace by subspace, with each subspace's codes for all n vectors
        // stride bytes apart. This is the layout the multi and split kernels read.
        detail::transpose_codes(codes.data(), n, M, stride, codes_t.data());
        std::vector<const KernelTable*> all = others();
        all.push_back(&portable());
        for (const KernelTable* t : all) {
            SCOPED_TRACE(std::string(isa_name(t->isa)) + " n=" + std::to_string(n));
            // Multi-query: rows[q][s] is subspace s's row of table q.
            std::vector<const float*> rows0(M), rows1(M);
            for (std::size_t m = 0; m < M; ++m) {
                rows0[m] = tables[0].data() + m * K;
                rows1[m] = tables[1].data() + m * K;
            }
            // Each query passes an array of M row pointers, one per subspace.
            const float* const* rows[2] = {rows0.data(), rows1.data()};
            std::vector<float> o0(n), o1(n);
            float* outs[2] = {o0.data(), o1.data()};
            // Both queries are scored in one pass, and each must equal its own reference.
            t->score_codes_multi2(rows, codes_t.data(), stride, n, M, outs);
            for (std::size_t e = 0; e < n; ++e) {
                EXPECT_EQ(o0[e], expected(0, e));
                EXPECT_EQ(o1[e], expected(1, e));
            }
            std::vector<float> s1(n);
            float* out1[1] = {s1.data()};
            // rows + 1 hands the single-query kernel query 1's rows, so a mix-up with query 0
            // would show.
            t->score_codes_multi1(rows + 1, codes_t.data(), stride, n, M, out1);
            for (std::size_t e = 0; e < n; ++e) EXPECT_EQ(s1[e], expected(1, e));
            // Eight interleaved tables, and the Precomputed-mode build of them.
            std::vector<float> inter(M * K * 8);
            const float* tp[8];
            for (int r = 0; r < 8; ++r) tp[r] = tables[r].data();
            // All eight tables are woven into one buffer of M*K*8 floats, which score_codes_x8
            // then reads.
            t->interleave_tables_x8(tp, M, K, inter.data());
            // Outputs are prefilled with -1 so that any slot a kernel should not touch can be
            // detected.
            std::vector<std::vector<float>> out8(8, std::vector<float>(n, -1.0f));
            float* op[8];
            for (int r = 0; r < 8; ++r) op[r] = out8[r].data();
            // The last argument asks for six outputs. Tables 6 and 7 share the interleaved buffer
            // but their outputs must stay -1.
            t->score_codes_x8(inter.data(), K, codes.data(), n, M, op, 6);
            for (std::size_t r = 0; r < 8; ++r)
                for (std::size_t e = 0; e < n; ++e) EXPECT_EQ(out8[r][e], r < 6 ? expected(r, e) : -1.0f);
            const auto block = normal(M * K, 7);
            const float coarse[8] = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.75f, 1.5f, 0.0f};
            std::vector<float> pre(M * K * 8);
            // The expected build adds the shared block to each table, then adds table r's coarse
            // term only to subspace 0's entries (at < K), stored interleaved at at*8 + r. For
            // example, at=3, r=2 gives tables[2][3] + block[3] + 2.0f.
            t->precomputed_tables_x8(tp, block.data(), coarse, M, K, pre.data());
            for (std::size_t r = 0; r < 8; ++r)
                for (std::size_t at = 0; at < M * K; ++at) {
                    float want = tables[r][at] + block[at];
                    if (at < K) want += coarse[r];
                    EXPECT_EQ(pre[at * 8 + r], want);
                }
        }
    }
}

// Split scoring: each code's entry is the query's inner entry plus the
// list's term, the coarse distance joining subspace 0's, then 0 plus the
// entries in subspace order, in every variant and for every group of pairs
// (four, two and one share loads), bit for bit.
TEST(KernelVariants, SplitScoringIsTheSameEverywhere) {
    constexpr std::size_t M = 5, K = 19;
    const auto block = normal(M * K, 70);
    std::vector<std::vector<float>> inner;
    for (std::uint32_t r = 0; r < 7; ++r) inner.push_back(normal(M * K, 80 + r));
    // Coarse terms far larger than the entries: adding one anywhere but to
    // subspace 0's entry rounds differently.
    const float coarse[7] = {1000.5f, -3000.25f, 7777.0f, 0.125f, 4096.75f, -0.5f, 123456.0f};
    for (std::size_t n : {1u, 7u, 8u, 9u, 16u, 23u}) {
        std::mt19937 g(static_cast<std::uint32_t>(n) + 5);
        std::uniform_int_distribution<int> byte(0, K - 1);
        std::vector<std::uint8_t> codes(n * M);
        for (auto& c : codes) c = static_cast<std::uint8_t>(byte(g));
        const std::size_t stride = (n + 7) / 8 * 8;
        std::vector<std::uint8_t> codes_t(M * stride);
        detail::transpose_codes(codes.data(), n, M, stride, codes_t.data());
        // Per subspace, the reference takes the inner entry plus the block term, adds coarse for
        // subspace 0 only, and then accumulates from 0 in subspace order.
        const auto expected = [&](std::size_t r, std::size_t e) {
            float acc = 0.0f;
            for (std::size_t s = 0; s < M; ++s) {
                const std::size_t at = s * K + codes[e * M + s];
                float t = inner[r][at] + block[at];
                if (s == 0) t += coarse[r];
                acc += t;
            }
            return acc;
        };
        std::vector<const KernelTable*> all = others();
        all.push_back(&portable());
        for (const KernelTable* t : all)
            for (std::size_t pairs : {1u, 2u, 3u, 4u, 5u, 7u}) {
                SCOPED_TRACE(std::string(isa_name(t->isa)) + " n=" + std::to_string(n) + " pairs=" +
                             std::to_string(pairs));
                // The -1 prefill and the check up to stride, not n, confirm that every padded slot
                // is gathered too. Those slots look up code 0.
                std::vector<float> terms(M * stride, -1.0f);
                t->gather_code_terms(block.data(), K, codes_t.data(), stride, M, terms.data());
                // ASSERT stops the test at the first wrong term, because every score below is
                // built from these terms.
                for (std::size_t s = 0; s < M; ++s)
                    for (std::size_t e = 0; e < stride; ++e)
                        ASSERT_EQ(terms[s * stride + e], block[s * K + codes_t[s * stride + e]]);
                std::vector<const float*> in(pairs);
                // An extra sentinel slot past n catches any write beyond the requested count.
                std::vector<std::vector<float>> out(pairs, std::vector<float>(n + 1, -1.0f));
                std::vector<float*> op(pairs);
                for (std::size_t r = 0; r < pairs; ++r) {
                    in[r] = inner[r].data();
                    op[r] = out[r].data();
                }
                t->score_codes_split(in.data(), coarse, pairs, terms.data(), K, codes_t.data(), stride, n, M,
                                     op.data());
                for (std::size_t r = 0; r < pairs; ++r) {
                    for (std::size_t e = 0; e < n; ++e) EXPECT_EQ(out[r][e], expected(r, e)) << r << " " << e;
                    EXPECT_EQ(out[r][n], -1.0f);  // nothing past n written
                }
            }
    }
}

// PQ tables and the encoder: the same entries and codes as portable (to the
// bit on exact inputs), each table kind following its own term.
TEST(KernelVariants, PqTablesAndCodesAgreeWithPortable) {
    constexpr std::size_t M = 3, K = 70, S = 5;  // K spans the 64-, 8- and 1-centroid loops
    const KernelTable& p = portable();
    for (const KernelTable* t : others())
        for (bool exact_inputs : {true, false}) {
            SCOPED_TRACE(std::string(isa_name(t->isa)) + (exact_inputs ? " integers" : " normal"));
            const bool exact = exact_inputs || same_rounding(*t, p);
            // Centroids are stored dimension-major within each subspace: dimension d of centroid j
            // in subspace m is at m*K*S + d*K + j.
            const auto by_dim = exact_inputs ? integers(M * K * S, 1) : normal(M * K * S, 1);
            // The row-major copy for the eight-vector kernel.
            std::vector<float> rows(M * K * S);
            // The copy is centroid-major, with each centroid's S values adjacent, as the
            // eight-vector kernel reads them.
            for (std::size_t m = 0; m < M; ++m)
                for (std::size_t j = 0; j < K; ++j)
                    for (std::size_t d = 0; d < S; ++d) rows[(m * K + j) * S + d] = by_dim[m * K * S + d * K + j];
            std::vector<std::vector<float>> x;
            for (std::uint32_t r = 0; r < 8; ++r) x.push_back(exact_inputs ? integers(M * S, 50 + r) : normal(M * S, 50 + r));
            // Table kinds are passed as plain ints 0 to 2, each with one and two query vectors.
            for (int kind = 0; kind < 3; ++kind)
                for (std::size_t count : {1u, 2u}) {
                    const float* v[2] = {x[0].data(), x[1].data()};
                    std::vector<float> a0(M * K), a1(M * K), b0(M * K), b1(M * K);
                    float* oa[2] = {a0.data(), a1.data()};
                    float* ob[2] = {b0.data(), b1.data()};
                    t->pq_tables(kind, by_dim.data(), M, K, S, v, oa, count);
                    p.pq_tables(kind, by_dim.data(), M, K, S, v, ob, count);
                    for (std::size_t i = 0; i < M * K; ++i) {
                        expect_close_or_equal(a0[i], b0[i], exact, "table kind " + std::to_string(kind));
                        if (count == 2) expect_close_or_equal(a1[i], b1[i], exact, "second table");
                    }
                }
            // This transposes the eight queries so that dimension d of query r sits at d*8 + r.
            std::vector<float> x_t(M * S * 8);
            for (std::size_t d = 0; d < M * S; ++d)
                for (std::size_t r = 0; r < 8; ++r) x_t[d * 8 + r] = x[r][d];
            // Within a single variant, the eight-query ADC tables must equal its own single-query
            // adc tables bit for bit, whatever the inputs.
            for (const KernelTable* k : {t, &p}) {
                std::vector<float> t8(M * K * 8);
                k->pq_adc_tables_x8(rows.data(), x_t.data(), M, K, S, t8.data());
                for (std::size_t r = 0; r < 8; ++r) {
                    const float* v[1] = {x[r].data()};
                    std::vector<float> single(M * K);
                    float* o[1] = {single.data()};
                    k->pq_tables(static_cast<int>(detail::PqTable::adc), by_dim.data(), M, K, S, v, o, 1);
                    for (std::size_t i = 0; i < M * K; ++i) EXPECT_EQ(t8[i * 8 + r], single[i]) << isa_name(k->isa);
                }
            }
            // Codes are compared only on integer inputs. On normal inputs a rounding difference
            // could flip a near-tie to another centroid.
            if (exact_inputs)
                for (std::size_t r = 0; r < 8; ++r)
                    for (std::size_t m = 0; m < M; ++m)
                        EXPECT_EQ(t->pq_encode_slice(x[r].data() + m * S, by_dim.data() + m * K * S, K, S),
                                  p.pq_encode_slice(x[r].data() + m * S, by_dim.data() + m * K * S, K, S));
        }
}

// Half conversions: the portable bit manipulation writes F16C's halves for
// every kind of float (ties, subnormals, the saturation bound, NaN), and
// decodes every half to F16C's float.
TEST(KernelVariants, HalvesAreTheSameEverywhere) {
    std::vector<float> xs;
    std::mt19937 g(5);
    std::uniform_int_distribution<std::uint32_t> bits;
    // Random bit patterns cover every class of float, including NaNs with assorted payloads and
    // subnormals.
    for (int i = 0; i < 20000; ++i) xs.push_back(std::bit_cast<float>(bits(g)));
    for (float f : {0.0f, -0.0f, 1.0f, 65504.0f, 65519.0f, 65520.0f, 1e9f, -1e9f, 6.1e-5f, 5.96e-8f, 2.98e-8f,
                    2.99e-8f, 1e-10f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()})
        xs.push_back(f);
    // Exact ties between two halves, normal and subnormal.
    for (std::uint32_t h = 1; h < 0x7BFF; h += 97) {
        // Halves up to the smallest normal are spaced 2^-24 apart, so for such h, adding 2^-25
        // lands exactly halfway between two neighbouring halves. For larger h the spacing widens
        // and the value is an ordinary one.
        const float lo = std::ldexp(1.0f, -24) * static_cast<float>(h);  // subnormal range and up
        xs.push_back(lo + std::ldexp(1.0f, -25));
        // Halves in [1, 2) are spaced 2^-10 apart, so this value is an exact tie between
        // neighbours. For example, h % 1024 = 0 gives 1 + 2^-11.
        xs.push_back(1.0f + std::ldexp(static_cast<float>(h % 1024) + 0.5f, -10));
    }
    const std::size_t dim = xs.size();
    // A layout built from the dimension alone is treated here as two bytes per value, assembled
    // low byte first.
    const detail::SqLayout fp16{dim};
    std::vector<std::uint8_t> want(2 * dim), got(2 * dim);
    portable().sq_encode(fp16, xs.data(), 1, want.data());
    for (const KernelTable* t : others()) {
        t->sq_encode(fp16, xs.data(), 1, got.data());
        for (std::size_t i = 0; i < dim; ++i)
            ASSERT_EQ(got[2 * i] | (got[2 * i + 1] << 8), want[2 * i] | (want[2 * i + 1] << 8))
                << isa_name(t->isa) << " x=" << xs[i] << " bits=" << std::bit_cast<std::uint32_t>(xs[i]);
    }
    // Every half back to a float.
    std::vector<std::uint8_t> all(2 * 65536);
    // Every 16-bit pattern is written low byte first, so decoding covers all halves, including
    // NaNs and infinities.
    for (std::uint32_t h = 0; h < 65536; ++h) {
        all[2 * h] = static_cast<std::uint8_t>(h & 0xFF);
        all[2 * h + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    const detail::SqLayout halves{65536};
    std::vector<float> a(65536), b(65536);
    portable().sq_decode(halves, all.data(), 1, a.data());
    for (const KernelTable* t : others()) {
        t->sq_decode(halves, all.data(), 1, b.data());
        // Decoded floats are compared as bits, so NaN payloads and signed zeros must match too.
        for (std::uint32_t h = 0; h < 65536; ++h)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(b[h]), std::bit_cast<std::uint32_t>(a[h])) << isa_name(t->isa) << " h=" << h;
    }
}

// sq8 codes are a division and a rounding: the same bytes everywhere; the
// scores are each variant's own dot products, bit for bit.
TEST(KernelVariants, Sq8CodesAndScores) {
    constexpr std::size_t dim = 13, n = 11;
    const auto rows = normal(n * dim, 3);
    // A step of 4/255 from -2 spreads the 256 codes across [-2, 2].
    std::vector<float> lo(dim, -2.0f), step(dim, 4.0f / 255.0f);
    step[3] = 0.0f;   // a constant dimension
    lo[4] = 10.0f;    // everything below the range
    const detail::SqLayout sq8{dim, lo.data(), step.data()};
    std::vector<std::uint8_t> want(n * dim), got(n * dim);
    // sq8 writes one byte per value, so n rows take n*dim bytes.
    portable().sq_encode(sq8, rows.data(), n, want.data());
    std::vector<const KernelTable*> all = others();
    // The list holds only the non-portable variants here; portable joins it below for scoring.
    for (const KernelTable* t : all) {
        t->sq_encode(sq8, rows.data(), n, got.data());
        EXPECT_EQ(got, want) << isa_name(t->isa);
    }
    all.push_back(&portable());
    const auto queries = normal(3 * dim, 4);
    for (const KernelTable* t : all)
        for (Metric metric : {Metric::L2, Metric::IP}) {
            std::vector<float> decoded(n * dim);
            // Each variant decodes the shared codes itself. The reference is then built from that
            // variant's own dot, so exact equality within the variant is required.
            t->sq_decode(sq8, want.data(), n, decoded.data());
            const float* qs[3] = {queries.data(), queries.data() + dim, queries.data() + 2 * dim};
            std::vector<std::vector<float>> out(3, std::vector<float>(n));
            float* op[3] = {out[0].data(), out[1].data(), out[2].data()};
            t->score_sq_multi(metric, sq8, qs, 3, want.data(), n, op);
            for (std::size_t j = 0; j < 3; ++j)
                for (std::size_t e = 0; e < n; ++e) {
                    const float* x = decoded.data() + e * dim;
                    const float qx = t->dot(qs[j], x, dim);
                    // For L2 the reference combines x·x, q·q and q·x through l2_from_dots; the
                    // other metric maps q·x through from_dot.
                    const float ref = metric == Metric::L2
                                          ? detail::l2_from_dots(t->dot(x, x, dim), t->dot(qs[j], qs[j], dim), qx)
                                          : detail::from_dot(metric, qx);
                    EXPECT_EQ(out[j][e], ref) << isa_name(t->isa);
                }
        }
}

TEST(KernelVariants, Bf16RowProductsAgreeWithPortable) {
    // An odd dimension forces bf16_padded to add at least one zero-filled slot.
    constexpr std::size_t dim = 37, n = 6;
    const std::size_t padded = detail::bf16_padded(dim);
    for (bool exact_inputs : {true, false}) {
        const auto q = exact_inputs ? integers(dim, 1) : normal(dim, 1);
        const auto x = exact_inputs ? integers(n * dim, 2) : normal(n * dim, 2);
        // Rows start zeroed, so padded dimensions contribute nothing to any product.
        std::vector<std::uint16_t> rows(n * padded, 0);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t d = 0; d < dim; ++d) rows[r * padded + d] = detail::to_bf16(x[r * dim + d]);
        std::vector<float> even(padded / 2), odd(padded / 2);
        // The query is split into even and odd positions, each padded/2 floats long.
        detail::bf16_split_query(q.data(), dim, even.data(), odd.data());
        std::vector<float> want(n), got(n);
        portable().bf16_dot_rows(even.data(), odd.data(), rows.data(), n, padded, want.data());
        for (std::size_t r = 0; r < n; ++r) {
            double ref = 0;
            // The reference uses the bf16-rounded row values, so only summation error is allowed
            // against the double sum.
            for (std::size_t d = 0; d < dim; ++d) ref += double(q[d]) * detail::from_bf16(rows[r * padded + d]);
            EXPECT_NEAR(want[r], ref, 1e-4 * std::max(1.0, std::fabs(ref)));
        }
        for (const KernelTable* t : others()) {
            t->bf16_dot_rows(even.data(), odd.data(), rows.data(), n, padded, got.data());
            for (std::size_t r = 0; r < n; ++r)
                expect_close_or_equal(got[r], want[r], exact_inputs || same_rounding(*t, portable()), "bf16");
        }
    }
}

// The selection screens against their predicates, NaN and infinities
// included.
TEST(Screens, MasksFollowTheirPredicates) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The values include NaN, both infinities, a repeated 2.0 and -0.0, so each threshold meets
    // ties and unordered comparisons.
    const float v[8] = {1.0f, nan, -inf, inf, 2.0f, 2.0f, -0.0f, 3.0f};
    for (float t : {2.0f, 0.0f, inf, -inf}) {
        unsigned lt = 0, le = 0, within = 0, not_above = 0;
        for (unsigned j = 0; j < 8; ++j) {
            // Bit j of each reference mask is predicate j applied to v[j].
            lt |= unsigned(v[j] < t) << j;
            le |= unsigned(v[j] <= t) << j;
            within |= unsigned(v[j] >= -1.0f && v[j] <= t) << j;
            // not_above holds for NaN, since v > t is false, and for +inf even above t. For t=2: 3
            // gives 0, inf gives 1, and NaN gives 1.
            not_above |= unsigned(!(v[j] > t) || v[j] == inf) << j;
        }
        EXPECT_EQ(detail::mask8_lt(v, t), lt) << t;
        EXPECT_EQ(detail::mask8_le(v, t), le) << t;
        EXPECT_EQ(detail::mask8_within(v, -1.0f, t), within) << t;
        EXPECT_EQ(detail::mask8_not_above_or_inf(v, t), not_above) << t;
        // The dots include NaN and plus or minus 1e38. For l2, -2 times 1e38 stays finite, so the
        // extreme lanes test large values rather than overflow.
        const float rs[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dots[8] = {0.5f, 1, nan, -2, 3, 1e38f, -1e38f, 0};
        for (bool l2 : {true, false}) {
            float g[8];
            // The scores are written to g and the returned mask applies the not-above-or-inf rule
            // to them.
            const unsigned mask = detail::screen8_from_dots(l2, 1.5f, 0.25f, rs, dots, t, g);
            unsigned want = 0;
            for (unsigned j = 0; j < 8; ++j) {
                // The parenthesised order, (1.5 + rs) before subtracting 2*dot, is part of the
                // contract, because g is compared exactly.
                const float ref = l2 ? (1.5f + rs[j]) - 2.0f * dots[j] : 0.25f - dots[j];
                EXPECT_TRUE(g[j] == ref || (std::isnan(g[j]) && std::isnan(ref)));
                want |= unsigned(!(ref > t) || ref == inf) << j;
            }
            EXPECT_EQ(mask, want) << t << " l2=" << l2;
        }
    }
}
