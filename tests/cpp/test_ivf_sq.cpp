// The scalar quantizer (sq8 and fp16 mappings, byte for byte) and IVFIndex
// over it: exact scoring of the decoded vectors, batch and filtered answers
// equal to single ones, configuration rules, compaction and files.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ivf_test_util.h"
#include "core/slot_filter.h"
#include "kernels/isa.h"
#include "kernels/distance.h"
#include "kernels/sq_scan.h"
#include "quant/scalar_quantizer.h"

using namespace tarn;
using namespace tarn::ivf_testing;

namespace {

// Shared by the quantizer cases and the damaged-file cases: under sq8 a NaN input must encode to
// code 0, a NaN sample value must be left out of a range, and a NaN or infinite range bound in a
// file must be rejected.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Decodes code at an odd address too: codes are read unaligned.
std::vector<float> decode_unaligned(const ScalarQuantizer& q, const std::vector<std::uint8_t>& code) {
    // One extra leading byte lets the code be copied to one past the buffer's start, so decode is
    // handed the same bytes at an address offset by one from the allocation.
    std::vector<std::uint8_t> shifted(code.size() + 1);
    std::memcpy(shifted.data() + 1, code.data(), code.size());
    std::vector<float> out(q.dim());
    // A count of 1 decodes a single row of q.dim() floats into out.
    q.decode(shifted.data() + 1, 1, out.data());
    return out;
}

// Three sample rows train the ranges: row 0 gives each dimension's lo, row 1 its hi, row 2 is all
// NaN. The step is (hi - lo) / 255 and the code is (x - lo) / step, rounded half to even and
// clamped to 0..255. For example, lo 10 and hi 137.5 give step 0.5, so x 11.25 maps to 2.5, which
// rounds down to code 2 and decodes to 11.
TEST(ScalarQuantizer, Sq8MapsEachDimensionThroughItsRange) {
    // One column per case; dim 11, so the last three take the tail path.
    struct Column {
        float lo, hi;  // the sample's minimum and maximum in this dimension
        float x;
        std::uint8_t code;
    };
    // Each entry is one dimension, so one encode call checks every rounding and clamping case at
    // once.
    const Column cols[] = {
        {0.0f, 255.0f, 3.5f, 4},      // step 1: half to even, up
        {0.0f, 255.0f, 2.5f, 2},      // half to even, down
        {10.0f, 137.5f, 10.75f, 2},   // step 0.5: 1.5 -> 2
        {10.0f, 137.5f, 11.25f, 2},   // 2.5 -> 2
        {0.0f, 255.0f, -7.0f, 0},     // below the range: clamped
        {0.0f, 255.0f, 300.0f, 255},  // above: clamped
        {0.0f, 255.0f, kNaN, 0},
        {5.0f, 5.0f, 9.0f, 0},        // empty range: code 0, decodes to lo
        {0.0f, 255.0f, kInf, 255},    // tail from here
        {0.0f, 255.0f, -kInf, 0},
        {-1.0f, 1.0f, 1.0f, 255},
    };
    constexpr std::size_t dim = std::size(cols);
    // Row-major layout: sample[d] is the first row and sample[dim + d] the second.
    std::vector<float> sample(2 * dim), x(dim);
    for (std::size_t d = 0; d < dim; ++d) {
        sample[d] = cols[d].lo;
        sample[dim + d] = cols[d].hi;
        x[d] = cols[d].x;
    }
    // A non-finite sample value is not counted in a range.
    sample.insert(sample.end(), dim, kNaN);
    // Trained on all three rows: if the NaN row were counted, lo and hi would not equal the first
    // two rows.
    const ScalarQuantizer q = ScalarQuantizer(dim, SQKind::SQ8).trained_on(sample.data(), 3);
    ASSERT_TRUE(q.trained());
    // sq8 stores one byte per dimension.
    ASSERT_EQ(q.code_size(), dim);
    std::vector<std::uint8_t> code(dim);
    q.encode(x.data(), 1, code.data());
    const std::vector<float> back = decode_unaligned(q, code);
    for (std::size_t d = 0; d < dim; ++d) {
        SCOPED_TRACE("dimension " + std::to_string(d));
        EXPECT_EQ(q.lo()[d], cols[d].lo);
        EXPECT_EQ(q.hi()[d], cols[d].hi);
        // The expected step is worked out in double and then narrowed to float. With lo 5 and hi 5
        // it is 0, which is why that column encodes to 0 and decodes to lo.
        EXPECT_EQ(q.step()[d], static_cast<float>((double(cols[d].hi) - cols[d].lo) / 255.0));
        EXPECT_EQ(code[d], cols[d].code);
        // The expected value uses the same multiply-add helper as the quantizer, so it can be
        // compared exactly rather than within a tolerance.
        EXPECT_EQ(back[d], tarn::detail::kernel_madd(static_cast<float>(cols[d].code), q.step()[d], cols[d].lo));
    }
}

// With bounds of minus and plus the largest float, hi - lo overflows float. The step must still
// come out positive, and the top code must decode to a finite value.
TEST(ScalarQuantizer, Sq8StepKeepsTheTopCodeFinite) {
    const float big = std::numeric_limits<float>::max();
    const float step = ScalarQuantizer::sq8_step(-big, big);
    EXPECT_GT(step, 0.0f);
    // Decoding code 255 means 255 * step + lo; this checks that it does not round up to infinity.
    EXPECT_TRUE(std::isfinite(std::fma(255.0f, step, -big)));
    // Equal bounds give a zero step, the empty-range case seen in the sq8 mapping test.
    EXPECT_EQ(ScalarQuantizer::sq8_step(2.0f, 2.0f), 0.0f);
}

// A half has 10 fraction bits, so the ulp at 1 is 2^-10. Each case checks the two stored bytes and
// the decoded float bit for bit, so the sign of zero and subnormals count. Values beyond the
// largest finite half, including minus infinity, clamp to the largest finite half of the same
// sign.
TEST(ScalarQuantizer, Fp16RoundsToNearestEvenAndSaturates) {
    struct Case {
        float x;
        std::uint16_t half;
        float back;
    };
    // 1 + 2^-11 sits halfway between 1 and 1 + 2^-10; ties go to the even fraction, which is 1.
    const float tie_even = 1.0f + std::ldexp(1.0f, -11);     // halfway to the next half: down to 1
    // 1 + 1.5 * 2^-10 sits halfway between 1 + 2^-10 (odd fraction) and 1 + 2^-9 (even), so it
    // rounds up.
    const float tie_odd = 1.0f + 3 * std::ldexp(1.0f, -11);  // halfway: up to 1 + 2^-9
    const Case cases[] = {
        {1.0f, 0x3C00, 1.0f},
        {-2.0f, 0xC000, -2.0f},
        {tie_even, 0x3C00, 1.0f},
        {tie_odd, 0x3C02, 1.0f + std::ldexp(1.0f, -9)},
        {65504.0f, 0x7BFF, 65504.0f},
        {1.0e6f, 0x7BFF, 65504.0f},  // beyond the largest half: saturated, never infinite
        {-kInf, 0xFBFF, -65504.0f},
        {std::ldexp(1.0f, -24), 0x0001, std::ldexp(1.0f, -24)},  // smallest subnormal half
        {0.0f, 0x0000, 0.0f},        // tail from here
        {0.1f, 0x2E66, 0.0999755859375f},
        {-0.0f, 0x8000, -0.0f},
    };
    constexpr std::size_t dim = std::size(cases);
    std::vector<float> x(dim);
    for (std::size_t d = 0; d < dim; ++d) x[d] = cases[d].x;
    // fp16 needs no ranges, so it is trained as soon as it is built and takes no sample.
    const ScalarQuantizer q(dim, SQKind::FP16);
    ASSERT_TRUE(q.trained());
    // Two bytes per dimension.
    ASSERT_EQ(q.code_size(), 2 * dim);
    std::vector<std::uint8_t> code(2 * dim);
    q.encode(x.data(), 1, code.data());
    const std::vector<float> back = decode_unaligned(q, code);
    for (std::size_t d = 0; d < dim; ++d) {
        SCOPED_TRACE("dimension " + std::to_string(d));
        // The first byte of each pair is the low one.
        EXPECT_EQ(code[2 * d] | (code[2 * d + 1] << 8), cases[d].half);  // little-endian
        // Compared as raw bits, so -0.0 must stay distinct from 0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[d]), std::bit_cast<std::uint32_t>(cases[d].back));
    }
    // NaN stays NaN.
    const float nan_row[1] = {kNaN};
    // A separate one-dimension quantizer handles NaN: only isnan is asserted, since the NaN's
    // exact bits are not pinned.
    const ScalarQuantizer one(1, SQKind::FP16);
    std::uint8_t nan_code[2];
    one.encode(nan_row, 1, nan_code);
    float nan_back;
    one.decode(nan_code, 1, &nan_back);
    EXPECT_TRUE(std::isnan(nan_back));
}

// Only the exact lowercase names parse. Changed case, an unknown name, the empty string and a
// trailing space all throw invalid_argument with one message.
TEST(ScalarQuantizer, KindNames) {
    EXPECT_EQ(parse_sq_kind("sq8"), SQKind::SQ8);
    EXPECT_EQ(parse_sq_kind("fp16"), SQKind::FP16);
    for (const char* bad : {"", "SQ8", "sq4", "none", "fp16 "})
        expect_error<std::invalid_argument>([&] { parse_sq_kind(bad); },
                                            "scalar quantizer kind must be 'sq8' or 'fp16'");
    EXPECT_STREQ(sq_kind_name(SQKind::FP16), "fp16");
}

// ---- scoring kernels ---------------------------------------------------------

// Every score of many queries against many codes, by score_sq_multi and by
// score_sq, equals sq_pair_distance over the decoded rows bit for bit; the
// shapes cover each query tile with its leftover rows, lists longer than a
// decoded block and the coordinates past the last eight.
TEST(SqScan, ScoresEqualThePairReferenceOnEveryTile) {
    struct Case {
        SQKind kind;
        Metric metric;
        std::size_t dim, queries, entries;
    };
    // Dimensions that are not multiples of eight (13, 5, 19, 37) reach the leftover coordinates,
    // and entry counts up to 1000 reach lists longer than one decoded block.
    const Case cases[] = {
        {SQKind::SQ8, Metric::L2, 128, 9, 47},   {SQKind::SQ8, Metric::L2, 13, 7, 1000},
        {SQKind::SQ8, Metric::L2, 5, 6, 11},     {SQKind::SQ8, Metric::IP, 19, 5, 301},
        {SQKind::SQ8, Metric::COSINE, 37, 3, 70}, {SQKind::FP16, Metric::L2, 37, 4, 250},
        {SQKind::FP16, Metric::IP, 8, 2, 33},    {SQKind::FP16, Metric::L2, 64, 1, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sq_kind_name(c.kind)) + " " + metric_name(c.metric) + " dim " +
                     std::to_string(c.dim) + " queries " + std::to_string(c.queries));
        const std::vector<float> rows = make_data(c.entries, c.dim, 31);
        // Trained on the rows it then encodes, so sq8 ranges cover every coordinate being scored.
        const ScalarQuantizer sq = ScalarQuantizer(c.dim, c.kind).trained_on(rows.data(), c.entries);
        std::vector<std::uint8_t> codes(c.entries * sq.code_size());
        sq.encode(rows.data(), c.entries, codes.data());
        std::vector<float> decoded(c.entries * c.dim);
        // The decoded rows are the reference input: scores must equal sq_pair_distance over what
        // decoding gives back, not over the original floats.
        sq.decode(codes.data(), c.entries, decoded.data());
        const std::vector<float> queries = make_data(c.queries, c.dim, 32);
        std::vector<std::vector<float>> many(c.queries, std::vector<float>(c.entries));
        // score_sq_multi takes one pointer per query and writes query j's scores for every entry
        // through out[j].
        std::vector<const float*> q;
        std::vector<float*> out;
        for (std::size_t j = 0; j < c.queries; ++j) {
            q.push_back(queries.data() + j * c.dim);
            out.push_back(many[j].data());
        }
        detail::score_sq_multi(c.metric, sq.layout(), q.data(), c.queries, codes.data(), c.entries, out.data());
        std::vector<float> one(c.entries);
        for (std::size_t j = 0; j < c.queries; ++j) {
            detail::score_sq(c.metric, sq.layout(), q[j], codes.data(), c.entries, one.data());
            for (std::size_t e = 0; e < c.entries; ++e) {
                const float want = detail::sq_pair_distance(c.metric, q[j], decoded.data() + e * c.dim, c.dim);
                // Compared as raw bits, so any reordering of the sums inside the kernels would
                // show up here.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(many[j][e]), std::bit_cast<std::uint32_t>(want))
                    << "query " << j << " entry " << e;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(one[e]), std::bit_cast<std::uint32_t>(want))
                    << "query " << j << " entry " << e;
            }
        }
    }
}

