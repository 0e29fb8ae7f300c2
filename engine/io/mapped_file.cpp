/*
 * Maps a whole regular file read-only so indexes can be loaded in place, and unmaps it when the
 * last shared owner releases it. ByteViewBuf seeks only within its fixed byte range, which lets
 * loaders measure the bytes that remain.
 */
#include "io/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tarn::detail {

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const std::runtime_error unreadable("cannot open " + path.string() + " for reading");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw unreadable;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = nullptr;
    // mmap refuses a zero length, so an empty file keeps a null pointer and size 0.
    if (size > 0) {
        p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            throw unreadable;
        }
    }
    ::close(fd);  // the mapping keeps the file's pages reachable without it
    // If allocating the owner throws, no destructor will run, so the mapping is released here.
    try {
        return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const char*>(p), size));
    } catch (...) {
        if (p != nullptr) ::munmap(p, size);
        throw;
    }
}

void MappedFile::advise_random(bool random) const {
    if (data_ != nullptr) ::madvise(const_cast<char*>(data_), size_, random ? MADV_RANDOM : MADV_NORMAL);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

ByteViewBuf::pos_type ByteViewBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur) base = gptr() - eback();
    else if (dir == std::ios_base::end) base = egptr() - eback();
    const off_type target = base + off;
    // A target outside [0, size] returns -1 and leaves the position unchanged. For example, with
    // size 10, position 8 and off 5 from cur, the target is 13 and is refused.
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

// Absolute positions reuse seekoff's bounds checks, measured from the start.
ByteViewBuf::pos_type ByteViewBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace tarn::detail
