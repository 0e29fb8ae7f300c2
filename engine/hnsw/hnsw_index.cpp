// HNSWIndex: construction, settings, get and files. Adding and compacting
// are in hnsw_build.cpp, the searches in hnsw_search.cpp.
#include "hnsw/hnsw_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "io/mapped_file.h"
#include "io/serialize.h"
#include "search/tuning.h"

namespace tarn {

HNSWIndex::HNSWIndex(std::size_t dim, std::size_t M, std::size_t ef_construction, Metric metric, bool custom_ids,
                     std::uint64_t seed)
    : MappedIndex(custom_ids, metric), ef_construction_(ef_construction), seed_(seed), rows_(dim), graph_(M) {
    if (dim == 0) throw std::invalid_argument("dim must be >= 1");
    if (M < 2 || M > kMaxM) throw std::invalid_argument("M must be in [2, 1024]");
    if (ef_construction == 0) throw std::invalid_argument("ef_construction must be >= 1");
}

HNSWIndex::~HNSWIndex() = default;

void HNSWIndex::set_ef_search(std::size_t ef_search) {
    if (ef_search == 0) throw std::invalid_argument("ef_search must be >= 1");
    ef_search_ = ef_search;
}

std::size_t HNSWIndex::tune(std::span<const float> queries, std::size_t n, std::size_t k, double target_recall,
                            const std::int64_t* truth, std::size_t truth_k) {
    if (size() == 0) throw std::invalid_argument("tune needs vectors in the index");
    // From this ef on every search scans its live rows exactly:
    // live^2 <= live * slots < ef * slots * 2M (kScanRatio is 1).
    static_assert(kScanRatio == 1.0);
    const std::size_t exact = size() / (2 * M()) + 1;
    const detail::TunedSetting setting{"ef_search", std::max<std::size_t>(k, 1), std::max(k, exact),
                                       [this](std::size_t v) { ef_search_ = v; }};
    return detail::tune_setting(*this, setting, ef_search_, queries.data(), n, k, target_recall, truth, truth_k);
}

std::vector<float> HNSWIndex::get(std::span<const std::int64_t> ids) const { return rows_.gather(ids, id_map_); }

std::vector<std::size_t> HNSWIndex::storage_capacities() const {
    std::vector<std::size_t> out{rows_.capacity()};
    graph_.append_capacities(out);
    id_map_.append_capacities(out);
    return out;
}

void HNSWIndex::save(std::ostream& out) const { save_versioned(out, file_version()); }

// The body, after the header: dim, M, ef_construction, ef_search, seed, slots,
// top level and entry point (uint64 each); then length-prefixed vectors of
// the levels (uint8, one per slot), the rows (float32, slots x dim), the
// level-0 blocks (uint32, slots x (2M + 1)) and the upper blocks (uint32, M + 1
// per level above 0 of each node, in slot order); then the id map.
void HNSWIndex::save_versioned(std::ostream& out, std::uint32_t version) const {
    detail::write_header(out, detail::FileKind::HNSW, version, metric());
    detail::write_pod<std::uint64_t>(out, dim());
    detail::write_pod<std::uint64_t>(out, graph_.m());
    detail::write_pod<std::uint64_t>(out, ef_construction_);
    detail::write_pod<std::uint64_t>(out, ef_search_);
    detail::write_pod<std::uint64_t>(out, seed_);
    detail::write_pod<std::uint64_t>(out, id_map_.slots());
    detail::write_pod<std::uint64_t>(out, graph_.top_level());
    detail::write_pod<std::uint64_t>(out, graph_.entry());
    detail::write_vec(out, graph_.levels());
    detail::write_vec(out, rows_.values());
    detail::write_vec(out, graph_.level0());
    detail::write_vec(out, graph_.upper());
    id_map_.save(out, version);
}

std::unique_ptr<HNSWIndex> HNSWIndex::load_body(std::istream& in, std::uint32_t version, Metric metric) {
    const auto dim = detail::read_pod<std::uint64_t>(in);
    const auto m = detail::read_pod<std::uint64_t>(in);
    const auto ef_construction = detail::read_pod<std::uint64_t>(in);
    const auto ef_search = detail::read_pod<std::uint64_t>(in);
    const auto seed = detail::read_pod<std::uint64_t>(in);
    const auto n = detail::read_pod<std::uint64_t>(in);
    const auto top = detail::read_pod<std::uint64_t>(in);
    const auto entry = detail::read_pod<std::uint64_t>(in);
    if (dim == 0 || n > detail::IdMap::kMaxSlots || n > std::numeric_limits<std::uint64_t>::max() / dim)
        detail::throw_corrupt("invalid HNSWIndex shape");
    if (m < 2 || m > kMaxM) detail::throw_corrupt("HNSWIndex M out of range");
    if (ef_construction == 0 || ef_search == 0) detail::throw_corrupt("HNSWIndex ef out of range");
    if (top > detail::kHnswMaxLevel) detail::throw_corrupt("HNSWIndex top level out of range");
    if (entry > std::numeric_limits<std::uint32_t>::max()) detail::throw_corrupt("HNSWIndex entry point out of range");

    // Every array is read through read_vec, which allocates only what the
    // stream holds; sizes are checked against the levels read before.
    std::vector<std::uint8_t> levels = detail::read_vec<std::uint8_t>(in, n);
    if (levels.size() != n) detail::throw_corrupt("HNSWIndex levels length mismatch");
    const std::uint64_t blocks = detail::HnswGraph::count_upper_blocks(levels);
    // Rows and links are used in place from a mapped file; levels are read.
    detail::Section<float> rows = detail::read_section<float>(in, n * dim);
    if (rows.size() != n * dim) detail::throw_corrupt("HNSWIndex data length mismatch");
    const std::uint64_t level0_len = n * (2 * m + 1);
    detail::Section<std::uint32_t> level0 = detail::read_section<std::uint32_t>(in, level0_len);
    if (level0.size() != level0_len) detail::throw_corrupt("HNSWIndex level-0 links length mismatch");
    const std::uint64_t upper_len = blocks * (m + 1);
    detail::Section<std::uint32_t> upper = detail::read_section<std::uint32_t>(in, upper_len);
    if (upper.size() != upper_len) detail::throw_corrupt("HNSWIndex upper links length mismatch");

    auto index = std::make_unique<HNSWIndex>(static_cast<std::size_t>(dim), static_cast<std::size_t>(m),
                                             static_cast<std::size_t>(ef_construction), metric, false, seed);
    index->ef_search_ = static_cast<std::size_t>(ef_search);
    index->graph_ = detail::HnswGraph::assemble(static_cast<std::size_t>(m), std::move(levels), std::move(level0),
                                                std::move(upper), static_cast<std::uint32_t>(entry),
                                                static_cast<unsigned>(top));
    index->rows_.assign(std::move(rows));
    index->id_map_ = detail::IdMap::load(in, n, version);
    return index;
}

}  // namespace tarn
