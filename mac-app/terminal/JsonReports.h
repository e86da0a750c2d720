#pragma once
// orva-updater's events as progress for scripts (--progress=json): the
// engine's reports pass through JsonReports on their way to the controller,
// and the status texts are taken from the info label as the window shows them.
#include "Common/Update/Updater.h"
#include "Common/Update/progress/ProgressJson.h"
#include "mac-app/Outlets.h"
#include "platform/dispatch/TaskQueue.h"

#include <memory>
#include <optional>

namespace orva::app::terminal {

// Sits between the engine and the controller. Called on the worker thread;
// each report is written from a main-queue task queued before the report is
// passed on, so its line comes before the texts that the controller shows
// for it.
class JsonReports final : public update::iUpdate {
public:
    JsonReports(progress::ProgressJson& json, platform::TaskQueue& mainQueue, std::weak_ptr<update::iUpdate> next)
        : json_(json), mainQueue_(mainQueue), next_(std::move(next)) {}

    bool implements(Method method) const override;
    void searchEnded(const char* text, update::OrvaResult result) override;
    void connectedVersion(const char* deviceVersion, const char* upgradeVersion, update::OrvaResult result) override;
    void uploadMessage(const char* message) override;
    void uploadProgress(double percentage) override;
    void uploadFinished(const char* message, update::OrvaResult result) override;
    void showWaitIndicator(bool show) override;

    // The last result the engine reported (main thread).
    std::optional<int> lastResult() const { return lastResult_; }

private:
    progress::ProgressJson& json_;
    platform::TaskQueue& mainQueue_;
    std::weak_ptr<update::iUpdate> next_;
    std::optional<int> lastResult_;
};

// The info label with every text it is given also written as a status line.
class JsonStatusField final : public TextField {
public:
    JsonStatusField(progress::ProgressJson& json, TextField& inner) : json_(json), inner_(inner) {}
    void setStringValue(const std::string& text) override {
        inner_.setStringValue(text);
        json_.status(text);
    }
    std::string stringValue() const override { return inner_.stringValue(); }
    void setTextColor(TextColor color) override { inner_.setTextColor(color); }
    void setEnabled(bool yes) override { inner_.setEnabled(yes); }
    void setHidden(bool yes) override { inner_.setHidden(yes); }

private:
    progress::ProgressJson& json_;
    TextField& inner_;
};

}  // namespace orva::app::terminal
