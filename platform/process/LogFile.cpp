/*
 * Opens a log path for appending, refuses it when it is one of the run's kept files or is locked
 * by another run, and wraps the descriptor in a line-buffered stdio stream whose writes go
 * straight to it. OpenLogFile first tries an exclusive create, so a file it has just made skips
 * the kept-file search. An existing file is compared by device and inode with each kept path and
 * with the regular files and character devices directly inside kept folders. A heap Sink carries
 * the descriptor and the names used in messages to WriteToSink, and CloseSink frees it.
 */
#include "platform/process/LogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace orva::platform::process {

namespace {

// Device and inode together identify a file, so a hard link or a symlinked path to the log counts
// as the same file; names are never compared.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file among `keep` (followed through symlinks) that is the open log, if any.
std::string KeptFileThatIs(const struct stat& log, const std::vector<std::string>& keep) {
    for (const auto& path : keep) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (SameFile(st, log)) return path;
        if (!S_ISDIR(st.st_mode)) continue;
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) continue;
        std::string found;
        while (const dirent* entry = ::readdir(dir)) {
            // A slash is added only when the kept folder lacks one, so "logs" and "logs/" both
            // give "logs/a"; "." and ".." are directories and fail the type test below.
            const std::string inside = path + (path.back() == '/' ? "" : "/") + entry->d_name;
            struct stat in {};
            if (::stat(inside.c_str(), &in) == 0 && (S_ISREG(in.st_mode) || S_ISCHR(in.st_mode)) && SameFile(in, log)) {
                found = inside;
                break;
            }
        }
        ::closedir(dir);
        // Only a match inside the folder ends the search; otherwise the next kept path is tried.
        if (!found.empty()) return found;
    }
    return {};
}

// The stream's writes go straight to the descriptor; the first one that fails
// is said on standard error, later ones quietly.
struct Sink {
    int fd;
    std::string what;
    std::string path;
    std::string program;
    std::atomic<bool> told{false};
};

// Writes until every byte is out, retrying on EINTR. A write that returns 0 counts as ENOSPC.
// Returning -1 lets stdio mark the stream as failed.
ssize_t WriteToSink(void* cookie, const char* bytes, size_t length) {
    auto* sink = static_cast<Sink*>(cookie);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(sink->fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // The atomic exchange lets exactly one failure, the first, print its message, even
            // when several threads write.
            if (!sink->told.exchange(true)) {
                const std::string text = sink->program + ": the " + sink->what + " " + sink->path +
                                         " is incomplete: " + std::strerror(error) + "\n";
                (void)!::write(2, text.data(), text.size());
            }
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(length);
}

// Reached through fclose via the cookie, and directly once when fopencookie fails; it returns
// close's result.
int CloseSink(void* cookie) {
    auto* sink = static_cast<Sink*>(cookie);
    const int result = ::close(sink->fd);
    delete sink;
    return result;
}

}  // namespace

std::FILE* OpenLogFile(const LogFileRequest& request, std::string* error) {
    const std::string& path = request.path;
    // Appending and not blocking: nothing is cut before the checks below, and
    // a FIFO without a reader is refused instead of waited for.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_EXCL separates a new file from an existing one; on EEXIST the second open below reopens
    // without creating.
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    // A file made just now is none of the run's files.
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
    if (fd < 0) {
        *error = "cannot open the " + request.what + " " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = "cannot open the " + request.what + " " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // A file created by this call cannot be any kept file, so the directory scan is skipped for
    // it.
    const std::string same = made ? std::string() : KeptFileThatIs(st, request.keep);
    if (!same.empty()) {
        *error = "the " + request.what + " " + path + " is the same file as " + same + "; choose another file";
        ::close(fd);
        return nullptr;
    }
    // Only regular files are locked; FIFOs and device nodes are not. LOCK_NB refuses a held lock
    // instead of waiting for it.
    if (S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "the " + request.what + " " + path + " is in use by another run";
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // O_NONBLOCK has just been cleared, so from here on writes to a slow FIFO or device wait
    // instead of failing with EAGAIN.
    auto* sink = new Sink{fd, request.what, path, request.program, {}};
    cookie_io_functions_t functions{};
    functions.write = WriteToSink;
    functions.close = CloseSink;
    std::FILE* stream = ::fopencookie(sink, "a", functions);
    if (stream == nullptr) {
        *error = "cannot open the " + request.what + " " + path + ": " + std::strerror(errno);
        CloseSink(sink);
        return nullptr;
    }
    // Line buffering hands each complete line to WriteToSink at its newline, so the lines of two
    // processes are not interleaved mid-line.
    std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    return stream;
}

}  // namespace orva::platform::process
