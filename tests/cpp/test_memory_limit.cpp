// The memory that batch_query results are checked against: what the machine
// can still give (MemAvailable, not the installed memory), capped by the
// process's memory cgroup, read from fake /proc and cgroup trees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory_limit.h"

namespace {

namespace fs = std::filesystem;

// Byte count used to build limits and expected results; 4 * kGiB is what kMeminfo's MemAvailable
// works out to.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Gives each test its own fresh temp directory; available() points the function under test at its
// proc and cgroup subdirectories, so files written with put() are all it can see.
class FakeTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vorn_mem_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in templ itself, so templ afterwards names the created
        // directory; the assertion ends SetUp if creation failed.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    void put(const std::string& relative, const std::string& text) {
        const fs::path p = root_ / relative;
        // Parent directories are created first so deep cgroup paths can be written in one call;
        // the temporary ofstream flushes and closes at the end of the statement.
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::uint64_t available() {
        return vorn::available_memory_bytes((root_ / "proc").string(), (root_ / "cgroup").string());
    }
    fs::path root_;
};

// MemAvailable is 4194304 kB, that is 4194304 * 1024 = 4 GiB, well below the roughly 23.5 GiB of
// MemTotal, so a result taken from MemTotal would fail.
const char* kMeminfo =
    "MemTotal:       24683612 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    4194304 kB\n"
    "Buffers:          123456 kB\n";

TEST_F(FakeTree, AvailableNotInstalledMemory) {
    put("proc/meminfo", kMeminfo);
    // A v2 entry at the root with no limit file in the tree, so nothing caps MemAvailable.
    put("proc/self/cgroup", "0::/\n");
    EXPECT_EQ(available(), 4 * kGiB);
}

TEST_F(FakeTree, CgroupLimitCapsWhatIsAvailable) {
    struct Case {
        const char* name;
        const char* self_cgroup;
        const char* file;   // limit file, relative to the tree
        const char* limit;
        const char* usage_file;
        const char* usage;
        std::uint64_t want;
    };
    const std::string g1 = std::to_string(kGiB);
    const std::string g3 = std::to_string(3 * kGiB);
    const std::string g8 = std::to_string(8 * kGiB);
    // Expected value is the limit minus the usage, capped by MemAvailable: 3 GiB - 1 GiB = 2 GiB.
    // Usage above the limit gives 0. With the usage file missing, the limit is not applied and 4
    // GiB is expected.
    const Case cases[] = {
        {"v2 limit below MemAvailable", "0::/job\n", "cgroup/job/memory.max", g3.c_str(),
         "cgroup/job/memory.current", g1.c_str(), 2 * kGiB},
        {"v2 under /unified", "0::/job\n", "cgroup/unified/job/memory.max", g3.c_str(),
         "cgroup/unified/job/memory.current", g1.c_str(), 2 * kGiB},
        {"v2 without a limit", "0::/job\n", "cgroup/job/memory.max", "max\n", "cgroup/job/memory.current",
         g1.c_str(), 4 * kGiB},
        {"v2 limit above MemAvailable", "0::/job\n", "cgroup/job/memory.max", g8.c_str(),
         "cgroup/job/memory.current", g1.c_str(), 4 * kGiB},
        {"v2 usage over the limit", "0::/job\n", "cgroup/job/memory.max", g1.c_str(), "cgroup/job/memory.current",
         g3.c_str(), 0},
        {"v1 memory controller", "4:memory:/box\n0::/\n", "cgroup/memory/box/memory.limit_in_bytes", g3.c_str(),
         "cgroup/memory/box/memory.usage_in_bytes", g1.c_str(), 2 * kGiB},
        {"v1 among other controllers", "3:cpu,memory:/box\n", "cgroup/memory/box/memory.limit_in_bytes",
         g3.c_str(), "cgroup/memory/box/memory.usage_in_bytes", g1.c_str(), 2 * kGiB},
        {"v1 unlimited", "4:memory:/box\n", "cgroup/memory/box/memory.limit_in_bytes", "9223372036854771712\n",
         "cgroup/memory/box/memory.usage_in_bytes", g1.c_str(), 4 * kGiB},
        {"usage unreadable", "0::/job\n", "cgroup/job/memory.max", g3.c_str(), "cgroup/elsewhere", "0", 4 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's files, so a limit or usage file left from one case cannot
        // leak into the next; put() recreates the directories.
        fs::remove_all(root_);
        put("proc/meminfo", kMeminfo);
        put("proc/self/cgroup", c.self_cgroup);
        put(c.file, c.limit);
        put(c.usage_file, c.usage);
        EXPECT_EQ(available(), c.want);
    }
}

TEST_F(FakeTree, WithoutMemAvailableFallsBackToTheSystemsOwnFigure) {
    // An old kernel (no MemAvailable line), or no procfs at all: the free
    // pages the system reports, never "unlimited".
    for (const bool has_meminfo : {true, false}) {
        SCOPED_TRACE(has_meminfo);
        fs::remove_all(root_);
        if (has_meminfo) put("proc/meminfo", "MemTotal: 24683612 kB\nMemFree: 1000 kB\n");
        // The tree does not fix the exact figure here, so only its bounds are checked.
        const std::uint64_t got = available();
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, UINT64_MAX);
    }
}

}  // namespace
