// Interruption at every message of the programmer's update: the Q5 stops after
// its Nth message, by falling silent or by going away. ProgramFirmware must
// end with PROGRAM_FAILED within its time-outs and leave no file open; a new
// run of the program after the Q5 was powered off and on completes the update.
#include "tests/robustness/RobustnessSupport.h"

#include "Common/Update/protocol/Protocol.h"
#include "windows-programmer/ProgramFirmware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace orva::test {
namespace {

using programmer::PROGRAM_FAILED;
using programmer::PROGRAM_SUCCEEDED;

// The costliest exchange when the device stops: a block written and read back
// five times with 2000 ms waits, a pumped 100 ms pause after each failed try
// but the first, and up to 200 polls for each send that is never reported done.
constexpr uint64_t kProgrammerWorstTailMs = 5 * (2 * 2000 + 2 * 200) + 4 * 100;

struct ProgrammerCase {
    size_t imageSize;
    bool disappear;
    const char* name;
};

void PrintTo(const ProgrammerCase& c, std::ostream* os) { *os << c.name << ", " << c.imageSize << " bytes"; }

class ProgrammerInterruption : public ::testing::TestWithParam<ProgrammerCase> {};

TEST_P(ProgrammerInterruption, EveryMessageStoppedFailsThenANewRunCompletes) {
    const ProgrammerCase c = GetParam();
    ProgrammerWorld rig;
    rig.attachDevice();
    rig.writeImage(PatternImage(c.imageSize, 77));

    const ProgrammerWorld::Outcome healthy = rig.runUpdate();
    ASSERT_EQ(healthy.result, PROGRAM_SUCCEEDED);
    ASSERT_TRUE(rig.device.checksumAccepted());
    const std::vector<uint8_t> golden = rig.device.flash();
    const uint32_t total = static_cast<uint32_t>(rig.device.received().size());
    const size_t fds = OpenFileDescriptors();

    // The last message is the reset, which is never answered: a Q5 that stops
    // after the checksum was acknowledged has been updated.
    for (uint32_t n = 1; n + 1 < total; ++n) {
        SCOPED_TRACE(std::string(c.disappear ? "gone" : "silent") + " after message " + std::to_string(n) + " of " +
                     std::to_string(total));
        rig.device.powerCycle();
        rig.device.fillFlash(0x00);
        rig.device.clearReceived();
        rig.clock.advanceTo(rig.clock.nowUs() + 5'000'000);
        emu::FaultPlan plan;
        (c.disappear ? plan.disappearAfterMessages : plan.silentAfterMessages) = n;
        rig.device.setFaults(plan);

        const ProgrammerWorld::Outcome broken = rig.runUpdate();
        ASSERT_EQ(broken.result, PROGRAM_FAILED);
        ASSERT_LE(broken.durationMs, healthy.durationMs + kProgrammerWorstTailMs);
        ASSERT_EQ(OpenFileDescriptors(), fds) << "the image stays open";

        rig.device.powerCycle();
        rig.clock.advanceTo(rig.clock.nowUs() + 5'000'000);
        rig.device.clearReceived();
        const ProgrammerWorld::Outcome again = rig.runUpdate();
        ASSERT_EQ(again.result, PROGRAM_SUCCEEDED);
        ASSERT_TRUE(rig.device.flash() == golden) << "flash differs after the new run";
        ASSERT_TRUE(rig.device.checksumAccepted());
    }
    RecordProperty("messages", static_cast<int>(total));
}

#if ORVA_WHOLE_AREA
INSTANTIATE_TEST_SUITE_P(WholeArea, ProgrammerInterruption,
                         ::testing::Values(ProgrammerCase{protocol::kStandardImageSize, false, "Silent"},
                                           ProgrammerCase{protocol::kStandardImageSize, true, "Gone"}),
                         [](const auto& p) { return std::string(p.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Updates, ProgrammerInterruption,
                         ::testing::Values(ProgrammerCase{1300, false, "Silent"}, ProgrammerCase{1300, true, "Gone"}),
                         [](const auto& p) { return std::string(p.param.name); });
#endif

}  // namespace
}  // namespace orva::test
