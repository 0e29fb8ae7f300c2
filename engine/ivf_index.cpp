// PLACEHOLDER: replaced by the real implementation.
#include "ivf_index.h"
#include <stdexcept>
namespace tarn {
// Each member below expands this macro into a throw of std::logic_error. Every call, whatever its
// arguments, leaves by exception, and none returns a value.
#define NI throw std::logic_error("IVFIndex not implemented yet")
// The three member initializers run first, then the throw from the body destroys them. No IVFIndex
// is ever constructed, so no other member can be reached through an object.
IVFIndex::IVFIndex(std::size_t dim, std::size_t nlist, std::size_t, bool c) : dim_(dim), nlist_(nlist), id_map_(c) { NI; }
void IVFIndex::set_nprobe(std::size_t) { NI; }
void IVFIndex::enable_pq(std::size_t, std::size_t) { NI; }
void IVFIndex::set_precomputed_tables(bool) { NI; }
// Non-void members need no return statement because control never reaches the end of the body.
const InvertedList* IVFIndex::list(std::uint16_t) const { NI; }
void IVFIndex::train(std::span<const float>, std::size_t, std::size_t, std::optional<std::uint32_t>) { NI; }
std::vector<IVFIndex::Probe> IVFIndex::coarse(std::span<const float>) const { NI; }
void IVFIndex::coarse_batch(const float*, std::size_t, Probe*) const { NI; }
void IVFIndex::add(std::span<const float>) { NI; }
void IVFIndex::add_batch(std::span<const float>, std::size_t, const std::int64_t*) { NI; }
std::vector<Neighbor> IVFIndex::query(std::span<const float>, std::size_t) const { NI; }
std::vector<std::vector<Neighbor>> IVFIndex::query_batch(std::span<const float>, std::size_t, std::size_t) const { NI; }
std::size_t IVFIndex::remove(std::span<const std::int64_t>) { NI; }
void IVFIndex::save(std::ostream&) const { NI; }
std::size_t IVFIndex::slots() const { NI; }
bool IVFIndex::custom_ids() const { NI; }
std::size_t IVFIndex::size() const { NI; }
std::size_t IVFIndex::dim() const { NI; }
std::vector<Neighbor> IVFIndex::scan(std::span<const float>, std::span<const Probe>, std::size_t) const { NI; }
void IVFIndex::build_precomputed() { NI; }
std::size_t IVFIndex::query_block_size(std::size_t) { NI; }
std::unique_ptr<IVFIndex> IVFIndex::load_body(std::istream&, std::uint32_t) { NI; }
}  // namespace tarn
