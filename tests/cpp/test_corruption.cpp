// Damaged files: every sample file of every kind is cut at every byte offset
// and has every byte flipped (XOR 0xFF), then loaded from a seekable stream, a
// stream that cannot seek, a path and a memory-mapped path. A damaged file
// must either load into an index that still works or be refused with the
// loader's own errors, and the four ways of loading must agree on which.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "io/index_io.h"
#include "index_test_util.h"
#include "core/parallel.h"
#include "sample_files.h"

using namespace tarn;
namespace fs = std::filesystem;

namespace {

const std::vector<samples::SampleFile>& all_samples() {
    static const std::vector<samples::SampleFile> files = samples::sample_files();
    return files;
}

const std::string& sample_bytes(const std::string& name) {
    for (const auto& f : all_samples())
        if (f.name == name) return f.bytes;
    throw std::logic_error("no sample " + name);
}

std::vector<std::string> sample_names() {
    std::vector<std::string> names;
    for (const auto& f : all_samples()) names.push_back(f.name);
    return names;
}

// Every offset of a small file; for larger files the first and last 512 bytes
// (headers, counts and the id-map record) plus every 5th offset between.
std::vector<std::size_t> offsets(std::size_t size) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < size; ++i)
        if (size <= 4096 || i < 512 || i + 512 >= size || i % 5 == 0) out.push_back(i);
    return out;
}

bool is_own_load_error(const std::string& msg) {
    return msg == "truncated file" || msg == "not a vorn index file" || msg == "unsupported format version" ||
           msg == "unknown index kind" || msg.rfind("corrupt file: ", 0) == 0;
}

// What one load did: loaded (with the number of bytes read), or which error.
struct Outcome {
    enum Kind { Loaded, Runtime, InvalidArgument, Other } kind;
    std::string message;  // error text, or the exercise problem of a loaded index
    std::size_t consumed = 0;
};

std::string describe(const Outcome& o) {
    static const char* names[] = {"loaded", "runtime_error", "invalid_argument", "other"};
    return std::string(names[o.kind]) + " [" + o.message + "]";
}

template <class Load>
Outcome outcome_of(Load&& load, bool exercise) {
    try {
        std::size_t consumed = 0;
        std::string bytes;
        std::unique_ptr<Index> index = load(consumed, bytes);
        Outcome o{Outcome::Loaded, {}, consumed};
        if (exercise) o.message = samples::exercise_loaded(*index, bytes.substr(0, consumed));
        return o;
    } catch (const std::invalid_argument& e) {
        return {Outcome::InvalidArgument, e.what()};
    } catch (const std::exception& e) {
        if (typeid(e) == typeid(std::runtime_error)) return {Outcome::Runtime, e.what()};
        return {Outcome::Other, std::string(typeid(e).name()) + ": " + e.what()};
    }
}

Outcome load_from_string_stream(const std::string& bytes, bool exercise) {
    return outcome_of(
        [&](std::size_t& consumed, std::string& seen) {
            std::istringstream in(bytes, std::ios::binary);
            auto index = load_index(in);
            consumed = static_cast<std::size_t>(in.tellg());
            seen = bytes;
            return index;
        },
        exercise);
}

Outcome load_from_pipe_like_stream(const std::string& bytes) {
    return outcome_of(
        [&](std::size_t& consumed, std::string&) {
            tarn::testing::NoSeekStream in(bytes);
            auto index = load_index(in);
            // Count what is left: the loader must stop right after the body.
            std::size_t rest = 0;
            while (in.get() != std::char_traits<char>::eof()) ++rest;
            consumed = bytes.size() - rest;
            return index;
        },
        false);
}

Outcome load_from_path(const fs::path& path) {
    return outcome_of(
        [&](std::size_t& consumed, std::string&) {
            auto index = load_index(path);
            consumed = static_cast<std::size_t>(fs::file_size(path));
            return index;
        },
        false);
}

// Mapped, the loaded index is exercised too: its arrays are read in place
// from the damaged bytes, so every later read must stay as safe as a load's.
Outcome map_from_path(const fs::path& path, const std::string& bytes) {
    return outcome_of(
        [&](std::size_t& consumed, std::string& seen) {
            auto index = map_index(path);
            consumed = bytes.size();
            seen = bytes;
            return index;
        },
        true);
}

