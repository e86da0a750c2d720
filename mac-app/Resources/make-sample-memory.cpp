// Writes the plain device memory of a sample firmware image: a readable header
// naming the model and version, then a deterministic byte pattern. The build
// turns it into an image file with orva-image.
//   make-sample-memory SIZE MODEL VERSION OUT
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make-sample-memory SIZE MODEL VERSION OUT\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long size = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || size > 0x80000) {
        std::fprintf(stderr, "make-sample-memory: bad size %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> memory(size);
    const std::string header = std::string("ORVA ") + argv[2] + " SAMPLE FIRMWARE " + argv[3];
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < memory.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        memory[i] = static_cast<uint8_t>(state >> 24);
    }
    std::memcpy(memory.data(), header.data(), std::min(header.size(), memory.size()));

    FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    const bool ok = std::fwrite(memory.data(), 1, memory.size(), out) == memory.size();
    if (std::fclose(out) != 0 || !ok) {
        std::perror(argv[4]);
        return 1;
    }
    return 0;
}