// L2 through dot products: a query equal to a decoded row scores exactly 0,
// rounding never gives a negative distance (rows far from the origin, where
// the cancellation is largest), and the value stays within the documented
// bound of the direct difference form.
TEST(SqScan, L2ThroughDotsIsExactAtZeroAndNeverNegative) {
    constexpr std::size_t dim = 24, n = 40;
    std::vector<float> rows = make_data(n, dim, 41);
    // The shift makes every row far from the origin, which is where computing L2 as |q|^2 + |x|^2
    // - 2 q.x cancels the most.
    for (float& v : rows) v = 1000.0f + v;  // |x|^2 about 2.4e7: sums round by units
    const ScalarQuantizer sq = ScalarQuantizer(dim, SQKind::FP16);
    std::vector<std::uint8_t> codes(n * sq.code_size());
    sq.encode(rows.data(), n, codes.data());
    std::vector<float> decoded(n * dim), d(n);
    sq.decode(codes.data(), n, decoded.data());
    for (std::size_t j = 0; j < n; ++j) {
        SCOPED_TRACE("query " + std::to_string(j));
        // The query starts as decoded row j, then each coordinate moves by one of -0.02, -0.01, 0,
        // 0.01 or 0.02.
        std::vector<float> q(decoded.begin() + j * dim, decoded.begin() + (j + 1) * dim);
        for (std::size_t t = 0; t < dim; ++t)  // a near duplicate of row j, at distance about 1e-3
            q[t] += 0.01f * static_cast<float>(static_cast<int>((7 * t + j) % 5) - 2);
        detail::score_sq(Metric::L2, sq.layout(), q.data(), codes.data(), n, d.data());
        for (std::size_t e = 0; e < n; ++e) {
            const float* x = decoded.data() + e * dim;
            const float exact = l2_distance(q.data(), x, dim);
            // The bound is dim * 2^-23 * (|x|^2 + |q|^2). With dim 24 and norms of about 2.4e7
            // each, that is about 24 * 1.19e-7 * 4.8e7, roughly 137.
            const float bound = dim * 0x1p-23f * (detail::dot(x, x, dim) + detail::dot(q.data(), q.data(), dim));
            EXPECT_GE(d[e], 0.0f) << "entry " << e;
            EXPECT_LE(std::fabs(d[e] - exact), bound) << "entry " << e;
        }
        // An unperturbed decoded row as the query must score exactly 0 against its own code: the
        // dot form has to cancel completely.
        detail::score_sq(Metric::L2, sq.layout(), decoded.data() + j * dim, codes.data(), n, d.data());
        EXPECT_EQ(d[j], 0.0f);
    }
}

