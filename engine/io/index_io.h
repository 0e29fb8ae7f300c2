// Index files as a whole (atomic save, checked load) and construction by type.
//
// The file is a header (magic, format version, index kind) and the kind's
// body. Loading checks every size against the bytes that remain before it
// allocates, so a damaged or hostile file fails with "corrupt file: ..." and
// never allocates out of proportion to its size. Saving writes aside and
// renames, so a failed or concurrent save never loses the previous file.
// Free functions without state: save_index reads the index (the caller holds
// its lock shared), load_index builds a new index nobody else sees yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <string>

#include "core/index.h"
#include "quant/scalar_quantizer.h"

namespace tarn {

enum class IndexType : std::uint32_t { Flat = 0, IVF = 1 };

struct IndexOptions {
    std::size_t capacity = 1024;    // Flat: vectors to reserve room for
    std::size_t nlist = 100;        // IVF: coarse clusters
    std::size_t nprobe = 10;        // IVF: clusters probed per query
    std::size_t pq_subspaces = 0;   // IVF: PQ subspaces, 0 = no compression
    std::size_t pq_centroids = 256; // IVF: centroids per subspace
    SQKind sq = SQKind::None;       // IVF: scalar quantizer (None = full vectors or PQ)
    bool custom_ids = false;        // both: the index takes caller ids
    Metric metric = Metric::L2;     // both: the distance ranked by
};

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options);

// Writes a temporary file of its own next to path ("<name>.<random>.tmp",
// created exclusively, never through a symlink), flushes it to stable
// storage, renames it over path and syncs the directory. On failure the
// temporary file is removed and any file already at path is left untouched.
// Concurrent saves to one path are safe: the last rename wins, and path
// always holds one complete file. A RefineIndex
// whose file could not be loaded back is refused before anything is opened.
// A failed directory sync after the rename is not reported: the new file is
// complete and in place by then.
void save_index(const Index& index, const std::filesystem::path& path);

namespace detail {
// Test seam: the fsync save_index calls (null restores ::fsync).
void set_fsync_for_testing(int (*sync)(int));
}  // namespace detail

// Reads one complete file from the stream, leaving it just after the body.
std::unique_ptr<Index> load_index(std::istream& in);
// Reads a file that must end exactly after the body.
std::unique_ptr<Index> load_index(const std::filesystem::path& path);

// load_index(path) over a read-only private mapping of the file (see
// io/mapped_file.h): the same checks and errors, but the index's large arrays
// (rows, list vectors, codes and ids, graph links, custom ids) are used in
// place from the mapping, which lives as long as the index. Only metadata
// and the per-row sections the checks must see are read at load. The index
// is memory_mapped(): every call that would change its vectors or storage
// throws std::runtime_error (Index::check_not_memory_mapped).
std::unique_ptr<Index> map_index(const std::filesystem::path& path);

// The bytes save_index would write, built in memory (the same refusal of a
// RefineIndex that could not be loaded back).
std::string serialize_index(const Index& index);
// The index held by bytes that must end exactly after the body: the same
// checks and errors as load_index(path), read in place from the buffer
// (which must stay alive and unchanged during the call).
std::unique_ptr<Index> deserialize_index(std::span<const char> data);

}  // namespace tarn