class Corruption : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Batch queries run inline: this test is about file contents, and
        // thousands of loads would otherwise start thousands of threads.
        tarn::set_num_threads(1);
        std::string templ = (fs::temp_directory_path() / "vorn_corrupt_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Loads one damaged variant all three ways and checks the outcomes.
    // Returns the string-stream outcome for the caller's own expectations.
    Outcome check_variant(const std::string& bytes, const std::string& label) {
        const Outcome s = load_from_string_stream(bytes, true);
        EXPECT_NE(s.kind, Outcome::Other) << label << ": " << describe(s);
        if (s.kind == Outcome::Runtime) EXPECT_TRUE(is_own_load_error(s.message)) << label << ": " << s.message;
        if (s.kind == Outcome::Loaded) EXPECT_EQ(s.message, "") << label << ": loaded index fails: " << s.message;

        // A stream that cannot report its length reads in bounded chunks; it
        // must reach the same verdict.
        const Outcome p = load_from_pipe_like_stream(bytes);
        EXPECT_EQ(p.kind, s.kind) << label << ": pipe " << describe(p) << " vs stream " << describe(s);
        EXPECT_EQ(p.message, s.kind == Outcome::Loaded ? "" : s.message) << label;
        if (s.kind == Outcome::Loaded) EXPECT_EQ(p.consumed, s.consumed) << label;

        // From a path: invalid-argument errors become "corrupt file: " + text,
        // and bytes after the body are refused.
        const fs::path path = dir_ / "variant.vorn";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const Outcome f = load_from_path(path);
        switch (s.kind) {
            case Outcome::Loaded:
                if (s.consumed == bytes.size()) {
                    EXPECT_EQ(f.kind, Outcome::Loaded) << label << ": path " << describe(f);
                } else {
                    EXPECT_EQ(f.kind, Outcome::Runtime) << label << ": path " << describe(f);
                    EXPECT_EQ(f.message, "corrupt file: unexpected data after the index") << label;
                }
                break;
            case Outcome::Runtime:
                EXPECT_EQ(f.kind, Outcome::Runtime) << label << ": path " << describe(f);
                EXPECT_EQ(f.message, s.message) << label;
                break;
            case Outcome::InvalidArgument:
                EXPECT_EQ(f.kind, Outcome::Runtime) << label << ": path " << describe(f);
                EXPECT_EQ(f.message, "corrupt file: " + s.message) << label;
                break;
            case Outcome::Other:
                break;
        }
        // Mapped: the path's verdict, and a loaded index that works.
        const Outcome m = map_from_path(path, bytes);
        EXPECT_EQ(m.kind, f.kind) << label << ": mapped " << describe(m) << " vs path " << describe(f);
        if (f.kind != Outcome::Loaded) EXPECT_EQ(m.message, f.message) << label;
        else EXPECT_EQ(m.message, "") << label << ": mapped index fails: " << m.message;
        return s;
    }

    fs::path dir_;
};

TEST_P(Corruption, IntactFileLoadsAndWorks) {
    const std::string& bytes = sample_bytes(GetParam());
    const Outcome o = check_variant(bytes, "intact");
    EXPECT_EQ(o.kind, Outcome::Loaded);
    EXPECT_EQ(o.consumed, bytes.size());
}

// Any proper prefix of a file runs out of bytes before the body ends, and
// the loader never decides anything from bytes it has not read: so the only
// answer is "truncated file", from every form of loading.
TEST_P(Corruption, EveryTruncationIsTruncatedFile) {
    const std::string& bytes = sample_bytes(GetParam());
    for (const std::size_t cut : offsets(bytes.size())) {
        const std::string label = "cut at " + std::to_string(cut);
        const Outcome o = check_variant(bytes.substr(0, cut), label);
        EXPECT_EQ(o.kind, Outcome::Runtime) << label << ": " << describe(o);
        EXPECT_EQ(o.message, "truncated file") << label;
        if (::testing::Test::HasFailure()) return;  // one broken offset is enough to read
    }
}

TEST_P(Corruption, EveryFlippedByteLoadsOrFailsCleanly) {
    const std::string& bytes = sample_bytes(GetParam());
    std::map<std::string, int> verdicts;
    for (const std::size_t at : offsets(bytes.size())) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
        const Outcome o = check_variant(damaged, "byte " + std::to_string(at) + " flipped");
        ++verdicts[o.kind == Outcome::Loaded ? "loaded" : o.message];
        if (::testing::Test::HasFailure()) return;
    }
    // The header bytes alone guarantee refusals; vector payload bytes
    // guarantee loads. Both kinds of outcome must have been seen.
    EXPECT_GT(verdicts["loaded"], 0);
    EXPECT_GT(verdicts["not a vorn index file"], 0);
    EXPECT_GT(verdicts["unsupported format version"], 0);
    EXPECT_GT(verdicts["unknown index kind"], 0);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, Corruption, ::testing::ValuesIn(sample_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
