// Serialization primitives shared by every file body: little-endian scalars,
// length-prefixed vectors and the file header.
//
// Integers are written in host order, which is little-endian on every
// platform the engine builds for (x86-64); the static_assert keeps it honest.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "io/section.h"
#include "kernels/metric.h"

namespace tarn::detail {

static_assert(std::endian::native == std::endian::little, "file format assumes a little-endian host");

inline constexpr std::array<char, 4> kMagic = {'V', 'O', 'R', 'N'};
inline constexpr std::uint32_t kFormatVersion = 2;
// Written only by an index that needs it: version 3 id-map records may hold
// the ids an index without custom ids kept through a compaction (id-map flag
// 2, followed by the next id). Everything else is as in version 2, so every
// other index keeps writing version 2 files, byte for byte as before.
inline constexpr std::uint32_t kMappedIdsFormatVersion = 3;

// Written only by an index whose metric is not L2: every header (a
// RefineIndex's nested base header too) is followed by one metric byte
// (kernels/metric.h). Everything else is as in version 3.
inline constexpr std::uint32_t kMetricFormatVersion = 4;

// Written only by an inverted-file index with a scalar quantizer (and a
// RefineIndex over one): its body holds the quantizer after the PQ codebook
// (quant/scalar_quantizer.h: kind byte, sq8 ranges). Everything else is as
// in version 4, metric byte included whatever the metric.
inline constexpr std::uint32_t kSQFormatVersion = 5;
// The newest version this build reads.
inline constexpr std::uint32_t kNewestFormatVersion = kSQFormatVersion;

enum class FileKind : std::uint8_t { Flat = 1, IVF = 2, Refine = 3, HNSW = 4 };

[[noreturn]] void throw_truncated();  // runtime_error "truncated file"
[[noreturn]] void throw_corrupt(const char* what);  // runtime_error "corrupt file: " + what

template <class T>
void write_pod(std::ostream& out, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Reads one scalar; a short read is "truncated file".
template <class T>
T read_pod(std::istream& in) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof(T));
    if (!in) throw_truncated();
    return v;
}

// 8-byte element count, then the elements back to back.
template <class T>
void write_vec(std::ostream& out, const T* data, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    write_pod<std::uint64_t>(out, count);
    if (count > 0) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
}
template <class T>
void write_vec(std::ostream& out, const std::vector<T>& v) {
    write_vec(out, v.data(), v.size());
}
template <class T>
void write_vec(std::ostream& out, const Section<T>& v) {
    write_vec(out, v.data(), v.size());
}

// Bytes left in a seekable stream, or -1 when the stream cannot tell.
std::int64_t remaining_bytes(std::istream& in);

// Reads a length-prefixed vector of T, refusing counts above max_len with
// "corrupt file: vector length exceeds expected size". Memory is never
// reserved for data that is not in the stream: a seekable stream is checked
// for enough remaining bytes first, other streams are read in bounded chunks
// so a lying count fails with "truncated file" after a small allocation.
template <class T>
std::vector<T> read_vec(std::istream& in, std::uint64_t max_len) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto count = read_pod<std::uint64_t>(in);
    if (count > max_len) throw_corrupt("vector length exceeds expected size");
    std::vector<T> v;
    if (count == 0) return v;
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) throw_truncated();
    const std::uint64_t bytes = count * sizeof(T);
    const std::int64_t left = remaining_bytes(in);
    if (left >= 0) {
        if (bytes > static_cast<std::uint64_t>(left)) throw_truncated();
        v.resize(static_cast<std::size_t>(count));
        in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(bytes));
        if (!in) throw_truncated();
        return v;
    }
    constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << 22;  // 4 MiB per step
    constexpr std::uint64_t kChunk = kChunkBytes / sizeof(T) > 0 ? kChunkBytes / sizeof(T) : 1;
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t step = std::min(kChunk, count - done);
        v.resize(static_cast<std::size_t>(done + step));
        in.read(reinterpret_cast<char*>(v.data() + done), static_cast<std::streamsize>(step * sizeof(T)));
        if (!in) throw_truncated();
        done += step;
    }
    return v;
}

// Magic, format version (kFormatVersion unless given) and kind byte; from
// version 4 on, the metric byte.
void write_header(std::ostream& out, FileKind kind, std::uint32_t version = kFormatVersion,
                  Metric metric = Metric::L2);

struct Header {
    std::uint32_t version;
    std::uint8_t kind;
    Metric metric;  // L2 before version 4
};
// Reads and checks magic ("not a vorn index file") and version 1 to
// kNewestFormatVersion
// ("unsupported format version"), then reads the kind byte unchecked and,
// from version 4 on, the metric byte ("corrupt file: unknown metric" when
// out of range). Short reads are "truncated file".
Header read_header(std::istream& in);

}  // namespace tarn::detail
