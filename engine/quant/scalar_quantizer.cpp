/*
 * Implements the scalar quantizer's kind names, its sq8 training, its coding and its file records.
 * trained_on finds each dimension's minimum and maximum over the finite sample values, and
 * set_ranges derives each step from them. layout_of packs dim, plus the lo and step arrays for
 * sq8, for the sq_scan kernels that encode and decode. fp16 carries no ranges and its record is
 * only the kind byte; load_kind and load_body read back what save wrote and reject unknown kinds,
 * wrong counts and invalid ranges.
 */
#include "quant/scalar_quantizer.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "io/serialize.h"
#include "kernels/sq_scan.h"

namespace tarn {

const char* sq_kind_name(SQKind kind) {
    switch (kind) {
        case SQKind::SQ8: return "sq8";
        case SQKind::FP16: return "fp16";
        case SQKind::None: break;
    }
    // None, and any byte outside the enum, falls through to this shared return.
    return "none";
}

SQKind parse_sq_kind(std::string_view name) {
    if (name == "sq8") return SQKind::SQ8;
    if (name == "fp16") return SQKind::FP16;
    // Only the two lowercase names parse; "none" throws, so None cannot be chosen by name.
    throw std::invalid_argument("scalar quantizer kind must be 'sq8' or 'fp16'");
}

ScalarQuantizer::ScalarQuantizer(std::size_t dim, SQKind kind) : dim_(dim), kind_(kind) {
    if (kind != SQKind::SQ8 && kind != SQKind::FP16)
        throw std::invalid_argument("scalar quantizer kind must be 'sq8' or 'fp16'");
    // Kind is checked before dim, so a call with both wrong reports the kind.
    if (dim < 1) throw std::invalid_argument("dim must be >= 1");
}

float ScalarQuantizer::sq8_step(float lo, float hi) {
    // In double, so hi - lo cannot overflow; the top code must still decode
    // to a finite float, so a step whose fma(255, step, lo) rounds past the
    // float range is taken one ulp down until it does not.
    float step = static_cast<float>((static_cast<double>(hi) - static_cast<double>(lo)) / 255.0);
    while (step > 0.0f && !std::isfinite(std::fma(255.0f, step, lo))) step = std::nextafter(step, 0.0f);
    // For example, lo = 0 and hi = 255 give step 1; lo == hi gives 0 and the loop never runs.
    return step;
}

void ScalarQuantizer::set_ranges(std::vector<float> lo, std::vector<float> hi) {
    std::vector<float> step(lo.size());
    // Steps are computed before the moves empty the arguments; hi must hold at least lo.size()
    // values.
    for (std::size_t d = 0; d < lo.size(); ++d) step[d] = sq8_step(lo[d], hi[d]);
    lo_ = std::move(lo);
    hi_ = std::move(hi);
    step_ = std::move(step);
}

ScalarQuantizer ScalarQuantizer::trained_on(const float* rows, std::size_t n) const {
    ScalarQuantizer out(dim_, kind_);
    // An fp16 quantizer needs no ranges, so a fresh one is already trained.
    if (kind_ != SQKind::SQ8) return out;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The infinities let the first finite value set both bounds of its dimension.
    std::vector<float> lo(dim_, kInf), hi(dim_, -kInf);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = rows + i * dim_;
        for (std::size_t d = 0; d < dim_; ++d) {
            const float v = row[d];
            if (!std::isfinite(v)) continue;
            lo[d] = std::min(lo[d], v);
            hi[d] = std::max(hi[d], v);
        }
    }
    for (std::size_t d = 0; d < dim_; ++d)
        if (lo[d] > hi[d]) lo[d] = hi[d] = 0.0f;  // no finite value seen
    out.set_ranges(std::move(lo), std::move(hi));
    return out;
}

namespace {
// Only sq8 gets range pointers, and they point into q's own vectors.
detail::SqLayout layout_of(const ScalarQuantizer& q) {
    detail::SqLayout l{q.dim()};
    if (q.kind() == SQKind::SQ8) {
        l.lo = q.lo().data();
        l.step = q.step().data();
    }
    return l;
}
}  // namespace

void ScalarQuantizer::encode(const float* rows, std::size_t n, std::uint8_t* out) const {
    detail::sq_encode(layout_of(*this), rows, n, out);
}

void ScalarQuantizer::decode(const std::uint8_t* codes, std::size_t n, float* out) const {
    detail::sq_decode(layout_of(*this), codes, n, out);
}

detail::SqLayout ScalarQuantizer::layout() const { return layout_of(*this); }

void ScalarQuantizer::save(std::ostream& out) const {
    detail::write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(kind_));
    // An untrained sq8 quantizer writes two empty vectors.
    if (kind_ != SQKind::SQ8) return;
    detail::write_vec(out, lo_);
    detail::write_vec(out, hi_);
}

SQKind ScalarQuantizer::load_kind(std::istream& in) {
    const auto kind = detail::read_pod<std::uint8_t>(in);
    // Bytes above 2 are corrupt. Byte 0 returns None, which must not reach load_body, whose
    // constructor throws for None.
    if (kind > static_cast<std::uint8_t>(SQKind::FP16)) detail::throw_corrupt("unknown scalar quantizer kind");
    return static_cast<SQKind>(kind);
}

ScalarQuantizer ScalarQuantizer::load_body(std::istream& in, std::size_t dim, SQKind kind, bool trained) {
    ScalarQuantizer q(dim, kind);
    if (kind != SQKind::SQ8) return q;
    // An untrained sq8 record must hold two empty vectors, a trained one exactly dim values in
    // each.
    const std::size_t want = trained ? dim : 0;
    std::vector<float> lo = detail::read_vec<float>(in, want);
    std::vector<float> hi = detail::read_vec<float>(in, want);
    if (lo.size() != want || hi.size() != want)
        detail::throw_corrupt("scalar quantizer ranges do not match the dimension");
    for (std::size_t d = 0; d < want; ++d)
        if (!std::isfinite(lo[d]) || !std::isfinite(hi[d]) || hi[d] < lo[d])
            detail::throw_corrupt("invalid scalar quantizer range");
    // The steps are not stored in the file; set_ranges derives them again.
    q.set_ranges(std::move(lo), std::move(hi));
    return q;
}

}  // namespace tarn
