// The link structure of an HNSW index: every node's level and its neighbour
// lists, one fixed-size block per (node, level), and the entry point.
//
// Layout (M the index's M, slot s a node):
//   level 0   one array of blocks of 2M + 1 uint32, block s at s * (2M + 1):
//             [count, link 0, ..., link count - 1, 0, ..., 0];
//   levels    one byte per node (0 .. kHnswMaxLevel);
//   upper     one arena of blocks of M + 1 uint32 in the same form: node s
//             owns levels[s] consecutive blocks starting at first_upper[s]
//             (its level-1 block first), the arena in slot order, so
//             first_upper is the running sum of the levels before s.
// So a node costs 4 (2M + 1) + 1 + 4 bytes, plus 4 (M + 1) per level above
// 0 (M^-l of the nodes reach level l: 4 (M + 1) / (M - 1) bytes on average).
//
// Invariants of a valid graph (checked by validate(), which every loaded
// file passes): counts within the level's capacity (2M on level 0, M above);
// links below nodes(), never the node itself, and only to nodes whose level
// is at least the block's; unused entries of a block zero; the entry point is
// a node on the top level and no node lies above it (no nodes: entry 0, top
// level 0).
//
// The link arrays (level 0 and the upper arena) are owned, or borrowed from
// a mapped file (io/section.h), where they need not be aligned: a mapped
// graph is read through copy_links and link() (memcpy loads), never through
// block() or links(), and is never changed. Levels and offsets are always
// owned (a byte and a word per node, computed when loading anyway).
//
// Not synchronised: reads may run concurrently with each other. Writers are
// the index's exclusive operations; during an add, the inserting workers
// change blocks only under the stripe lock of the block's node (see
// hnsw_build.cpp) and never resize the arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <span>
#include <vector>

#include "io/section.h"

namespace tarn::detail {

// Highest level a node may have. The level generator cannot exceed 53 for
// any M >= 2 (its uniform variate is at least 2^-53).
inline constexpr std::size_t kHnswMaxLevel = 63;

// The level of the node in slot `slot`: floor(-ln(u) * mL), mL = 1 / ln(M),
// u in (0, 1] drawn from a counter-based hash of (seed, slot), so a node's
// level depends on nothing else (not on the order or the threads that insert
// it).
unsigned hnsw_level(std::uint64_t seed, std::uint64_t slot, std::size_t m);

class HnswGraph {
public:
    explicit HnswGraph(std::size_t m) : m_(m) {}

    std::size_t m() const { return m_; }
    // Most links a block of `level` holds, and its length with the count.
    std::size_t cap(unsigned level) const { return level == 0 ? 2 * m_ : m_; }
    std::size_t block_len(unsigned level) const { return cap(level) + 1; }

    std::uint64_t nodes() const { return levels_.size(); }
    unsigned level(std::uint64_t s) const { return levels_[s]; }
    std::uint32_t entry() const { return entry_; }
    unsigned top_level() const { return top_; }
    void set_entry(std::uint32_t entry, unsigned top) {
        entry_ = entry;
        top_ = top;
    }

