/*
 * Writes progress events as one JSON object per line on out_. Each public method takes mutex_,
 * builds a Line holding "event" and its own fields, and passes it to write. write puts "ms" from
 * nowMs_ first, merges the Line's fields after it in insertion order, escapes the text to ASCII
 * and flushes. status and progress remember the last value they wrote so that a repeat is dropped;
 * search, connect and result always write.
 */
#include "Common/Update/progress/ProgressJson.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace orva::progress {

class ProgressJson::Line {
public:
    // ordered_json keeps insertion order, so "event" always comes first among the Line's own
    // fields.
    explicit Line(const char* event) { object_["event"] = event; }
    template <typename T>
    Line& with(const char* key, const T& value) {
        object_[key] = value;
        return *this;
    }
    // This overload is picked over the template for optional strings, so an absent value is still
    // written under its key, as JSON null, rather than left out.
    Line& with(const char* key, const std::optional<std::string>& value) {
        if (value) {
            object_[key] = *value;
        } else {
            object_[key] = nullptr;
        }
        return *this;
    }
    const nlohmann::ordered_json& object() const { return object_; }

private:
    nlohmann::ordered_json object_;
};

ProgressJson::ProgressJson(std::FILE* out, std::function<uint64_t()> nowMs) : out_(out), nowMs_(std::move(nowMs)) {}

void ProgressJson::write(const Line& line) {
    nlohmann::ordered_json object;
    // nowMs_ is read under the caller's lock, so with a monotonic clock the "ms" values never
    // decrease from one line to the next.
    object["ms"] = nowMs_();
    object.update(line.object());
    // Texts come from files and devices: bytes that are not UTF-8 become
    // U+FFFD instead of ending the run, and every character that is not
    // printable ASCII (DEL and C1 controls included) is escaped, so that a log
    // shown in a terminal cannot drive it.
    const std::string text = object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", text.c_str());
    // Flushing each line lets a script reading a pipe see every event as soon as it happens.
    std::fflush(out_);
}

void ProgressJson::search(update::OrvaResult result, const std::optional<std::string>& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    write(Line("search").with("result", result).with("text", text));
}

void ProgressJson::connect(update::OrvaResult result, const std::optional<std::string>& deviceVersion,
                           const std::optional<std::string>& imageVersion) {
    std::lock_guard<std::mutex> lock(mutex_);
    write(Line("connect")
              .with("result", result)
              .with("device_version", deviceVersion)
              .with("image_version", imageVersion));
}

void ProgressJson::status(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // lastStatus_ starts empty, so the first status is always written, even an empty text.
    if (lastStatus_ == text) return;
    lastStatus_ = text;
    write(Line("status").with("text", text));
}

void ProgressJson::progress(double percent) {
    // NaN and infinities are dropped before locking, so they never reach lround and never change
    // lastTenths_.
    if (!std::isfinite(percent)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, 45.04 rounds to 450 and is written as 45.0; a later 44.96 also rounds to 450
    // and is dropped; 45.06 rounds to 451 and is written as 45.1.
    const long tenths = std::lround(percent * 10.0);
    if (lastTenths_ == tenths) return;
    lastTenths_ = tenths;
    write(Line("progress").with("percent", static_cast<double>(tenths) / 10.0));
}

void ProgressJson::result(int exitStatus, const std::string& text, const std::optional<int>& engineResult,
                          const std::optional<bool>& confirmed) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line line("result");
    line.with("code", exitStatus).with("text", text);
    // Unlike the optional texts of search and connect, these two keys are left out entirely when
    // absent, not written as null.
    if (engineResult) line.with("result", *engineResult);
    if (confirmed) line.with("confirmed", *confirmed);
    write(line);
}

}  // namespace orva::progress
