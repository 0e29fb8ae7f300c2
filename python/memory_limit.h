// Memory the machine can still give this process, for refusing results that
// could only end in the kernel's out-of-memory killer: with overcommit a huge
// allocation "succeeds" and the process dies when the pages are written.
//
// Invariants: nothing here throws for a missing or unreadable file (a figure
// it cannot read is left out, and with no figure at all the answer is "no
// limit"); the answer is a snapshot, only good for refusing what clearly
// cannot fit.
//
// Threading: only reads files and keeps no state: callable from any thread,
// with or without the interpreter lock.
//
// Header-only and free of Python: the C++ tests run it on fake /proc and
// cgroup trees.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vorn {

namespace detail {

inline std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first unsigned decimal number in text, if any (saturating).
inline std::optional<std::uint64_t> leading_number(std::string_view text) {
    std::size_t i = text.find_first_of("0123456789");
    if (i == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// MemAvailable of a /proc/meminfo text, in bytes: the kernel's estimate of
// what can be allocated without swapping (free memory plus reclaimable
// caches), unlike MemTotal, the installed memory.
inline std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
    constexpr std::string_view key = "MemAvailable:";
    const std::size_t at = meminfo.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = meminfo.find('\n', at);
    const auto kib = leading_number(meminfo.substr(at + key.size(), end == std::string_view::npos ? end : end - at));
    if (!kib) return std::nullopt;
    return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
}

// Room left under a memory cgroup's limit, given the texts of its limit and
// usage files; none when there is no limit ("max", or cgroup v1's huge
// "unlimited" value) or a file could not be read.
inline std::optional<std::uint64_t> cgroup_headroom(const std::optional<std::string>& limit,
                                                    const std::optional<std::string>& usage) {
    if (!limit || !usage || limit->rfind("max", 0) == 0) return std::nullopt;
    const auto l = leading_number(*limit);
    const auto u = leading_number(*usage);
    if (!l || !u || *l >= (std::uint64_t{1} << 62)) return std::nullopt;
    return *l > *u ? *l - *u : 0;
}

// The memory cgroup of the process from a /proc/self/cgroup text: the v1
// "memory" controller's path if there is one, else the v2 path ("0::").
// Returns {path, is_v2}.
inline std::optional<std::pair<std::string, bool>> memory_cgroup(std::string_view self_cgroup) {
    std::optional<std::pair<std::string, bool>> v2;
    std::size_t start = 0;
    while (start < self_cgroup.size()) {
        std::size_t end = self_cgroup.find('\n', start);
        if (end == std::string_view::npos) end = self_cgroup.size();
        const std::string_view line = self_cgroup.substr(start, end - start);
        start = end + 1;
        const std::size_t c1 = line.find(':');
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string path(line.substr(c2 + 1));
        if (line.substr(0, c1) == "0" && controllers.empty()) {
            v2 = std::make_pair(path, true);
            continue;
        }
        std::size_t p = 0;
        while (p <= controllers.size()) {
            std::size_t q = controllers.find(',', p);
            if (q == std::string_view::npos) q = controllers.size();
            if (controllers.substr(p, q - p) == "memory") return std::make_pair(path, false);
            p = q + 1;
        }
    }
    return v2;
}

}  // namespace detail

// Bytes the machine can still give: MemAvailable (or, where the kernel does
// not report it, the free pages; failing that, the installed memory), capped
// by the room left under the process's memory cgroup limit, if any.
// `proc` and `cgroup_fs` are the mount points of procfs and of the cgroup
// file systems (cgroup v2 at cgroup_fs itself or at cgroup_fs/unified, v1 at
// cgroup_fs/memory).
inline std::uint64_t available_memory_bytes(const std::string& proc = "/proc",
                                            const std::string& cgroup_fs = "/sys/fs/cgroup") {
    std::uint64_t available = UINT64_MAX;
    std::optional<std::uint64_t> from_meminfo;
    if (const auto meminfo = detail::read_text(proc + "/meminfo")) from_meminfo = detail::meminfo_available(*meminfo);
    if (from_meminfo) {
        available = *from_meminfo;
    } else {
        const long page = sysconf(_SC_PAGE_SIZE);
        long pages = sysconf(_SC_AVPHYS_PAGES);
        if (pages <= 0) pages = sysconf(_SC_PHYS_PAGES);
        std::uint64_t bytes = 0;
        if (page > 0 && pages > 0 &&
            !__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes))
            available = bytes;
    }

    const auto self = detail::read_text(proc + "/self/cgroup");
    const auto group = self ? detail::memory_cgroup(*self) : std::nullopt;
    if (group) {
        std::optional<std::uint64_t> room;
        if (group->second) {
            for (const std::string root : {cgroup_fs, cgroup_fs + "/unified"}) {
                room = detail::cgroup_headroom(detail::read_text(root + group->first + "/memory.max"),
                                               detail::read_text(root + group->first + "/memory.current"));
                if (room) break;
            }
        } else {
            const std::string dir = cgroup_fs + "/memory" + group->first;
            room = detail::cgroup_headroom(detail::read_text(dir + "/memory.limit_in_bytes"),
                                           detail::read_text(dir + "/memory.usage_in_bytes"));
        }
        if (room) available = std::min(available, *room);
    }
    return available;
}

// Whether `bytes` may be allocated for a result: always under 64 MiB (without
// reading the memory figure, a few file reads), else only if the machine can
// still give that much.
inline bool may_allocate(std::uint64_t bytes) {
    constexpr std::uint64_t kAlwaysFits = std::uint64_t{64} << 20;
    return bytes <= kAlwaysFits || bytes <= available_memory_bytes();
}

}  // namespace vorn