    // Whether the link arrays are borrowed from a mapped file.
    bool mapped() const { return level0_.mapped(); }
    // The block of node s on level l (l <= level(s)): count, then links.
    // Owned graphs only (the const form too: a mapped block is unaligned).
    std::uint32_t* block(std::uint64_t s, unsigned l) {
        return (l == 0 ? level0_.owned().data() : upper_.owned().data()) + block_offset(s, l);
    }
    const std::uint32_t* block(std::uint64_t s, unsigned l) const {
        return (l == 0 ? level0_.data() : upper_.data()) + block_offset(s, l);
    }
    // The links of node s on level l (owned graphs only).
    std::span<const std::uint32_t> links(std::uint64_t s, unsigned l) const {
        const std::uint32_t* b = block(s, l);
        return {b + 1, b[0]};
    }
    // Entry i of block (s, l) (0: the count), from either form.
    std::uint32_t link(std::uint64_t s, unsigned l, std::size_t i) const {
        return load_unaligned(block(s, l) + i);
    }
    // The links of node s on level l copied into buffer (either form; no
    // allocation once buffer holds cap(l)).
    std::span<const std::uint32_t> copy_links(std::uint64_t s, unsigned l, std::vector<std::uint32_t>& buffer) const {
        const std::uint32_t* b = block(s, l);
        buffer.resize(std::min<std::size_t>(load_unaligned(b), cap(l)));
        if (!buffer.empty()) std::memcpy(buffer.data(), b + 1, buffer.size() * sizeof(std::uint32_t));
        return buffer;
    }
    // Overwrites the block of s on level l with links (at most cap(l)),
    // zeroing the unused entries.
    void set_links(std::uint64_t s, unsigned l, std::span<const std::uint32_t> links);

    // Where block (s, l), l >= 1, lies in the upper arena (in blocks).
    std::uint64_t upper_index(std::uint64_t s, unsigned l) const { return first_upper_[s] + l - 1; }
    // Upper blocks in all.
    std::uint64_t upper_blocks() const { return upper_.size() / block_len(1); }

    // Room for `nodes` nodes and `upper_blocks` upper blocks in all, grown at
    // least geometrically; afterwards append() of that much cannot throw.
    void reserve(std::uint64_t nodes, std::uint64_t upper_blocks);
    // Appends nodes with the given levels and empty blocks.
    void append(std::span<const std::uint8_t> levels);
    // Drops every node from `nodes` on with its blocks (entry unchanged).
    void truncate(std::uint64_t nodes);

    // The stored arrays, as a file holds them.
    const std::vector<std::uint8_t>& levels() const { return levels_; }
    const Section<std::uint32_t>& level0() const { return level0_; }
    const Section<std::uint32_t>& upper() const { return upper_; }
    // A graph over the arrays of a file or a compaction: the offsets are
    // computed here. Throws "corrupt file: ..." (std::runtime_error) unless
    // the arrays have the sizes the levels imply and validate() passes.
    static HnswGraph assemble(std::size_t m, std::vector<std::uint8_t>&& levels, Section<std::uint32_t>&& level0,
                              Section<std::uint32_t>&& upper, std::uint32_t entry, unsigned top);
    // The upper blocks levels imply; throws "corrupt file: ..." for a level
    // above kHnswMaxLevel or a sum beyond 2^32 - 1 blocks.
    static std::uint64_t count_upper_blocks(std::span<const std::uint8_t> levels);
    // Checks every invariant above; throws "corrupt file: ..." at the first
    // violation.
    void validate() const;

    // Capacities (elements) of levels, first_upper, level0, upper.
    void append_capacities(std::vector<std::size_t>& out) const {
        out.insert(out.end(), {levels_.capacity(), first_upper_.capacity(), level0_.capacity(), upper_.capacity()});
    }
    // Bytes the four arrays hold allocated.
    std::size_t bytes() const {
        return levels_.capacity() + 4 * (first_upper_.capacity() + level0_.capacity() + upper_.capacity());
    }

private:
    // Where block (s, l) starts in level0_ (l = 0) or upper_.
    std::size_t block_offset(std::uint64_t s, unsigned l) const {
        return l == 0 ? static_cast<std::size_t>(s) * block_len(0)
                      : (static_cast<std::size_t>(first_upper_[s]) + l - 1) * block_len(1);
    }

    std::size_t m_;
    std::vector<std::uint8_t> levels_;
    std::vector<std::uint32_t> first_upper_;  // running sum of levels_ before each node
    Section<std::uint32_t> level0_;
    Section<std::uint32_t> upper_;
    std::uint32_t entry_ = 0;
    unsigned top_ = 0;
};

}  // namespace tarn::detail