// ---- IVFIndex over the quantizer ---------------------------------------------

struct SqShape {
    SQKind kind;
    Metric metric;
    std::size_t dim;
};

// Both kinds with each of the three metrics. Dimensions 37 and 19 are not multiples of eight, and
// dim 8 is exactly one group.
const SqShape kShapes[] = {
    {SQKind::SQ8, Metric::L2, 37}, {SQKind::SQ8, Metric::IP, 8},      {SQKind::SQ8, Metric::COSINE, 19},
    {SQKind::FP16, Metric::L2, 8}, {SQKind::FP16, Metric::IP, 37},    {SQKind::FP16, Metric::COSINE, 19},
};

std::string label(const SqShape& s) {
    return std::string(sq_kind_name(s.kind)) + " " + metric_name(s.metric) + " dim " + std::to_string(s.dim);
}

// enable_sq must come before train; training uses 1000 rows from seed 3, while the tests fill from
// other seeds, so some sq8 values fall outside the trained ranges.
std::unique_ptr<IVFIndex> sq_index(const SqShape& s, std::size_t nprobe, bool custom = false) {
    auto idx = std::make_unique<IVFIndex>(s.dim, kNlist, nprobe, custom, s.metric);
    idx->enable_sq(s.kind);
    const std::vector<float> train = make_data(1000, s.dim, 3);
    idx->train(train, 1000, 6, 3);
    return idx;
}

