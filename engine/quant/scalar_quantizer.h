// Scalar quantizer of an inverted-file index: every coordinate of a stored
// vector kept in one byte (sq8) or one IEEE half (fp16) instead of a float.
//
// What is encoded: the stored vectors themselves (the unit vectors under
// COSINE), not their residuals to the list centroid. Measured on recall@10
// of IVF scans over the decoded vectors (numpy model of this exact mapping,
// the same probes as IVF-Flat):
//   mixture 50,000 x 128, nlist 256, nprobe 8 / 32 / 256:
//     sq8 raw 0.9227 / 0.9720 / 0.9903, residual 0.9223 / 0.9717 / 0.9900,
//     fp16 raw and residual both equal to IVF-Flat (0.9300 / 0.9803 / 1.0);
//   MNIST 9,000 x 784, nlist 100, nprobe 8 / 32 / 100:
//     sq8 raw 0.9890 / 1.0 / 1.0 (IVF-Flat's own), residual 0.9863 /
//     0.9973 / 0.9973; fp16 equal to IVF-Flat either way.
// Raw vectors are never less accurate here (integer pixels keep their grid
// under a per-dimension range, residuals do not), and they let one decoded
// block of a list serve every query that probes it with no per-(query,
// list) residual: the scan scores decoded rows through dot products
// (kernels/sq_scan.h).
//
// sq8 mapping, per dimension d with the range [lo_d, hi_d] learnt from the
// training sample (its minimum and maximum):
//   step_d = sq8_step(lo_d, hi_d) = (hi_d - lo_d) / 255, in double, rounded
//            to float (0 when hi_d == lo_d);
//   code   = round-half-even((x - lo_d) / step_d) clamped to [0, 255]
//            (0 when step_d is 0 or x is NaN);
//   decode = fma(code, step_d, lo_d), one rounding.
// fp16 mapping: x clamped to [-65504, 65504] (the largest finite half; NaN
// becomes a NaN half), rounded to nearest-even half by F16C; decode is exact.
// Code bytes: sq8 dim bytes per vector, fp16 2 * dim (little-endian halves),
// read through byte pointers and unaligned loads only, so codes may sit at
// any address (a mapped file puts them at odd offsets).
//
// Invariants: an sq8 quantizer is trained exactly when its ranges hold dim
// finite pairs with lo <= hi (non-finite sample values are not counted; a
// dimension with none finite gets [0, 0]); fp16 needs no training.
// Immutable once built: every const member may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>
#include <vector>

#include "kernels/sq_scan.h"

namespace tarn {

// The file byte of the kind: 0 means no scalar quantizer.
enum class SQKind : std::uint8_t { None = 0, SQ8 = 1, FP16 = 2 };

// "sq8" or "fp16" (SQKind::None: "none").
const char* sq_kind_name(SQKind kind);
// The kind named "sq8" or "fp16"; anything else throws std::invalid_argument
// "scalar quantizer kind must be 'sq8' or 'fp16'".
SQKind parse_sq_kind(std::string_view name);

class ScalarQuantizer {
public:
    // Untrained for SQ8, ready for FP16. kind must not be None
    // (std::invalid_argument).
    ScalarQuantizer(std::size_t dim, SQKind kind);

    SQKind kind() const { return kind_; }
    std::size_t dim() const { return dim_; }
    bool trained() const { return kind_ == SQKind::FP16 || !lo_.empty(); }
    // Bytes per encoded vector: dim (sq8) or 2 * dim (fp16).
    std::size_t code_size() const { return kind_ == SQKind::SQ8 ? dim_ : 2 * dim_; }
    // sq8 ranges and steps (dim each; empty until trained, and for fp16).
    const std::vector<float>& lo() const { return lo_; }
    const std::vector<float>& hi() const { return hi_; }
    const std::vector<float>& step() const { return step_; }

    // A trained copy: sq8 learns each dimension's [min, max] over the finite
    // values of the n rows; fp16 returns a copy of itself.
    ScalarQuantizer trained_on(const float* rows, std::size_t n) const;

    // n rows of dim floats to n codes of code_size() bytes. Trained only.
    void encode(const float* rows, std::size_t n, std::uint8_t* out) const;
    // n codes to n rows of dim floats (the values every scan scores).
    void decode(const std::uint8_t* codes, std::size_t n, float* out) const;
    // What the scanning kernels need; valid while this quantizer lives
    // unchanged. Trained only.
    detail::SqLayout layout() const;

    // The step the sq8 mapping uses for this range (see the top of the file).
    static float sq8_step(float lo, float hi);

    // Kind byte, then for sq8 the ranges as two length-prefixed float
    // vectors lo and hi (both empty while untrained).
    void save(std::ostream& out) const;
    // Reads what save wrote for an index of this dim whose training state is
    // trained; every field checked: unknown kind, range counts other than
    // dim (0 untrained), non-finite values or hi < lo -> "corrupt file: ...".
    // Returns kind None (no quantizer) for kind byte 0.
    static SQKind load_kind(std::istream& in);
    static ScalarQuantizer load_body(std::istream& in, std::size_t dim, SQKind kind, bool trained);

private:
    // Sets lo, hi and the steps derived from them.
    void set_ranges(std::vector<float> lo, std::vector<float> hi);

    std::size_t dim_;
    SQKind kind_;
    std::vector<float> lo_, hi_, step_;
};

}  // namespace tarn
