// libFuzzer target: tarn::load_index over arbitrary bytes.
//
// A file may be refused only with the loader's own errors: std::runtime_error
// with one of the container messages or a "corrupt file: " message, or, from
// the stream form, the std::invalid_argument of a constructor or setter that
// rejects a stored value. Anything else (another exception type, a crash, a
// sanitizer report, a leak, an allocation far beyond the input size) is a bug.
// A file that loads must survive the checks of exercise_loaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "io/index_io.h"
#include "core/parallel.h"
#include "sample_files.h"

namespace {

bool is_own_load_error(const std::string& msg) {
    return msg == "truncated file" || msg == "not a vorn index file" || msg == "unsupported format version" ||
           msg == "unknown index kind" || msg.rfind("corrupt file: ", 0) == 0;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_load_index: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Batch queries run inline: a thread start per input would cost more
    // than the load itself, and the parallel loop has tests of its own.
    tarn::set_num_threads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes, std::ios::binary);
    std::unique_ptr<tarn::Index> index;
    try {
        index = tarn::load_index(in);
    } catch (const std::invalid_argument&) {
        return 0;  // a stored value a constructor or setter refuses
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(std::runtime_error) || !is_own_load_error(e.what()))
            fail(std::string("unexpected error ") + typeid(e).name() + ": " + e.what());
        return 0;
    }
    // The loader leaves the stream just after the body; bytes beyond it are
    // not part of the file it read.
    const std::streampos end = in.tellg();
    if (end == std::streampos(-1)) fail("stream unusable after a successful load");
    const std::string consumed = bytes.substr(0, static_cast<std::size_t>(end));
    const std::string problem = tarn::samples::exercise_loaded(*index, consumed);
    if (!problem.empty()) fail(problem);
    return 0;
}
