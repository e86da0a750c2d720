#pragma once
// An output image, written to a temporary file in its destination's folder and
// renamed over the destination only when it is complete.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orva::image {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless commit() has renamed it.
    ~OutputFile();

    // Starts the output for path. A symbolic link is followed to the file it
    // names, which is the one replaced. The destination must be a regular file
    // the user may write, or not exist; an existing one passes its permissions
    // on. Until commit() or destruction, SIGINT, SIGTERM and SIGHUP remove the
    // temporary file before they end the program. Reports its own failure.
    bool create(const std::string& path);

    bool write(const uint8_t* bytes, size_t length);

    // Flushes the temporary file to disk and renames it over the destination.
    bool commit();

private:
    std::string path_;    // as the user gave it, for messages
    std::string target_;  // the file that is replaced, symbolic links followed
    std::string temp_;
    std::FILE* stream_ = nullptr;
};

}  // namespace orva::image
