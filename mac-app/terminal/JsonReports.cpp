/*
 * Passes each engine report on to the next delegate while it still exists. For search, connection,
 * progress and finish reports, it first queues a main-queue task that writes a JSON line or
 * records the result. Every text is copied into that task, since the task runs after the call
 * returns.
 */
#include "mac-app/terminal/JsonReports.h"

#include <string>

namespace orva::app::terminal {

namespace {
std::optional<std::string> Text(const char* text) {
    // A null text becomes nullopt, so it stays distinct from an empty string.
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}
}  // namespace

bool JsonReports::implements(Method method) const {
    const auto next = next_.lock();
    // Claims only what the next delegate implements, and nothing once that delegate is gone.
    return next && next->implements(method);
}

void JsonReports::searchEnded(const char* text, update::OrvaResult result) {
    mainQueue_.async([this, text = Text(text), result] {
        // lastResult_ is only written from main-queue tasks, so reading it on the main thread
        // needs no lock.
        lastResult_ = result;
        json_.search(result, text);
    });
    if (const auto next = next_.lock()) next->searchEnded(text, result);
}

void JsonReports::connectedVersion(const char* deviceVersion, const char* upgradeVersion, update::OrvaResult result) {
    mainQueue_.async([this, device = Text(deviceVersion), image = Text(upgradeVersion), result] {
        lastResult_ = result;
        json_.connect(result, device, image);
    });
    if (const auto next = next_.lock()) next->connectedVersion(deviceVersion, upgradeVersion, result);
}

void JsonReports::uploadMessage(const char* message) {
    // Upload messages and the wait indicator add no JSON line and are passed straight on.
    if (const auto next = next_.lock()) next->uploadMessage(message);
}

void JsonReports::uploadProgress(double percentage) {
    mainQueue_.async([this, percentage] { json_.progress(percentage); });
    if (const auto next = next_.lock()) next->uploadProgress(percentage);
}

void JsonReports::uploadFinished(const char* message, update::OrvaResult result) {
    // Records the result only; the finish message is not written.
    mainQueue_.async([this, result] { lastResult_ = result; });
    if (const auto next = next_.lock()) next->uploadFinished(message, result);
}

void JsonReports::showWaitIndicator(bool show) {
    if (const auto next = next_.lock()) next->showWaitIndicator(show);
}

}  // namespace orva::app::terminal
