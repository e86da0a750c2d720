#pragma once
// What the robustness tests share: whole runs of orva-updater's engine and of
// the programmer's ProgramFirmware against the emulated device on simulated
// time, each summed up as one outcome.
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "emulator/PatternImages.h"
#include "platform/clock/SimClock.h"
#include "platform/foundation/LogSink.h"
#include "tests/support/ProgrammerWorld.h"
#include "tests/support/SimWorld.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

// Deterministic image bytes.
using emu::PatternImage;

// One whole run of the engine as the window drives it: a new Updater, start,
// search, open the ports, connect, and upgrade when the connection succeeded.
struct UpdaterRunOutcome {
    bool searched = false;
    int searchResult = -1;  // searchEnded's result (-1: none)
    std::string foundName;
    bool connected = false;
    int connectResult = -1;         // connectedVersion's result (-1: none)
    std::vector<int> finalResults;  // every uploadFinished result, in order
    std::vector<std::string> finalTexts;
    uint64_t startUs = 0;
    uint64_t endUs = 0;
    bool imageClosed = true;  // the image stream was closed at the end

    bool succeeded() const { return connected && finalResults.size() == 1 && finalResults[0] == update::ORVA_SUCCESS; }
    // Any report that claims success.
    bool claimedSuccess() const;
    uint64_t durationMs() const { return (endUs - startUs) / 1000; }
    std::string describe() const;
};
// Hooks: before the connection (e.g. a service-mode image path) and after it,
// before the upgrade (e.g. to break the open image stream).
struct RunHooks {
    std::function<void(update::Updater&)> beforeConnect;
    std::function<void(update::Updater&)> beforeUpgrade;
};
UpdaterRunOutcome RunWholeUpdate(SimWorld& world, const RunHooks& hooks = {});

// The programmer's world of its tests, its device attached by the test.
using ProgrammerWorld = programmer::test::ProgrammerWorld;

// Open file descriptors and threads of this process, from /proc.
size_t OpenFileDescriptors();
size_t ThreadsOfProcess();
// Resident memory of this process now, in KiB.
size_t ResidentKiB();
// Whether resident memory says anything about leaks: not under the address
// sanitizer, whose quarantine keeps freed memory (its leak check covers them),
// nor under the thread sanitizer, whose shadow memory and allocator grow with
// every address the run touches.
constexpr bool kResidentMemoryMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// A system log that keeps nothing: long runs would otherwise pile up lines.
class QuietLog final : public platform::foundation::LogSink {
public:
    void writeLine(const char*) override {}
};

// The two standard-output lines of the upload go nowhere while it lives.
class QuietStandardOutput {
public:
    QuietStandardOutput();
    ~QuietStandardOutput();
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    update::StandardOutputTarget previous_;
};

}  // namespace orva::test
