// Reading index files in place: a file mapped read-only into memory, the
// seekable stream buffer the loaders read it through, and read_section, the
// loaders' reader for large arrays, which borrows them from the mapping
// instead of copying them when the stream is such a buffer.
//
// A mapping is PROT_READ and MAP_PRIVATE: pages are read from the file on
// first touch and shared with every process that maps the same file; the
// engine never writes them. The mapping lives as long as the last Section
// (or stream buffer) that holds the MappedFile. Replacing the file by a
// rename (what save_index does) leaves a live mapping on the old file;
// truncating the mapped file in place makes any later touch of a page past
// the new end raise SIGBUS, the operating system's contract for mappings.
//
// Threading: MappedFile is immutable after open; a stream buffer belongs to
// one loading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <span>
#include <streambuf>
#include <vector>

#include "io/section.h"
#include "io/serialize.h"

namespace tarn::detail {

class MappedFile {
public:
    // Maps the whole file at path. Throws std::runtime_error "cannot open
    // <path> for reading" when it cannot be opened, is a directory or cannot
    // be mapped. An empty file maps to no bytes (data() null).
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Read-ahead advice for the whole mapping: random (each fault reads its
    // own page only: loading touches metadata scattered between the large
    // arrays, and read-ahead there would pull in the arrays around it) or
    // normal (the default, for scans). Advice only: failures are ignored.
    void advise_random(bool random) const;

private:
    MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
    const char* data_;
    std::size_t size_;
};

// A read-only, seekable stream buffer over bytes owned by the caller, so the
// loader's remaining-size checks work on memory as they do on a file.
class ByteViewBuf : public std::streambuf {
public:
    explicit ByteViewBuf(std::span<const char> data) {
        char* begin = const_cast<char*>(data.data());  // never written: no put area, no putback
        setg(begin, begin, begin + data.size());
    }
    // The next byte the stream would read.
    const char* position() const { return gptr(); }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

// A ByteViewBuf over a whole mapped file that lends the mapping to the
// sections read through it.
class MappingBuf : public ByteViewBuf {
public:
    explicit MappingBuf(std::shared_ptr<const MappedFile> file)
        : ByteViewBuf({file->data(), file->size()}), file_(std::move(file)) {}
    const std::shared_ptr<const MappedFile>& file() const { return file_; }

private:
    std::shared_ptr<const MappedFile> file_;
};

// read_vec's reader for the large arrays of a file. Over a MappingBuf it
// makes the same checks in the same order (count above max_len: "corrupt
// file: vector length exceeds expected size"; more bytes than remain:
// "truncated file"), then borrows the elements in place and skips past them;
// over any other stream it is read_vec into an owned section.
template <class T>
Section<T> read_section(std::istream& in, std::uint64_t max_len) {
    auto* mapping = dynamic_cast<MappingBuf*>(in.rdbuf());
    if (mapping == nullptr) return Section<T>(read_vec<T>(in, max_len));
    const auto count = read_pod<std::uint64_t>(in);
    if (count > max_len) throw_corrupt("vector length exceeds expected size");
    if (count == 0) return Section<T>();
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) throw_truncated();
    const std::uint64_t bytes = count * sizeof(T);
    const std::int64_t left = remaining_bytes(in);
    if (left < 0 || bytes > static_cast<std::uint64_t>(left)) throw_truncated();
    const T* at = reinterpret_cast<const T*>(mapping->position());
    in.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    if (!in) throw_truncated();
    return Section<T>::borrowed(at, static_cast<std::size_t>(count), mapping->file());
}

}  // namespace tarn::detail
