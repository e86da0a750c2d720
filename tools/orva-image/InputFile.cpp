/*
 * Opens an image file, accepting it only after fstat shows a regular file. It then hands the
 * descriptor to a stdio stream, which the destructor closes. The size comes from that same fstat.
 */
#include "tools/orva-image/InputFile.h"

#include "tools/orva-image/Fail.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::image {

// The stream is set only when open succeeds, so a failed or never-called open closes nothing.
InputFile::~InputFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

bool InputFile::open(const std::string& path) {
    // Non-blocking, so that a FIFO without a writer (or a device) is looked at
    // and refused instead of waited for.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Fail("cannot open " + Quoted(path), errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first, because close may change it before Fail reads it.
        const int error = errno;
        ::close(fd);
        Fail("cannot examine " + Quoted(path), error);
        return false;
    }
    // A directory gets its own message, ahead of the general one for anything irregular.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        Fail(Quoted(path) + " is a directory, not an image file", 0);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail(Quoted(path) + " is not a regular file", 0);
        return false;
    }
    // Non-blocking mode was needed only for the open itself. It is cleared before the stream takes
    // over, so reads behave normally.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        Fail("cannot open " + Quoted(path), error);
        return false;
    }
    // From here on the stream owns fd; if fdopen fails, the fd is still ours to close.
    stream_ = ::fdopen(fd, "rb");
    if (stream_ == nullptr) {
        const int error = errno;
        ::close(fd);
        Fail("cannot open " + Quoted(path), error);
        return false;
    }
    // The size is taken at open time, so later changes to the file are not reflected.
    size_ = static_cast<long long>(st.st_size);
    return true;
}

}  // namespace orva::image
