#pragma once
// The one delegate of the tests of orva-updater: it records every report, with
// the time it arrived when it is given a clock, and hands each report as it
// arrives to a hook. By default it implements every method; implementNone()
// and implementOnly() make it answer false to implements(), and any call that
// still reaches a method it does not implement is counted in unexpectedCalls().
// keepNothing() makes it keep no events, so that reporting allocates nothing.
#include "Common/Update/Updater.h"
#include "platform/clock/Clock.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

class RecordingDelegate final : public update::iUpdate {
public:
    struct Event {
        Method method;
        std::optional<std::string> text;   // searchEnded, uploadMessage, uploadFinished; device version
        std::optional<std::string> text2;  // connectedVersion: image version
        int result = -1;
        double value = 0;   // uploadProgress
        bool flag = false;  // showWaitIndicator
        uint64_t atUs = 0;  // with a clock: when it arrived
    };
    // A report as it arrives: its texts are the engine's, valid for the call.
    struct Report {
        Method method;
        const char* text = nullptr;
        int result = -1;
        double value = 0;
        bool flag = false;
        uint64_t atUs = 0;
        bool textIs(const char* expected) const;
    };

    RecordingDelegate() = default;
    explicit RecordingDelegate(platform::Clock* clock) : clock_(clock) {}

    void implementNone() { implementOnly({}); }
    void implementOnly(std::initializer_list<Method> methods);
    bool implements(Method method) const override;
    void keepNothing();
    // Called on the reporting thread for every implemented report, once it is kept.
    std::function<void(const Report&)> onReport;

    void searchEnded(const char* text, update::OrvaResult result) override;
    void connectedVersion(const char* deviceVersion, const char* upgradeVersion, update::OrvaResult result) override;
    void uploadMessage(const char* message) override;
    void uploadProgress(double percentage) override;
    void uploadFinished(const char* message, update::OrvaResult result) override;
    void showWaitIndicator(bool show) override;

    std::vector<Event> events() const;
    std::vector<Event> eventsOf(Method method) const;
    size_t count(Method method) const { return eventsOf(method).size(); }
    // The last event of the method; fails the test when there is none.
    Event last(Method method) const;
    // The texts of the uploadMessage reports ("(nil)" for nil), the values of the
    // uploadProgress reports, every uploadFinished report.
    std::vector<std::string> messages() const;
    std::vector<double> progress() const;
    std::vector<Event> finals() const { return eventsOf(Method::uploadFinished); }
    // Time of the first uploadMessage with this text (fails the test when none).
    uint64_t timeOfMessage(const std::string& text) const;
    int unexpectedCalls() const;
    void clear();

private:
    void record(const Report& report, const char* text2 = nullptr);

    platform::Clock* clock_ = nullptr;
    mutable std::mutex mutex_;
    unsigned implemented_ = ~0u;
    bool keep_ = true;
    std::vector<Event> events_;
    int unexpected_ = 0;
};

}  // namespace orva::test
