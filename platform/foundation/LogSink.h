#pragma once
// The system log: whole lines, one at a time, kept in order.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orva::platform::foundation {

class LogSink {
public:
    virtual ~LogSink() = default;
    // One whole line, without its line end. Safe to call from any thread.
    virtual void writeLine(const char* line) = 0;
};

// Writes "Dec 12 16:02:34 orva-updater[1234]: line" to standard error (or another
// stream), each line with one write.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(std::string programName = "orva-updater", std::FILE* stream = stderr);
    void writeLine(const char* line) override;

private:
    std::string program_;
    std::FILE* stream_;
    std::mutex mutex_;
};

// The system's log: each line one datagram to the local syslog socket, in the
// shape the C library's syslog(3) sends ("<13>Dec 12 16:02:34
// orva-updater[1234]: line"), so that journald or a syslog daemon keeps it
// under the program's name. A socket that cannot be reached is said once on
// `errors`; its lines are then dropped, and the run goes on. A log that stops
// taking lines never holds the run up for more than a second.
class SystemLogSink final : public LogSink {
public:
    SystemLogSink(std::string programName, std::string socketPath, std::FILE* errors = stderr);
    ~SystemLogSink() override;
    SystemLogSink(const SystemLogSink&) = delete;
    SystemLogSink& operator=(const SystemLogSink&) = delete;
    void writeLine(const char* line) override;
    bool reachable() const { return socket_ >= 0; }

    // /dev/log, or ORVA_SYSLOG_SOCKET when it is set and not empty.
    static std::string socketPathFromEnvironment();

private:
    bool connectSocket();
    void sayOnce(const std::string& text);

    std::string program_;
    std::string path_;
    std::FILE* errors_;
    std::mutex mutex_;
    int socket_ = -1;
    bool lagging_ = false;  // a send timed out: later ones do not wait
    bool told_ = false;
};

// Keeps every line, for tests.
class CapturingLogSink final : public LogSink {
public:
    void writeLine(const char* line) override;
    std::vector<std::string> lines() const;
    // Lines that contain the text.
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) != 0; }
    // Index of the first line at or after `from` that contains the text, or -1.
    long find(const std::string& text, size_t from = 0) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace orva::platform::foundation
