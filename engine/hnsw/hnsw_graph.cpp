/*
 * Holds the non-inline parts of HnswGraph: a per-slot level generator, block overwrites, growth
 * and truncation of the arrays, and assembling a graph from loaded arrays with a full invariant
 * check. Upper blocks are located through first_upper_, a running sum of node levels, so append,
 * truncate and assemble all keep that sum in step with levels_. assemble checks array lengths
 * against the levels, derives the offsets, moves the arrays in and then runs validate, which reads
 * entries through link() so that mapped, unaligned arrays are checked the same way.
 */
#include "hnsw/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/sizes.h"
#include "io/serialize.h"

namespace tarn::detail {

namespace {

// SplitMix64's finaliser: a bijection of 64-bit words whose output bits each
// depend on every input bit.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

unsigned hnsw_level(std::uint64_t seed, std::uint64_t slot, std::size_t m) {
    // The slot is mixed alone and then mixed again with the seed, so the level depends only on the
    // (seed, slot) pair.
    const std::uint64_t h = mix64(seed ^ mix64(slot));
    // 53 random bits as a double in (0, 1]: -ln(u) is finite and >= 0.
    const double u = static_cast<double>((h >> 11) + 1) * 0x1.0p-53;
    // With M = 16 (ln 16 ≈ 2.77), u = 0.01 gives 4.61 / 2.77 ≈ 1.66, so level 1; u = 1 gives level
    // 0.
    const double level = std::floor(-std::log(u) / std::log(static_cast<double>(m)));
    return static_cast<unsigned>(std::min(level, static_cast<double>(kHnswMaxLevel)));
}

void HnswGraph::set_links(std::uint64_t s, unsigned l, std::span<const std::uint32_t> links) {
    std::uint32_t* b = block(s, l);
    const std::size_t cap = this->cap(l);
    // The count goes in entry 0, and links must not exceed cap(l) or the copy runs past the block.
    b[0] = static_cast<std::uint32_t>(links.size());
    std::copy(links.begin(), links.end(), b + 1);
    // Zeroing the tail keeps the rule that validate enforces on unused entries.
    std::fill(b + 1 + links.size(), b + 1 + cap, 0u);
}

void HnswGraph::reserve(std::uint64_t nodes, std::uint64_t upper_blocks) {
    reserve_geometric(levels_, static_cast<std::size_t>(nodes));
    reserve_geometric(first_upper_, static_cast<std::size_t>(nodes));
    // saturating_mul keeps a huge node count from wrapping the element count to a small number.
    reserve_geometric(level0_.owned(), saturating_mul(static_cast<std::size_t>(nodes), block_len(0)));
    reserve_geometric(upper_.owned(), saturating_mul(static_cast<std::size_t>(upper_blocks), block_len(1)));
}

void HnswGraph::append(std::span<const std::uint8_t> levels) {
    // New upper blocks follow the existing ones; with 10 blocks and levels {2, 0, 1}, the offsets
    // are 10, 12 and 12, and next ends at 13.
    std::uint64_t next = upper_blocks();
    for (const std::uint8_t l : levels) {
        levels_.push_back(l);
        first_upper_.push_back(static_cast<std::uint32_t>(next));
        next += l;
    }
    // The new elements are zero, so each new block has a count of 0.
    level0_.owned().resize(levels_.size() * block_len(0), 0u);
    upper_.owned().resize(static_cast<std::size_t>(next) * block_len(1), 0u);
}

void HnswGraph::truncate(std::uint64_t nodes) {
    if (nodes >= levels_.size()) return;
    // first_upper_[nodes] is where the first dropped node's blocks begin, so it must be read
    // before first_upper_ shrinks.
    upper_.owned().resize(static_cast<std::size_t>(first_upper_[nodes]) * block_len(1));
    level0_.owned().resize(static_cast<std::size_t>(nodes) * block_len(0));
    levels_.resize(static_cast<std::size_t>(nodes));
    first_upper_.resize(static_cast<std::size_t>(nodes));
}

std::uint64_t HnswGraph::count_upper_blocks(std::span<const std::uint8_t> levels) {
    std::uint64_t blocks = 0;
    for (const std::uint8_t l : levels) {
        if (l > kHnswMaxLevel) throw_corrupt("HNSWIndex node level out of range");
        blocks += l;
    }
    // This bound keeps the uint32 running sum in assemble from overflowing.
    if (blocks > std::numeric_limits<std::uint32_t>::max()) throw_corrupt("HNSWIndex has too many upper blocks");
    return blocks;
}

HnswGraph HnswGraph::assemble(std::size_t m, std::vector<std::uint8_t>&& levels, Section<std::uint32_t>&& level0,
                              Section<std::uint32_t>&& upper, std::uint32_t entry, unsigned top) {
    HnswGraph g(m);
    const std::uint64_t blocks = count_upper_blocks(levels);
    if (level0.size() != levels.size() * g.block_len(0)) throw_corrupt("HNSWIndex level-0 links length mismatch");
    if (upper.size() != blocks * g.block_len(1)) throw_corrupt("HNSWIndex upper links length mismatch");
    g.first_upper_.resize(levels.size());
    std::uint32_t next = 0;
    for (std::size_t s = 0; s < levels.size(); ++s) {
        g.first_upper_[s] = next;
        next += levels[s];
    }
    g.levels_ = std::move(levels);
    g.level0_ = std::move(level0);
    g.upper_ = std::move(upper);
    g.entry_ = entry;
    g.top_ = top;
    g.validate();
    return g;
}

void HnswGraph::validate() const {
    const std::uint64_t n = nodes();
    // An empty graph must keep the default entry point and top level.
    if (n == 0) {
        if (entry_ != 0 || top_ != 0) throw_corrupt("HNSWIndex entry point without nodes");
        return;
    }
    if (entry_ >= n) throw_corrupt("HNSWIndex entry point out of range");
    if (levels_[entry_] != top_) throw_corrupt("HNSWIndex entry point is not on the top level");
    for (std::uint64_t s = 0; s < n; ++s) {
        if (levels_[s] > top_) throw_corrupt("HNSWIndex node above the top level");
        for (unsigned l = 0; l <= levels_[s]; ++l) {
            // Entries read through link(): a mapped block is unaligned.
            const std::size_t count = link(s, l, 0);
            if (count > cap(l)) throw_corrupt("HNSWIndex link count exceeds the level's maximum");
            for (std::size_t i = 1; i <= count; ++i) {
                const std::uint32_t t = link(s, l, i);
                if (t >= n) throw_corrupt("HNSWIndex link out of range");
                if (t == s) throw_corrupt("HNSWIndex node links to itself");
                // A link must point to a node that has a block on this level, so a search can
                // follow it.
                if (levels_[t] < l) throw_corrupt("HNSWIndex link to a node below the level");
            }
            for (std::size_t i = count + 1; i <= cap(l); ++i)
                if (link(s, l, i) != 0) throw_corrupt("HNSWIndex unused link entry is not zero");
        }
    }
}

}  // namespace tarn::detail
