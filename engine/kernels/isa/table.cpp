// This variant's dispatch table (kernels/isa.h): the addresses of the
// kernels compiled into its namespace, constant-initialized, so building it
// runs no code.
#include "kernels/isa.h"
#include "kernels/isa/kernels.h"
#include "kernels/isa/lanes.h"

TARN_ISA_BEGIN

namespace {

#if defined(TARN_ISA_AVX2)
// The tag is chosen by the same macros that select this variant's kernel bodies, as in
// sq_scan.cpp, so the table reports the instruction set its functions were compiled for.
constexpr Isa kIsa = Isa::avx2;
#elif defined(TARN_ISA_NEON)
constexpr Isa kIsa = Isa::neon;
#else
constexpr Isa kIsa = Isa::portable;
#endif

// constinit makes the build fail if any entry would need code to run at start-up; designated
// initializers must follow KernelTable's declaration order, so a new kernel goes in at its
// declared place.
constinit const KernelTable kTable{
    .isa = kIsa,
    .fused = kFusedMadd,
    .l2_distance = &l2_distance,
    .dot = &dot,
    .l2_distance_x4 = &l2_distance_x4,
    .dot_x4 = &dot_x4,
    .cosine_distance = &cosine_distance,
    .squared_norm = &squared_norm,
    .norm_in_double = &norm_in_double,
    .keys_from_products = &keys_from_products,
    .nearest_from_products = &nearest_from_products,
    .score_codes_multi1 = &score_codes_multi1,
    .score_codes_multi2 = &score_codes_multi2,
    .score_codes_x8 = &score_codes_x8,
    .gather_code_terms = &gather_code_terms,
    .score_codes_split = &score_codes_split,
    .precomputed_tables_x8 = &precomputed_tables_x8,
    .interleave_tables_x8 = &interleave_tables_x8,
    .pq_tables = &pq_tables,
    .pq_adc_tables_x8 = &pq_adc_tables_x8,
    .pq_encode_slice = &pq_encode_slice,
    .sq_encode = &sq_encode,
    .sq_decode = &sq_decode,
    .score_sq_multi = &score_sq_multi,
    .bf16_dot_rows = &bf16_dot_rows,
};

}  // namespace

// kTable is constant-initialized, so this reference is usable even from other static initializers,
// before main runs.
const KernelTable& table() { return kTable; }

TARN_ISA_END
