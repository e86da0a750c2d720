/*
 * Formats log lines with a time stamp, program name and process id, and delivers them to a stdio
 * stream, a local syslog datagram socket or an in-memory list. StampedLine builds the shared
 * prefix for the two real sinks. StderrLogSink adds a line end and writes under its mutex.
 * SystemLogSink puts the priority in front, connects in its constructor, reconnects at most once
 * per line when the peer has gone, and reports trouble once on its error stream. CapturingLogSink
 * stores the raw lines with no stamp and lets callers search them under a mutex.
 */
#include "platform/foundation/LogSink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace orva::platform::foundation {

namespace {

// "Dec 12 16:02:34 orva-updater[1234]: line", the shape of a system log line.
std::string StampedLine(const std::string& program, const char* line) {
    // The stamp starts empty, so if localtime_r fails the line still begins with a bare space
    // before the program name.
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills a local tm, so concurrent callers do not share the C library's static
    // buffer; %e pads the day with a space, as in "Dec  2".
    if (localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string out;
    // This is only a capacity hint: 64 bytes covers the stamp, separators and pid for short
    // program names.
    out.reserve(64 + (line ? std::char_traits<char>::length(line) : 0));
    out += stamp;
    out += ' ';
    out += program;
    out += '[';
    // getpid is read for each line, so the stamp always shows the id of the process that writes
    // it.
    out += std::to_string(static_cast<long>(getpid()));
    out += "]: ";
    // A null line leaves just the prefix.
    out += line ? line : "";
    return out;
}

// Facility user, severity notice.
constexpr const char* kPriority = "<13>";

}  // namespace

// A null stream is allowed and turns writeLine into a no-op.
StderrLogSink::StderrLogSink(std::string programName, std::FILE* stream)
    : program_(std::move(programName)), stream_(stream) {}

void StderrLogSink::writeLine(const char* line) {
    if (stream_ == nullptr) return;
    // The text is built before the mutex is taken, so only the write itself is serialized.
    std::string out = StampedLine(program_, line);
    out += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    // The whole line, with its line end, goes out in one fwrite under the mutex, so lines from
    // concurrent threads never interleave within this sink; the flush makes each line visible at
    // once.
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
}

// The connection is tried only here; if it fails, socket_ stays -1 and writeLine drops every line
// without trying again.
SystemLogSink::SystemLogSink(std::string programName, std::string socketPath, std::FILE* errors)
    : program_(std::move(programName)), path_(std::move(socketPath)), errors_(errors) {
    if (!connectSocket()) {
        sayOnce("no system log at " + path_ + " (" + std::strerror(errno) +
                "): its lines are not kept; --log FILE writes them to a file");
    }
}

SystemLogSink::~SystemLogSink() {
    if (socket_ >= 0) ::close(socket_);
}

// An empty variable falls back as well: ORVA_SYSLOG_SOCKET="" gives /dev/log.
std::string SystemLogSink::socketPathFromEnvironment() {
    const char* path = std::getenv("ORVA_SYSLOG_SOCKET");
    return path != nullptr && *path != '\0' ? path : "/dev/log";
}

bool SystemLogSink::connectSocket() {
    // Closing any earlier socket first lets writeLine use this to reconnect; socket_ is -1 for the
    // whole attempt, so any failure leaves the sink unreachable.
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as sun_path is refused; errno
    // is set so the caller's strerror names the cause.
    if (path_.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The copy includes the NUL.
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // With a datagram socket each send is one whole record; CLOEXEC keeps the descriptor out of
    // programs this process execs.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved because close may overwrite it, and the caller reports connect's error.
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    // A one-second send timeout bounds how long a blocked send can wait; a failure of setsockopt
    // is ignored.
    const timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    socket_ = fd;
    return true;
}

// told_ is shared by every message, so only the first problem is ever reported and later ones stay
// silent.
void SystemLogSink::sayOnce(const std::string& text) {
    if (told_ || errors_ == nullptr) return;
    told_ = true;
    const std::string line = program_ + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), errors_);
    std::fflush(errors_);
}

void SystemLogSink::writeLine(const char* line) {
    const std::string out = kPriority + StampedLine(program_, line);
    std::lock_guard<std::mutex> lock(mutex_);
    // socket_ is read under the lock because another thread's writeLine may replace it through
    // connectSocket.
    if (socket_ < 0) return;
    // Two sends at most. EINTR also uses up an attempt: an EINTR on the first send followed by
    // ECONNREFUSED on the second is reported, not reconnected.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // MSG_NOSIGNAL keeps a dead peer from raising SIGPIPE. Once lagging_ is set it is never
        // cleared, and every later send uses MSG_DONTWAIT and fails at once instead of waiting up
        // to a second.
        if (::send(socket_, out.data(), out.size(), MSG_NOSIGNAL | (lagging_ ? MSG_DONTWAIT : 0)) >= 0) return;
        if (errno == EINTR) continue;
        // With SO_SNDTIMEO set, a blocking send that times out also fails with EAGAIN or
        // EWOULDBLOCK.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            lagging_ = true;
            sayOnce("the system log at " + path_ + " is not taking lines; some of them are lost");
            return;
        }
        // The log daemon was restarted: its socket is a new one.
        if ((errno == ECONNREFUSED || errno == ENOTCONN || errno == ECONNRESET) && attempt == 0 && connectSocket()) {
            // Retries the same line on the new socket.
            continue;
        }
        // If the reconnect failed, socket_ is now -1, so every later line is dropped at the check
        // above.
        sayOnce("the system log at " + path_ + " failed (" + std::strerror(errno) + "); some of its lines are lost");
        return;
    }
}

// Lines are kept exactly as given, with no stamp; null is stored as an empty string.
void CapturingLogSink::writeLine(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line ? line : "");
}

// Returns a copy, so the caller can read it without holding the lock.
std::vector<std::string> CapturingLogSink::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// A substring match: empty text counts every line.
size_t CapturingLogSink::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) ++n;
    }
    return n;
}

// A `from` at or beyond the end gives -1.
long CapturingLogSink::find(const std::string& text, size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

void CapturingLogSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace orva::platform::foundation
