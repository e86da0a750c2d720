#pragma once
// An image file opened for reading as a byte stream.
#include <cstdio>
#include <string>

namespace orva::image {

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens path if it is a regular file; anything else (a FIFO, a device, a
    // directory) is refused without blocking. Reports its own failure.
    bool open(const std::string& path);

    std::FILE* stream() const { return stream_; }
    long long size() const { return size_; }

private:
    std::FILE* stream_ = nullptr;
    long long size_ = 0;
};

}  // namespace orva::image
