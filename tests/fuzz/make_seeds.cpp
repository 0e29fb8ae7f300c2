// Writes the fuzzer's seed corpus: one small valid index file per sample
// (every kind, every format version, with and without PQ, custom ids and
// removals). Usage: vorn_make_seeds <directory>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sample_files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const auto& f : tarn::samples::sample_files()) {
        std::ofstream out(dir / (f.name + ".vorn"), std::ios::binary | std::ios::trunc);
        out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (dir / f.name).c_str());
            return 1;
        }
        std::printf("%-24s %6zu bytes\n", f.name.c_str(), f.bytes.size());
    }
    return 0;
}
