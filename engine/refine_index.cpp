// PLACEHOLDER: replaced by the real implementation.
#include "refine_index.h"
#include <stdexcept>
namespace tarn {
#define NI throw std::logic_error("RefineIndex not implemented yet")
RefineIndex::RefineIndex(Index& base, std::size_t, bool c) : base_(&base), id_map_(c) { NI; }
RefineIndex::~RefineIndex() = default;
void RefineIndex::add(std::span<const float>) { NI; }
void RefineIndex::add_batch(std::span<const float>, std::size_t, const std::int64_t*) { NI; }
std::vector<Neighbor> RefineIndex::query(std::span<const float>, std::size_t) const { NI; }
std::vector<std::vector<Neighbor>> RefineIndex::query_batch(std::span<const float>, std::size_t, std::size_t) const { NI; }
std::size_t RefineIndex::remove(std::span<const std::int64_t>) { NI; }
void RefineIndex::save(std::ostream&) const { NI; }
std::size_t RefineIndex::slots() const { NI; }
bool RefineIndex::custom_ids() const { NI; }
std::size_t RefineIndex::size() const { NI; }
std::size_t RefineIndex::dim() const { NI; }
std::vector<Neighbor> RefineIndex::rerank(std::span<const float>, const std::vector<Neighbor>&, std::size_t) const { NI; }
void RefineIndex::set_k_factor(std::size_t) { NI; }
std::unique_ptr<RefineIndex> RefineIndex::load_body(std::istream&, std::uint32_t) { NI; }
}  // namespace tarn
