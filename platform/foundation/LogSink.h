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

} // namespace orva::platform::foundation
