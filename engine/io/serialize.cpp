/*
 * Out-of-line serialization helpers: the error throwers, remaining_bytes (which read_vec consults
 * before allocating), and a header writer and reader that must agree on magic, 4-byte version,
 * kind byte and, from version 4 on, a metric byte.
 */
#include "io/serialize.h"

#include <cstring>
#include <string>

namespace tarn::detail {

void throw_truncated() { throw std::runtime_error("truncated file"); }

void throw_corrupt(const char* what) { throw std::runtime_error(std::string("corrupt file: ") + what); }

std::int64_t remaining_bytes(std::istream& in) {
    const std::streampos here = in.tellg();
    if (here == std::streampos(-1)) {
        // Clears only failbit, so a stream that cannot report its position stays readable for
        // read_vec's chunked path.
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    if (end == std::streampos(-1) || !in) {
        // Clears every flag, then returns to the start position so the next read begins where it
        // would have.
        in.clear();
        in.seekg(here);
        return -1;
    }
    // A position past the end reports 0 rather than a negative count.
    return end >= here ? static_cast<std::int64_t>(end - here) : 0;
}

void write_header(std::ostream& out, FileKind kind, std::uint32_t version, Metric metric) {
    out.write(kMagic.data(), static_cast<std::streamsize>(kMagic.size()));
    write_pod<std::uint32_t>(out, version);
    write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(kind));
    if (version >= kMetricFormatVersion) write_pod<std::uint8_t>(out, static_cast<std::uint8_t>(metric));
}

Header read_header(std::istream& in) {
    char magic[4];
    in.read(magic, 4);
    if (!in) throw_truncated();
    if (std::memcmp(magic, kMagic.data(), 4) != 0) throw std::runtime_error("not a vorn index file");
    const auto version = read_pod<std::uint32_t>(in);
    if (version < 1 || version > kNewestFormatVersion) throw std::runtime_error("unsupported format version");
    const auto kind = read_pod<std::uint8_t>(in);
    // Files before version 4 hold no metric byte and read as L2.
    Metric metric = Metric::L2;
    if (version >= kMetricFormatVersion) {
        const auto byte = read_pod<std::uint8_t>(in);
        // Checked before the cast, so no out-of-range Metric value is ever made.
        if (byte > kMaxMetric) throw_corrupt("unknown metric");
        metric = static_cast<Metric>(byte);
    }
    return Header{version, kind, metric};
}

}  // namespace tarn::detail