// Every live vector by brute force over what get() returns, in (distance,
// id) order: the decoded vectors are what the index must score, exactly
// (sq_pair_distance, the scoring kernels' reference).
std::vector<Neighbor> decoded_oracle(const IVFIndex& idx, const Stored& s, const float* q, std::size_t k) {
    std::vector<Neighbor> all;
    std::vector<float> unit(q, q + idx.dim());
    // For cosine the query is normalized, matching the vectors get() returns, which the round-trip
    // checks below compare with the normalized input.
    if (idx.metric() == Metric::COSINE) detail::normalize(unit.data(), unit.size(), unit.data());
    for (std::size_t slot = 0; slot < s.ids.size(); ++slot) {
        if (s.deleted[slot]) continue;
        const std::int64_t id[] = {s.ids[slot]};
        // get() returns the decoded stored vector, exactly what the index scores.
        const std::vector<float> v = idx.get(id);
        all.push_back(Neighbor{s.ids[slot], detail::sq_pair_distance(idx.metric(), unit.data(), v.data(), idx.dim())});
    }
    // Distance first, then smaller id on ties, the same order the index answers in.
    std::sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    });
    // If k is larger than the live count, every live vector is kept.
    if (all.size() > k) all.resize(k);
    return all;
}

TEST(IVFSq, AllListsScoreTheDecodedVectorsExactly) {
    for (const SqShape& shape : kShapes) {
        SCOPED_TRACE(label(shape));
        // nprobe equal to kNlist probes every list, so the index answer must equal brute force
        // over all decoded vectors.
        auto idx = sq_index(shape, kNlist);
        Stored s = fill(*idx, 600, 11);
        // Every seventh slot is removed; the oracle skips slots marked deleted.
        remove_every(*idx, s, 7);
        const std::vector<float> queries = make_data(6, shape.dim, 12);
        for (std::size_t i = 0; i < 6; ++i) {
            const float* q = queries.data() + i * shape.dim;
            expect_same(idx->query(std::span<const float>(q, shape.dim), 15), decoded_oracle(*idx, s, q, 15));
        }
        // get() decodes what was stored: sq8 within half a step inside the
        // trained range and the range's end outside it, fp16 within half an
        // ulp of a half.
        const ScalarQuantizer& sq = *idx->sq();
        for (const std::size_t slot : {std::size_t{1}, std::size_t{2}, std::size_t{598}}) {
            const std::int64_t id[] = {s.ids[slot]};
            const std::vector<float> got = idx->get(id);
            std::vector<float> want(s.rows.begin() + slot * shape.dim, s.rows.begin() + (slot + 1) * shape.dim);
            if (shape.metric == Metric::COSINE) detail::normalize(want.data(), want.size(), want.data());
            for (std::size_t d = 0; d < shape.dim; ++d) {
                SCOPED_TRACE("slot " + std::to_string(slot) + " dimension " + std::to_string(d));
                if (shape.kind == SQKind::FP16) {
                    // 2^-11 relative is half an ulp of a half's 11-bit significand. The absolute
                    // 2^-25 is half the smallest subnormal half, which covers values that
                    // underflow.
                    EXPECT_LE(std::fabs(got[d] - want[d]), std::fabs(want[d]) * 0x1p-11f + 0x1p-25f);
                } else if (want[d] < sq.lo()[d]) {
                    // Below the range the code is 0, which decodes to exactly lo.
                    EXPECT_EQ(got[d], sq.lo()[d]);
                } else if (want[d] > sq.hi()[d]) {
                    // Above the range the code is 255, decoded through the same multiply-add; the
                    // result can differ from hi by rounding.
                    EXPECT_EQ(got[d], tarn::detail::kernel_madd(255.0f, sq.step()[d], sq.lo()[d]));
                } else {
                    // Inside the range the error is at most half a step; the 1.0001 factor and
                    // 1e-6 leave room for float rounding.
                    EXPECT_LE(std::fabs(got[d] - want[d]), 0.5f * sq.step()[d] * 1.0001f + 1e-6f);
                }
            }
        }
    }
}

