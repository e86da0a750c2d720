#include "platform/foundation/LogSink.h"

#include <ctime>
#include <unistd.h>

namespace orva::platform::foundation {

StderrLogSink::StderrLogSink(std::string programName, std::FILE* stream)
    : program_(std::move(programName)), stream_(stream) {}

void StderrLogSink::writeLine(const char* line) {
    if (stream_ == nullptr) return;
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string out;
    out.reserve(64 + (line ? std::char_traits<char>::length(line) : 0));
    out += stamp;
    out += ' ';
    out += program_;
    out += '[';
    out += std::to_string(static_cast<long>(getpid()));
    out += "]: ";
    out += line ? line : "";
    out += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(out.data(), 1, out.size(), stream_);
    std::fflush(stream_);
}

void CapturingLogSink::writeLine(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line ? line : "");
}

std::vector<std::string> CapturingLogSink::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t CapturingLogSink::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) ++n;
    }
    return n;
}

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

} // namespace orva::platform::foundation
