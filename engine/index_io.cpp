#include "index_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "flat_index.h"
#include "ivf_index.h"
#include "refine_index.h"
#include "serialize.h"

namespace tarn {

namespace {

// Flushes the file's data to stable storage. Reopening by name is enough:
// fsync acts on the file, not on the descriptor it is called through.
bool fsync_path(const std::filesystem::path& path, int extra_flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const bool ok = rc == 0;
    return (::close(fd) == 0) && ok;
}

}  // namespace

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options) {
    switch (type) {
        case IndexType::Flat:
            return std::make_unique<FlatIndex>(dim, options.capacity, options.custom_ids);
        case IndexType::IVF: {
            auto index = std::make_unique<IVFIndex>(dim, options.nlist, options.nprobe, options.custom_ids);
            if (options.pq_subspaces != 0) index->enable_pq(options.pq_subspaces, options.pq_centroids);
            return index;
        }
    }
    throw std::invalid_argument("unknown IndexType");
}

void save_index(const Index& index, const std::filesystem::path& path) {
    // Refuse a file that could never be loaded back before anything exists
    // on disk: neither the temporary file nor the target is touched.
    if (const auto* refine = dynamic_cast<const RefineIndex*>(&index)) refine->check_saveable();

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    bool created = false;  // only a temporary file this call opened is removed
    try {
        std::ofstream out(tmp, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + tmp.string() + " for writing");
        created = true;
        index.save(out);
        out.close();
        if (!out) throw std::runtime_error("failed to write " + tmp.string());
        // The data must be on disk before the rename makes it the target;
        // otherwise a crash could leave a renamed but empty or partial file.
        if (!fsync_path(tmp, 0)) throw std::runtime_error("failed to write " + tmp.string());
        std::filesystem::rename(tmp, path);
    } catch (...) {
        if (created) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
        }
        throw;
    }
    // Persist the rename itself. Its failure is not reported: the complete
    // new file is already in place, and an error here would contradict
    // "a failed save leaves the target untouched". After a crash the
    // directory holds either the old or the new complete file.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fsync_path(dir, O_DIRECTORY);
}

std::unique_ptr<Index> load_index(std::istream& in) {
    const detail::Header header = detail::read_header(in);
    switch (header.kind) {
        case static_cast<std::uint8_t>(detail::FileKind::Flat):
            return FlatIndex::load_body(in, header.version);
        case static_cast<std::uint8_t>(detail::FileKind::IVF):
            return IVFIndex::load_body(in, header.version);
        case static_cast<std::uint8_t>(detail::FileKind::Refine):
            return RefineIndex::load_body(in, header.version);
        default:
            throw std::runtime_error("unknown index kind");
    }
}

std::unique_ptr<Index> load_index(const std::filesystem::path& path) {
    // A directory opens fine as a stream on Linux and only fails on the
    // first read; report it as unreadable instead of "truncated file".
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary | std::ios::in);
    if (!in.is_open() || !in) throw std::runtime_error("cannot open " + path.string() + " for reading");

    std::unique_ptr<Index> index;
    try {
        index = load_index(in);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("corrupt file: ") + e.what());
    }
    if (in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error("corrupt file: unexpected data after the index");
    return index;
}

}  // namespace tarn
