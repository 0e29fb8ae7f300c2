// Product-quantization codebook: M subspaces of K centroids each, one code
// byte per subspace, with ADC, SDC, inner-product and list-term tables.
//
// Holds K * dim centroid floats (and a by-dimension copy of them). Created
// untrained, all centroids zero; train() or load() makes it trained. The
// symmetric (SDC) table, M * K * K floats, up to 256 times the centroids, is
// built only when SDC scoring first asks for it, so a codebook that is only
// loaded or used for ADC never pays for it.
//
// Threading: the const operations (encode, encode_batch, the table functions,
// distance_sdc, sdc_table, save) may run concurrently with each other; the
// first sdc_table() call builds the table under an internal mutex while any
// concurrent callers wait for it. train() and build_tables() need exclusive
// access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

namespace tarn {

class PQCodebook {
public:
    PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace);

    // n row-major rows of dim floats; subspace m is trained with seed + m.
    void train(std::span<const float> data, std::size_t n, std::size_t max_iters,
               std::optional<std::uint32_t> seed);

    // Per subspace, the lowest-numbered centroid at the smallest ADC table
    // entry (compute_adc_table, bit for bit) that is not NaN; 0 when entry 0
    // is NaN or every entry is +inf or NaN.
    std::vector<std::uint8_t> encode(std::span<const float> x) const;
    // Same as encode, into out (M bytes); no allocation. scratch is not
    // used (callers' M * K float buffers may stay).
    void encode_into(std::span<const float> x, std::uint8_t* out, float* scratch) const;
    // encode of n row-major rows of dim floats, row i's code into out + i * M;
    // coded subspace by subspace, so a block of rows shares each subspace's
    // centroids in cache. No allocation.
    void encode_batch(const float* x, std::size_t n, std::uint8_t* out) const;
    // The vector a code stands for: each subspace's chosen centroid, dim
    // floats into out. Code bytes must be below K.
    void decode(const std::uint8_t* code, float* out) const;

    // Query-side tables, M * K floats, entry (m, j) at m * K + j.
    void compute_adc_table(std::span<const float> x, std::span<float> out) const;
    // compute_adc_table of x0 into out0 and of x1 into out1, bit for bit,
    // each centroid read once for both.
    void compute_adc_tables(std::span<const float> x0, std::span<const float> x1, std::span<float> out0,
                            std::span<float> out1) const;
    // compute_adc_table of eight vectors at once, bit for bit, lane by lane:
    // x_t holds coordinate d of vector r at d * 8 + r (dim * 8 floats), and
    // entry (m, j) of vector r goes to out[(m * K + j) * 8 + r] (M * K * 8
    // floats), so one 32-byte load gives a code byte's entry for all eight.
    void compute_adc_tables_x8(const float* x_t, float* out) const;
    void compute_inner_table(std::span<const float> x, std::span<float> out) const;
    void compute_list_term(std::span<const float> y, std::span<float> out) const;

    // Sum of the SDC table entries of two M-byte codes. Code bytes must be
    // below K. Throws std::logic_error on a codebook that was never trained
    // or loaded.
    float distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;

    void save(std::ostream& out) const;
    static std::unique_ptr<PQCodebook> load(std::istream& in);

    // Rebuilds the by-dimension copy from the centroids and drops the SDC
    // table (the next sdc_table() call recomputes it); marks the codebook
    // trained.
    void build_tables();

    std::size_t dim() const { return dim_; }
    std::size_t num_subspaces() const { return num_subspaces_; }
    std::size_t centroids_per_subspace() const { return centroids_per_subspace_; }
    std::size_t subspace_dim() const { return subspace_dim_; }
    // True once trained or loaded: every table is available (the SDC table
    // on first use).
    bool has_tables() const { return trained_; }
    const std::vector<float>& centroids() const { return centroids_; }
    // The SDC table, entry (m, a, b) at m * K * K + a * K + b; built on the
    // first call after training or loading. Empty while untrained.
    const std::vector<float>& sdc_table() const;

private:
    // Takes centroids read from a record; the caller has checked the shape.
    PQCodebook(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace,
               std::vector<float> centroids);
    // The constructor's argument checks, in order, without allocating.
    static void check_shape(std::size_t dim, std::size_t num_subspaces, std::size_t centroids_per_subspace);

    std::size_t dim_;
    std::size_t num_subspaces_;
    std::size_t subspace_dim_;
    std::size_t centroids_per_subspace_;
    std::vector<float> centroids_;         // (m * K + j) * S + d
    std::vector<float> centroids_by_dim_;  // m * K * S + d * K + j
    bool trained_ = false;
    // Built lazily by sdc_table(): sdc_ready_ is set (release) once
    // sdc_table_ is complete, and only under sdc_mutex_.
    mutable std::mutex sdc_mutex_;
    mutable std::atomic<bool> sdc_ready_{false};
    mutable std::vector<float> sdc_table_;  // m * K * K + a * K + b
};

}  // namespace tarn
