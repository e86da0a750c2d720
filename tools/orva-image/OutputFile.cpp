#include "tools/orva-image/OutputFile.h"

#include "tools/orva-image/Fail.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orva::image {
namespace {

// Signals that end the program on a user's or the system's request; each
// removes the temporary file first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The one temporary file being written, for the signal handler. Changed only
// with the ending signals blocked, so the handler never sees half a name.
char g_pendingTemp[PATH_MAX];
volatile sig_atomic_t g_havePending = 0;

extern "C" void RemovePendingTempAndEnd(int signal) {
    if (g_havePending != 0) {
        ::unlink(g_pendingTemp);
    }
    // The signal's own default action ends the process, so the caller sees the
    // status it expects; it is delivered once this handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void InstallHandlers() {
    for (const int signal : kEndingSignals) {
        struct sigaction old {};
        ::sigaction(signal, nullptr, &old);
        if (old.sa_handler == SIG_IGN) {
            continue;  // started with it ignored (nohup): keep it so
        }
        struct sigaction action {};
        action.sa_handler = &RemovePendingTempAndEnd;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

// Blocks the ending signals for its lifetime.
class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : kEndingSignals) {
            sigaddset(&set, signal);
        }
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~EndingSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows path through its symbolic links. On success *target is the file to
// replace and *exists tells whether it is there (then *st describes it); a
// link to a missing file leads to that file's name.
bool Resolve(std::string path, std::string* target, bool* exists, struct stat* st) {
    // The same bound the kernel puts on links followed in one lookup.
    constexpr int kMaxLinks = 40;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        if (::lstat(path.c_str(), st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            *exists = false;
            *target = path;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *exists = true;
            *target = path;
            return true;
        }
        std::vector<char> link(PATH_MAX);
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) == link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string next(link.data(), static_cast<size_t>(n));
        path = next.front() == '/' ? next : FolderOf(path) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

OutputFile::~OutputFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
    if (!temp_.empty()) {
        const EndingSignalsBlocked blocked;
        ::unlink(temp_.c_str());
        g_havePending = 0;
    }
}

bool OutputFile::create(const std::string& path) {
    path_ = path;
    bool exists = false;
    struct stat st {};
    if (!Resolve(path, &target_, &exists, &st)) {
        Fail("cannot write " + Quoted(path), errno);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        Fail(Quoted(path) + " is not a regular file", 0);
        return false;
    }
    // Renaming over a file needs only its folder's permission, so the file's
    // own is checked here. A file without any write permission is meant to
    // stay as it is, also for the superuser, whom the access check lets by.
    if (exists && ((st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)) {
        Fail("cannot write " + Quoted(path), EACCES);
        return false;
    }

    const std::string folder = FolderOf(target_);
    std::string temp = folder + "/.orva-image-XXXXXX";
    if (temp.size() >= sizeof g_pendingTemp) {
        Fail("cannot create a file in " + Quoted(folder), ENAMETOOLONG);
        return false;
    }
    InstallHandlers();
    int fd = -1;
    {
        const EndingSignalsBlocked blocked;
        fd = ::mkstemp(temp.data());
        if (fd >= 0) {
            std::memcpy(g_pendingTemp, temp.c_str(), temp.size() + 1);
            g_havePending = 1;
            temp_ = temp;
        }
    }
    if (fd < 0) {
        Fail("cannot create a file in " + Quoted(folder), errno);
        return false;
    }
    // mkstemp makes the file private: give it the destination's permissions
    // (and, for the superuser, its owner), or the usual ones for a new file.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 0777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if ((exists && ::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) || ::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        Fail("cannot set the permissions of " + Quoted(temp_), error);
        return false;
    }
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const int error = errno;
        ::close(fd);
        Fail("cannot write " + Quoted(temp_), error);
        return false;
    }
    return true;
}

bool OutputFile::write(const uint8_t* bytes, size_t length) {
    if (std::fwrite(bytes, 1, length, stream_) != length) {
        Fail("cannot write " + Quoted(temp_), errno);
        return false;
    }
    return true;
}

bool OutputFile::commit() {
    const bool flushed = std::fflush(stream_) == 0 && ::fsync(::fileno(stream_)) == 0;
    int error = errno;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed) {
        if (flushed) {
            error = errno;
        }
        Fail("cannot write " + Quoted(temp_), error);
        return false;
    }
    const EndingSignalsBlocked blocked;
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        Fail("cannot write " + Quoted(path_), errno);
        return false;
    }
    temp_.clear();
    g_havePending = 0;
    return true;
}

}  // namespace orva::image
