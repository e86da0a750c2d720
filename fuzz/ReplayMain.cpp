// Runs kept inputs of a fuzz target without the fuzzing engine: each argument
// is a file or a folder of files, every file is one input. The seeds and every
// input that once broke a target run in the ordinary test suite this way.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

bool RunFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy, so a read past the input is caught by the sanitizers.
    // An empty input still comes with a valid pointer, as from the fuzzing engine.
    std::vector<unsigned char> input(bytes.begin(), bytes.end());
    input.shrink_to_fit();
    static const unsigned char none[1] = {0};
    LLVMFuzzerTestOneInput(input.empty() ? none : input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    size_t ran = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                if (!RunFile(f)) {
                    return 1;
                }
                ++ran;
            }
        } else if (fs::is_regular_file(arg, ec)) {
            if (!RunFile(arg)) {
                return 1;
            }
            ++ran;
        }
        // A folder that does not exist yet (no regression kept) is fine.
    }
    // The empty input always runs too.
    static const unsigned char none[1] = {0};
    LLVMFuzzerTestOneInput(none, 0);
    std::printf("%zu inputs replayed\n", ran + 1);
    return ran == 0 ? 1 : 0;  // a target without a single seed is a set-up fault
}