TEST(IVFSq, BatchAndFilteredEqualSingleBitForBit) {
    for (const SqShape& shape : kShapes) {
        // nprobe 1 and 8, so each list is shared by a different number of queries in the batch.
        for (const std::size_t nprobe : {std::size_t{1}, std::size_t{8}}) {
            SCOPED_TRACE(label(shape) + " nprobe " + std::to_string(nprobe));
            auto idx = sq_index(shape, nprobe, true);
            Stored s = fill(*idx, 3000, 21);  // lists long enough to span several decoded blocks
            remove_every(*idx, s, 5);
            constexpr std::size_t nq = 41;    // pairs per list: four at a time and the rest
            const std::vector<float> queries = make_data(nq, shape.dim, 22);
            const auto batch = idx->query_batch(queries, nq, 10);
            std::vector<std::int64_t> allowed;
            // Every third stored id, deleted ones included, is allowed; the filter must still
            // exclude deleted slots, since the single filtered query is the reference.
            for (std::size_t i = 0; i < s.ids.size(); i += 3) allowed.push_back(s.ids[i]);
            const SlotFilter filter = idx->slot_filter(allowed, false);
            // The same filter for every query; a null entry would mean no filter, as in the
            // one-probe search test.
            std::vector<const SlotFilter*> filters(nq, &filter);
            const auto filtered = idx->query_batch_filtered(queries, nq, 10, filters.data());
            for (std::size_t i = 0; i < nq; ++i) {
                SCOPED_TRACE("query " + std::to_string(i));
                const std::span<const float> q(queries.data() + i * shape.dim, shape.dim);
                expect_same(batch[i], idx->query(q, 10));
                expect_same(filtered[i], idx->query_filtered(q, 10, filter));
                for (const Neighbor& n : filtered[i])
                    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), n.id) != allowed.end());
            }
        }
    }
}

