// Product-quantization codebook: M subspaces of K centroids each, one code
// byte per subspace, with ADC, SDC, inner-product and list-term tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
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

    std::vector<std::uint8_t> encode(std::span<const float> x) const;
    // Same as encode, into out (M bytes), using scratch (M * K floats); no allocation.
    void encode_into(std::span<const float> x, std::uint8_t* out, float* scratch) const;

    // Query-side tables, M * K floats, entry (m, j) at m * K + j.
    void compute_adc_table(std::span<const float> x, std::span<float> out) const;
    void compute_inner_table(std::span<const float> x, std::span<float> out) const;
    void compute_list_term(std::span<const float> y, std::span<float> out) const;

    // Sum of the SDC table entries of two M-byte codes. Code bytes must be
    // below K. Throws std::logic_error on a codebook that was never trained
    // or loaded (no SDC table exists yet).
    float distance_sdc(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;

    void save(std::ostream& out) const;
    static std::unique_ptr<PQCodebook> load(std::istream& in);

    void build_tables();

    std::size_t dim() const { return dim_; }
    std::size_t num_subspaces() const { return num_subspaces_; }
    std::size_t centroids_per_subspace() const { return centroids_per_subspace_; }
    std::size_t subspace_dim() const { return subspace_dim_; }
    bool has_tables() const { return !sdc_table_.empty(); }
    const std::vector<float>& centroids() const { return centroids_; }
    const std::vector<float>& sdc_table() const { return sdc_table_; }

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
    std::vector<float> sdc_table_;         // m * K * K + a * K + b
};

}  // namespace tarn
