// A compact copy of an inverted-file index's centroids for one query's probe
// selection: every centroid c rounded to bf16 (b, half the bytes; see
// kernels/bf16_dot.h), its squared norm |c|^2, and the two numbers that
// bound how far a key made from b can be from one made from c.
//
// The keys rank lists approximately, in the form the batch selection uses:
// L2 fma(-2, q.b, |c|^2) (the squared distance less the query's own |q|^2),
// IP -q.b. Since |q.c - q.b| <= |q| |c - b| (Cauchy-Schwarz), a key is
// within (L2) 2 |q| distance() or (IP) |q| distance() of the same key made
// from c, on top of the float rounding of its sums; the probe selection
// (ivf_probe.cpp) adds both to its margin and scores every list within it
// again with the exact kernel, so the probes chosen do not depend on the
// sketch at all.
//
// Invariants: derived state, never in a file; built from the centroids
// whenever they change (training, loading) and empty before that. norms()
// has one float per list; distance() and max_norm() are upper bounds, +inf
// when any centroid (or its bf16 copy) is not finite, in which case no key
// bound holds and every list is scored exactly.
//
// Threading: immutable once built; keys() may run from any number of
// threads (its split query is per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::detail {

class CentroidSketch {
public:
    CentroidSketch() = default;
    // From nlist rows of dim floats. Throws std::bad_alloc only.
    CentroidSketch(const float* centroids, std::size_t nlist, std::size_t dim);

    bool empty() const { return nlist_ == 0; }
    // keys[l] for every list l < nlist, as described above (l2: the L2 form,
    // else the IP form); q has dim floats.
    void keys(bool l2, const float* q, float* keys) const;
    // |c_l|^2 per list (squared_norm).
    const std::vector<float>& norms() const { return norms_; }
    // At least max over lists of max(|c_l|, |b_l|); +inf if any is not finite.
    double max_norm() const { return max_norm_; }
    // At least max over lists of |c_l - b_l|; +inf if any is not finite.
    double distance() const { return distance_; }

private:
    std::size_t nlist_ = 0;
    std::size_t dim_ = 0;
    std::size_t padded_ = 0;
    // The rows start at the first 64-byte boundary in rows_ (a kernel load
    // split across two cache lines costs a fifth more over the whole pass).
    const std::uint16_t* rows() const;
    std::uint16_t* rows();

    std::vector<std::uint16_t> rows_;  // nlist rows of padded_ bf16, zeros past dim, after up to 31 elements of alignment
    std::vector<float> norms_;
    double max_norm_ = 0.0;
    double distance_ = 0.0;
};

}  // namespace tarn::detail