TEST(IVFSq, ExcludesPqAndMustPrecedeTraining) {
    IVFIndex idx(8, kNlist, 4, false);
    // SQKind::None is rejected with the same message as a bad name, and leaves no quantizer
    // behind.
    expect_error<std::invalid_argument>([&] { idx.enable_sq(SQKind::None); },
                                        "scalar quantizer kind must be 'sq8' or 'fp16'");
    EXPECT_EQ(idx.sq(), nullptr);
    idx.enable_sq(SQKind::FP16);
    idx.enable_sq(SQKind::SQ8);  // the second call before training wins
    ASSERT_NE(idx.sq(), nullptr);
    EXPECT_EQ(idx.sq()->kind(), SQKind::SQ8);
    // Snapshot of the saved bytes, so the check after the failed enable_pq shows that the failed
    // call left the index unchanged.
    const std::string before = saved(idx);
    expect_error<std::invalid_argument>([&] { idx.enable_pq(4, 16); }, "enable_pq cannot be combined with enable_sq");
    EXPECT_EQ(idx.pq(), nullptr);
    EXPECT_EQ(saved(idx), before);

    IVFIndex pq(8, kNlist, 4, false);
    pq.enable_pq(4, 16);
    expect_error<std::invalid_argument>([&] { pq.enable_sq(SQKind::SQ8); }, "enable_sq cannot be combined with enable_pq");
    EXPECT_EQ(pq.sq(), nullptr);

    const std::vector<float> train = make_data(1000, 8, 3);
    // Training fixes the quantizer: afterwards both enable calls throw logic_error and the kind
    // stays sq8.
    idx.train(train, 1000, 4, 3);
    EXPECT_TRUE(idx.sq()->trained());
    for (const SQKind kind : {SQKind::SQ8, SQKind::FP16})
        expect_error<std::logic_error>([&] { idx.enable_sq(kind); }, "enable_sq must be called before train()/add()");
    expect_error<std::logic_error>([&] { idx.enable_pq(4, 16); }, "enable_pq must be called before train()/add()");
    EXPECT_EQ(idx.sq()->kind(), SQKind::SQ8);
}

