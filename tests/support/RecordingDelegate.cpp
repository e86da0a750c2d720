/*
 * Records each report under one mutex. Every override packs its arguments into a Report and passes
 * it to record. record stamps the clock time, counts calls to unimplemented methods and copies
 * kept reports into Events with owned strings, then runs onReport outside the lock. The query
 * helpers all work on a copy taken by events().
 */
#include "tests/support/RecordingDelegate.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orva::test {

namespace {
// Each Method is one bit of implemented_, so its enumerators must stay below the bit width of
// unsigned.
unsigned bit(update::iUpdate::Method m) { return 1u << static_cast<unsigned>(m); }
// Copies the engine's text, which is valid only for the call; nil becomes nullopt.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
}  // namespace

// False when either text is null, even if both are.
bool RecordingDelegate::Report::textIs(const char* expected) const {
    return text != nullptr && expected != nullptr && std::strcmp(text, expected) == 0;
}

void RecordingDelegate::implementOnly(std::initializer_list<Method> methods) {
    std::lock_guard<std::mutex> lock(mutex_);
    implemented_ = 0;
    for (Method m : methods) implemented_ |= bit(m);
}

bool RecordingDelegate::implements(Method method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (implemented_ & bit(method)) != 0;
}

void RecordingDelegate::keepNothing() {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_ = false;
}

void RecordingDelegate::record(const Report& report, const char* text2) {
    Report r = report;
    // The time is taken before the lock, so a report waiting on the mutex keeps the time it
    // arrived.
    if (clock_ != nullptr) r.atUs = clock_->nowUs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unimplemented method is counted, and it is neither kept nor passed to onReport.
        if ((implemented_ & bit(r.method)) == 0) {
            ++unexpected_;
            return;
        }
        if (keep_) events_.push_back({r.method, opt(r.text), opt(text2), r.result, r.value, r.flag, r.atUs});
    }
    // The hook runs outside the lock, so it may call events() or other queries without deadlocking
    // on the mutex.
    if (onReport) onReport(r);
}

void RecordingDelegate::searchEnded(const char* text, update::OrvaResult result) {
    record({Method::searchEnded, text, result});
}

void RecordingDelegate::connectedVersion(const char* deviceVersion, const char* upgradeVersion,
                                         update::OrvaResult result) {
    record({Method::connectedVersion, deviceVersion, result}, upgradeVersion);
}

void RecordingDelegate::uploadMessage(const char* message) { record({Method::uploadMessage, message}); }

// Progress goes in value, with no text and result -1.
void RecordingDelegate::uploadProgress(double percentage) { record({Method::uploadProgress, nullptr, -1, percentage}); }

void RecordingDelegate::uploadFinished(const char* message, update::OrvaResult result) {
    record({Method::uploadFinished, message, result});
}

void RecordingDelegate::showWaitIndicator(bool show) { record({Method::showWaitIndicator, nullptr, -1, 0, show}); }

std::vector<RecordingDelegate::Event> RecordingDelegate::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<RecordingDelegate::Event> RecordingDelegate::eventsOf(Method method) const {
    std::vector<Event> out;
    for (const Event& e : events()) {
        if (e.method == method) out.push_back(e);
    }
    return out;
}

RecordingDelegate::Event RecordingDelegate::last(Method method) const {
    const auto all = eventsOf(method);
    if (all.empty()) {
        ADD_FAILURE() << "no report of method " << static_cast<int>(method);
        // With no event the test fails, and a blank event with result -1 is returned so the caller
        // can go on.
        return Event{method, std::nullopt, std::nullopt, -1, 0, false, 0};
    }
    return all.back();
}

std::vector<std::string> RecordingDelegate::messages() const {
    std::vector<std::string> out;
    for (const Event& e : eventsOf(Method::uploadMessage)) out.push_back(e.text.value_or("(nil)"));
    return out;
}

std::vector<double> RecordingDelegate::progress() const {
    std::vector<double> out;
    for (const Event& e : eventsOf(Method::uploadProgress)) out.push_back(e.value);
    return out;
}

uint64_t RecordingDelegate::timeOfMessage(const std::string& text) const {
    for (const Event& e : eventsOf(Method::uploadMessage)) {
        // Compares with an owned text, so a nil message never matches.
        if (e.text == text) return e.atUs;
    }
    ADD_FAILURE() << "no message \"" << text << "\"";
    return 0;
}

int RecordingDelegate::unexpectedCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unexpected_;
}

void RecordingDelegate::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears events and the count, but keeps the implemented methods and the keepNothing setting.
    events_.clear();
    unexpected_ = 0;
}

}  // namespace orva::test
