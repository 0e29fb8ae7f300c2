#include "io/index_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

#include "flat/flat_index.h"
#include "hnsw/hnsw_index.h"
#include "ivf/ivf_index.h"
#include "refine/refine_index.h"
#include "io/mapped_file.h"
#include "io/serialize.h"

namespace tarn {

namespace {

std::atomic<int (*)(int)> g_fsync{&::fsync};

// fsync through the test seam, retried while interrupted.
bool sync_fd(int fd) {
    int (*const sync)(int) = g_fsync.load();
    int rc;
    do {
        rc = sync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Flushes a directory's entries to stable storage.
bool fsync_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = sync_fd(fd);
    return (::close(fd) == 0) && ok;
}

// Output buffer over a file descriptor it does not own. Short writes are
// continued and EINTR retried; any other error makes the stream fail.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

protected:
    int_type overflow(int_type ch) override {
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool flush_buffer() {
        const char* p = pbase();
        while (p < pptr()) {
            const ssize_t w = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
        }
        setp(buf_, buf_ + sizeof buf_);
        return true;
    }

    int fd_;
    char buf_[1 << 16];
};

// A fresh temporary name next to path: "<name>.<16 hex digits>.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(gen()));
    std::filesystem::path tmp = path;
    tmp += suffix;
    return tmp;
}

// Loads one complete file from `in`: a body loader's invalid-argument error
// becomes "corrupt file: ...", and bytes after the body are refused.
std::unique_ptr<Index> load_complete(std::istream& in) {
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

}  // namespace

std::unique_ptr<Index> make_index(IndexType type, std::size_t dim, const IndexOptions& options) {
    switch (type) {
        case IndexType::Flat:
            return std::make_unique<FlatIndex>(dim, options.capacity, options.custom_ids, options.metric);
        case IndexType::IVF: {
            auto index =
                std::make_unique<IVFIndex>(dim, options.nlist, options.nprobe, options.custom_ids, options.metric);
            if (options.pq_subspaces != 0) index->enable_pq(options.pq_subspaces, options.pq_centroids);
            if (options.sq != SQKind::None) index->enable_sq(options.sq);  // refused alongside PQ
            return index;
        }
    }
    throw std::invalid_argument("unknown IndexType");
}

void save_index(const Index& index, const std::filesystem::path& path) {
    // Refuse a file that could never be loaded back before anything exists
    // on disk: neither the temporary file nor the target is touched.
    if (const auto* refine = dynamic_cast<const RefineIndex*>(&index)) refine->check_saveable();

    // Each save writes its own temporary file in the target's directory,
    // created exclusively and never through a symlink, so concurrent saves
    // to one path never share a file and a planted link is never followed.
    // The last rename wins; the target is always one complete file.
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = temporary_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 99))
            throw std::runtime_error("cannot open " + tmp.string() + " for writing");
    }
    try {
        FdBuf buf(fd);
        std::ostream out(&buf);
        index.save(out);
        out.flush();
        if (!out) throw std::runtime_error("failed to write " + tmp.string());
        // The data must be on disk before the rename makes it the target;
        // otherwise a crash could leave a renamed but empty or partial file.
        const bool synced = sync_fd(fd);
        const bool closed = ::close(fd) == 0;
        fd = -1;
        if (!synced || !closed) throw std::runtime_error("failed to write " + tmp.string());
        std::filesystem::rename(tmp, path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
    // Persist the rename itself. Its failure is not reported: the complete
    // new file is already in place, and an error here would contradict
    // "a failed save leaves the target untouched". After a crash the
    // directory holds either the old or the new complete file.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    fsync_dir(dir);
}

namespace detail {
void set_fsync_for_testing(int (*sync)(int)) { g_fsync.store(sync != nullptr ? sync : &::fsync); }
}  // namespace detail

std::unique_ptr<Index> load_index(std::istream& in) {
    const detail::Header header = detail::read_header(in);
    switch (header.kind) {
        case static_cast<std::uint8_t>(detail::FileKind::Flat):
            return FlatIndex::load_body(in, header.version, header.metric);
        case static_cast<std::uint8_t>(detail::FileKind::IVF):
            return IVFIndex::load_body(in, header.version, header.metric);
        case static_cast<std::uint8_t>(detail::FileKind::Refine):
            return RefineIndex::load_body(in, header.version, header.metric);
        case static_cast<std::uint8_t>(detail::FileKind::HNSW):
            return HNSWIndex::load_body(in, header.version, header.metric);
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
    return load_complete(in);
}

std::string serialize_index(const Index& index) {
    // RefineIndex::save refuses an unloadable wrapper before writing a byte.
    std::ostringstream out(std::ios::binary | std::ios::out);
    index.save(out);
    if (!out) throw std::runtime_error("failed to serialize the index");
    return std::move(out).str();  // moves the buffer out, no copy
}

std::unique_ptr<Index> deserialize_index(std::span<const char> data) {
    detail::ByteViewBuf buf(data);
    std::istream in(&buf);
    return load_complete(in);
}

std::unique_ptr<Index> map_index(const std::filesystem::path& path) {
    // The buffer lends the mapping to every section read through it; once
    // loaded, the index's sections alone keep the mapping alive.
    const std::shared_ptr<const detail::MappedFile> file = detail::MappedFile::open(path);
    // Loading reads only what lies between the large arrays: no read-ahead
    // meanwhile, so the arrays stay unread until queries scan them.
    file->advise_random(true);
    detail::MappingBuf buf(file);
    std::istream in(&buf);
    std::unique_ptr<Index> index = load_complete(in);
    file->advise_random(false);
    detail::mark_memory_mapped(*index);
    if (auto* refine = dynamic_cast<RefineIndex*>(index.get())) detail::mark_memory_mapped(refine->base());
    return index;
}

}  // namespace tarn