TEST(IVFSq, CompactKeepsDecodedVectorsAndAnswers) {
    for (const SqShape& shape : kShapes) {
        SCOPED_TRACE(label(shape));
        auto idx = sq_index(shape, 6);
        Stored s = fill(*idx, 500, 31);
        remove_every(*idx, s, 3);
        std::vector<std::int64_t> live;
        for (std::size_t i = 0; i < s.ids.size(); ++i)
            if (!s.deleted[i]) live.push_back(s.ids[i]);
        const std::vector<float> before = idx->get(live);
        const std::vector<float> queries = make_data(9, shape.dim, 32);
        const auto answers = idx->query_batch(queries, 9, 8);
        // Answers must match those from before compaction, because lookups go by id.
        idx->compact();  // ids stay what they were; only slots are renumbered
        // The decoded vectors must come back byte for byte unchanged after compaction.
        EXPECT_EQ(idx->get(live), before);
        expect_same(idx->query_batch(queries, 9, 8), answers);
    }
}

}  // namespace

namespace {

TEST(IVFSqFiles, RoundTripKeepsKindRangesAndAnswers) {
    for (const SqShape& shape : kShapes) {
        SCOPED_TRACE(label(shape));
        auto idx = sq_index(shape, 5, true);
        Stored s = fill(*idx, 300, 41);
        remove_every(*idx, s, 4);
        const std::string bytes = saved(*idx);
        ASSERT_GT(bytes.size(), 8u);
        // The byte at offset 4 carries the format version; an index with a quantizer writes
        // kSQFormatVersion there.
        EXPECT_EQ(bytes[4], static_cast<char>(detail::kSQFormatVersion));
        std::istringstream in(bytes);
        const detail::Header h = detail::read_header(in);
        // The header is read first, and its version and metric drive how the body is parsed.
        auto back = IVFIndex::load_body(in, h.version, h.metric);
        // Loading must consume the whole body and leave nothing unread.
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
        ASSERT_NE(back->sq(), nullptr);
        EXPECT_EQ(back->sq()->kind(), shape.kind);
        EXPECT_EQ(back->sq()->lo(), idx->sq()->lo());
        EXPECT_EQ(back->sq()->hi(), idx->sq()->hi());
        EXPECT_EQ(back->sq()->step(), idx->sq()->step());
        // Saving the reloaded index reproduces the original bytes exactly.
        EXPECT_EQ(saved(*back), bytes);
        const std::vector<float> queries = make_data(7, shape.dim, 42);
        expect_same(back->query_batch(queries, 7, 6), idx->query_batch(queries, 7, 6));
    }
    // Without a quantizer the index keeps writing the version it wrote before.
    IVFIndex plain(4, kNlist, 2, false);
    // Version 2 at offset 4 for an index without a quantizer.
    EXPECT_EQ(saved(plain)[4], 2);
}

// A small trained sq8 index described field by field, to damage one field.
IvfFile sq8_file(Stored* stored = nullptr) {
    // Dimension 3 with nprobe 4 and 40 vectors keeps every field small enough to damage by hand.
    auto idx = sq_index({SQKind::SQ8, Metric::L2, 3}, 4);
    Stored s = fill(*idx, 40, 51);
    // The stored rows are copied out only when the caller asks for them.
    if (stored != nullptr) *stored = s;
    return describe(*idx, s);
}

TEST(IVFSqFiles, DamagedQuantizerFieldsAreCorrupt) {
    struct Case {
        const char* name;
        std::function<void(IvfFile&)> damage;
        std::string message;
    };
    const std::string bad_range = "corrupt file: invalid scalar quantizer range";
    // Shortening a range or a code triggers the length-mismatch message, while lengthening one is
    // caught as a vector longer than expected. A non-finite bound, or hi below lo, is an invalid
    // range.
    const std::vector<Case> cases = {
        {"kind 3", [](IvfFile& f) { f.sq_kind = 3; }, "corrupt file: unknown scalar quantizer kind"},
        {"kind 255", [](IvfFile& f) { f.sq_kind = 255; }, "corrupt file: unknown scalar quantizer kind"},
        {"lo one short", [](IvfFile& f) { f.sq_lo.pop_back(); },
         "corrupt file: scalar quantizer ranges do not match the dimension"},
        {"hi empty", [](IvfFile& f) { f.sq_hi.clear(); },
         "corrupt file: scalar quantizer ranges do not match the dimension"},
        {"hi one long", [](IvfFile& f) { f.sq_hi.push_back(1.0f); },
         "corrupt file: vector length exceeds expected size"},
        {"lo NaN", [](IvfFile& f) { f.sq_lo[1] = kNaN; }, bad_range},
        {"hi infinite", [](IvfFile& f) { f.sq_hi[2] = kInf; }, bad_range},
        {"lo minus infinity", [](IvfFile& f) { f.sq_lo[0] = -kInf; }, bad_range},
        {"hi below lo", [](IvfFile& f) { f.sq_hi[0] = f.sq_lo[0] - 1.0f; }, bad_range},
        {"sq8 codes read as fp16", [](IvfFile& f) { f.sq_kind = 2; }, "corrupt file: IVF code length mismatch"},
        {"code one byte short",
         [](IvfFile& f) { f.codes[first_list_with(f, 1)].pop_back(); }, "corrupt file: IVF code length mismatch"},
        {"code one byte long", [](IvfFile& f) { f.codes[first_list_with(f, 1)].push_back(0); },
         "corrupt file: vector length exceeds expected size"},
        {"PQ codebook as well",
         [](IvfFile& f) {
             // A well-formed codebook (6 centroids = k 2 * dim 3), so the only fault left is
             // holding both quantizers at once.
             f.has_codebook = 1;
             f.cb_dim = 3;
             f.cb_m = 1;
             f.cb_k = 2;
             f.cb_centroids.assign(6, 0.0f);
         },
         "corrupt file: IVF index holds both a PQ codebook and a scalar quantizer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh description, so only one field is ever wrong.
        IvfFile f = sq8_file();
        c.damage(f);
        expect_error<std::runtime_error>([&] { load_body(f.body(), detail::kSQFormatVersion); }, c.message);
    }
    // The intact description loads and saves back to itself.
    const IvfFile f = sq8_file();
    auto idx = load_body(f.body(), detail::kSQFormatVersion);
    ASSERT_NE(idx->sq(), nullptr);
    std::ostringstream body;
    idx->save(body);
    // The saved output, minus its leading ten bytes, must equal the description's body byte for
    // byte.
    EXPECT_EQ(body.str().substr(10), f.body());  // past the header
}

TEST(IVFSqFiles, UntrainedRangesMustBeEmpty) {
    IVFIndex untrained(3, kNlist, 1, false);
    untrained.enable_sq(SQKind::SQ8);
    // No vectors were added, so the description has empty range vectors.
    IvfFile f = describe(untrained, Stored{});
    ASSERT_TRUE(f.sq_kind.has_value());
    // Empty ranges load as an untrained quantizer rather than an error.
    EXPECT_EQ(load_body(f.body(), detail::kSQFormatVersion)->sq()->trained(), false);
    f.sq_lo.assign(3, 0.0f);
    f.sq_hi.assign(3, 1.0f);
    // An untrained quantizer expects ranges of length zero, so three floats are read as a vector
    // longer than expected.
    expect_error<std::runtime_error>([&] { load_body(f.body(), detail::kSQFormatVersion); },
                                     "corrupt file: vector length exceeds expected size");
}

}  // namespace
