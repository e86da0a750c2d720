// Interruption at every message. For a whole update the device stops after its
// Nth message, once by falling silent and once by going away, for every N the
// update sends. The run must end with a failure, never a success, within its
// time-outs; a new run against the same device (after the user has powered it
// off and on) must then bring the update to its end, with the device holding
// exactly what an undisturbed update leaves.
#include "tests/robustness/RobustnessSupport.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace orva::test {
namespace {

enum class Stop { Silent, Disappear };

emu::FaultPlan StopAfter(Stop stop, uint32_t n) {
    emu::FaultPlan plan;
    if (stop == Stop::Silent) {
        plan.silentAfterMessages = n;
    } else {
        plan.disappearAfterMessages = n;
    }
    return plan;
}

// The longest a run may take beyond an undisturbed one once the device stops
// answering: the costliest exchange tried five times in full. A TL8 block is
// three commands, each of whose SysEx sends may wait its 5000 ms give-up when
// the device has gone away, then its 3000 ms reply wait, with 100 ms before each
// retry; its finishing adds five such waits, the 30 s reboot wait and the
// second of finishing steps. The standard exchanges are shorter.
constexpr uint64_t kSendGiveUpMs = 5000;
constexpr uint64_t kReplyWaitMs = 3000;
constexpr uint64_t kTl8WorstTailMs = 5 * 3 * (kSendGiveUpMs + kReplyWaitMs) + 4 * 100;
constexpr uint64_t kTl8FinishTailMs = 5 * (kSendGiveUpMs + kReplyWaitMs) + kSendGiveUpMs + 1000 + 31000;
constexpr uint64_t kStandardWorstTailMs = 5 * (kSendGiveUpMs + kReplyWaitMs);

struct UpdaterCase {
    emu::Protocol protocol;
    size_t imageSize;
    Stop stop;
    const char* name;
};

void PrintTo(const UpdaterCase& c, std::ostream* os) { *os << c.name << ", " << c.imageSize << " bytes"; }

class UpdaterInterruption : public ::testing::TestWithParam<UpdaterCase> {};

TEST_P(UpdaterInterruption, EveryMessageStoppedFailsThenANewRunCompletes) {
    const UpdaterCase c = GetParam();
    QuietStandardOutput quiet;
    SimWorld world;
    QuietLog quietLog;
    platform::current().log = &quietLog;
    emu::EmulatedDevice& device = world.addDevice(c.protocol);
    world.writeSingleModelBundle(c.protocol, PatternImage(c.imageSize, 31));

    // An undisturbed update: what the device holds afterwards, how many
    // messages it takes and how long.
    const UpdaterRunOutcome healthy = RunWholeUpdate(world);
    ASSERT_TRUE(healthy.succeeded()) << healthy.describe();
    ASSERT_TRUE(device.checksumAccepted() || c.protocol == emu::Protocol::TL8);
    const std::vector<uint8_t> golden = device.flash();
    const uint32_t total = static_cast<uint32_t>(device.received().size());
    ASSERT_GT(total, 5u);
    const uint64_t tailMs =
        c.protocol == emu::Protocol::TL8 ? std::max(kTl8WorstTailMs, kTl8FinishTailMs) : kStandardWorstTailMs;

    uint64_t longestFailureMs = 0;
    {
        const Stop stop = c.stop;
        // The standard update never hears back from its reset: a device that
        // stops after everything but the reset has still been updated, and
        // saying so is right. Every earlier stop must fail. A TL8 device that
        // stops before its reset never reboots and fails the reboot wait.
        const uint32_t lastMustFail = c.protocol == emu::Protocol::Standard ? total - 2 : total - 1;
        for (uint32_t n = 1; n <= lastMustFail; ++n) {
            SCOPED_TRACE((stop == Stop::Silent ? "silent after message " : "gone after message ") + std::to_string(n) +
                         " of " + std::to_string(total));
            device.powerCycle();
            device.fillFlash(0x00);
            device.clearReceived();
            world.runFor(5000);
            device.setFaults(StopAfter(stop, n));

            const UpdaterRunOutcome broken = RunWholeUpdate(world);
            ASSERT_FALSE(broken.claimedSuccess()) << broken.describe();
            ASSERT_TRUE(broken.imageClosed) << broken.describe();
            ASSERT_LE(broken.finalResults.size(), 1u) << broken.describe();
            ASSERT_TRUE(broken.connectResult > 0 || broken.finalResults.size() == 1) << broken.describe();
            ASSERT_LE(broken.durationMs(), healthy.durationMs() + tailMs) << broken.describe();
            longestFailureMs = std::max(longestFailureMs, broken.durationMs());

            // The user powers the device off and on and runs the update again.
            device.powerCycle();
            world.runFor(5000);
            device.clearReceived();
            const UpdaterRunOutcome again = RunWholeUpdate(world);
            ASSERT_TRUE(again.succeeded()) << again.describe();
            ASSERT_TRUE(device.flash() == golden) << "flash differs after the new run";
            if (c.protocol == emu::Protocol::Standard) {
                ASSERT_TRUE(device.checksumAccepted());
            }
        }
    }
    RecordProperty("messages", static_cast<int>(total));
    RecordProperty("longest_failure_ms", static_cast<int>(longestFailureMs));
}

// Every message kind of both sequences is met in an update of a few blocks; the
// whole image area adds the block loop's end by the address limit and runs on
// its own (robustness_long_tests), outside the sanitizer builds.
#if ORVA_WHOLE_AREA
INSTANTIATE_TEST_SUITE_P(WholeArea, UpdaterInterruption,
                         ::testing::Values(UpdaterCase{emu::Protocol::Standard, protocol::kStandardImageSize,
                                                       Stop::Silent, "StandardSilent"},
                                           UpdaterCase{emu::Protocol::Standard, protocol::kStandardImageSize,
                                                       Stop::Disappear, "StandardGone"}),
                         [](const auto& p) { return std::string(p.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Updates, UpdaterInterruption,
                         ::testing::Values(
                             // The checksum fill runs after the blocks of a part-filled image.
                             UpdaterCase{emu::Protocol::Standard, 1300, Stop::Silent, "StandardSilent"},
                             UpdaterCase{emu::Protocol::Standard, 1300, Stop::Disappear, "StandardGone"},
                             UpdaterCase{emu::Protocol::TL8, 700, Stop::Silent, "Tl8Silent"},
                             UpdaterCase{emu::Protocol::TL8, 700, Stop::Disappear, "Tl8Gone"}),
                         [](const auto& p) { return std::string(p.param.name); });
#endif

}  // namespace
}  // namespace orva::test
