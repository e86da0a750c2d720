// The block loops of both uploads never touch the heap. Every global operator
// new of this executable is counted while a thread-local switch is on; the switch
// is turned on by the delegate when the block loop reports its first message and
// off when the loop is over. The simulated world runs on the test thread, so the
// count covers everything a block costs: the engine, the MIDI module, the virtual
// MIDI services, the simulated clock and the emulated device.
#include "tests/support/AllocationCounter.h"
#include "tests/upload/UploadHarness.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/Platform.h"
#include "platform/foundation/LogSink.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

namespace counter = orva::test::allocations;

namespace orva::test {
namespace {

// What a quiet run counts. The delegate keeps nothing; it switches counting on
// at the block loop's first message and off at the message that follows the loop.
struct QuietRun {
    explicit QuietRun(const char* end) : loopEnd(end) {}
    const char* loopEnd;
    int retries = 0;
    int progressReports = 0;
    int result = -1;
};

class CountingLogSink final : public platform::foundation::LogSink {
public:
    void writeLine(const char*) override { lines.fetch_add(1); }
    std::atomic<size_t> lines{0};
};

void QuietOutput(void* context, const char*) { ++*static_cast<int*>(context); }

class UploadAllocation : public UploadTest {
protected:
    // Runs the upgrade with nothing in the test's own reporting that allocates.
    void runQuietly(QuietRun& run) {
        auto quiet = std::make_shared<RecordingDelegate>();
        quiet->keepNothing();
        quiet->onReport = [&run](const RecordingDelegate::Report& r) {
            if (r.method == Method::uploadProgress) ++run.progressReports;
            if (r.method == Method::uploadFinished) {
                counter::countOnThisThread(false);
                run.result = r.result;
            }
            if (r.method != Method::uploadMessage || r.text == nullptr) return;
            const std::string_view m(r.text);
            if (m == "Firmware update in progress...") counter::countOnThisThread(true);
            if (m.find("Retrying") != std::string_view::npos) ++run.retries;
            if (m == run.loopEnd) counter::countOnThisThread(false);
        };
        updater->setDelegate(quiet);
        platform::current().log = &sink_;
        const auto previous = update::SetStandardOutputWriter(&QuietOutput, &outputLines_);
        counter::reset();
        updater->upgrade();
        counter::countOnThisThread(false);
        update::SetStandardOutputWriter(previous.writer, previous.context);
        platform::current().log = &world->log;
    }
    CountingLogSink sink_;
    int outputLines_ = 0;
};

TEST_F(UploadAllocation, StandardBlockLoopAllocatesNothing) {
    const std::vector<uint8_t> image = MakeImage(20000);
    emu::EmulatedDevice& device = connectTo(emu::Protocol::Standard, image);
    emu::FaultPlan faults;  // the retry path too
    faults.corruptReadBack = {{protocol::CMD_READ, 3, 2}};
    faults.noReply = {{protocol::CMD_WRITE, 10, 3}};
    device.setFaults(faults);

    QuietRun quiet("Calculating checksum...");
    runQuietly(quiet);
    EXPECT_EQ(quiet.result, update::ORVA_SUCCESS);
    EXPECT_EQ(quiet.retries, 2);
    // One report a block sent, one a half-block step of the checksum phase from
    // the image's end to the end of the area, one a millisecond of the 3 s reset wait.
    const size_t blocks = StandardBlocks(image.size());
    const size_t checksumSteps = 2 * (kStandardAreaBlocks - blocks);
    const size_t resetSteps = 3000;
    EXPECT_EQ(quiet.progressReports, static_cast<int>(blocks + checksumSteps + resetSteps));
    EXPECT_GT(sink_.lines.load(), 0u);
    EXPECT_EQ(counter::count(), 0u);
    EXPECT_TRUE(device.checksumAccepted());
}

TEST_F(UploadAllocation, Tl8BlockLoopAllocatesNothing) {
    const std::vector<uint8_t> image = MakeImage(10000);
    emu::EmulatedDevice& device = connectTo(emu::Protocol::TL8, image);
    emu::FaultPlan faults;
    faults.wrongAckCode = {{protocol::CMDWRITE, 4, 1}};
    faults.corruptReadBack = {{protocol::CMDREAD, 7, 1}};
    device.setFaults(faults);

    QuietRun quiet("Finishing...");
    runQuietly(quiet);
    EXPECT_EQ(quiet.result, update::ORVA_SUCCESS);
    EXPECT_EQ(quiet.retries, 2);
    EXPECT_EQ(counter::count(), 0u);
    EXPECT_EQ(outputLines_, 2);
}

// The count is real: the switch catches an allocation made while it is on.
TEST(UploadAllocationCounter, CountsWhileOn) {
    counter::reset();
    counter::countOnThisThread(true);
    // Kept in a volatile pointer so the compiler cannot fold the allocations away.
    std::vector<int>* volatile p = new std::vector<int>(100);
    counter::countOnThisThread(false);
    delete p;
    EXPECT_EQ(counter::count(), 2u);
}

}  // namespace
}  // namespace orva::test
