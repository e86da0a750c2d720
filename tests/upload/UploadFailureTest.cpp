// Every way a whole update can fail, for both protocols, end to end against the
// emulated device: one table, one body.
#include "tests/upload/UploadHarness.h"

#include "Common/Update/protocol/Protocol.h"

namespace orva::test {
namespace {

using update::OrvaResult;

// One row of the table: the faults given to the device, the image size, what upgrade returns and
// the final result and text it must report, plus the traces the run must leave.
struct FailureCase {
    const char* name;
    emu::Protocol protocol;
    emu::FaultPlan faults;
    size_t imageSize;
    bool breakImage;  // the image becomes unreadable after the first block
    // This can be true with a failing result: Tl8NeverBackOnline returns true but reports
    // ORVA_WAIT_FOR_DEVICE_FAIL.
    bool returns;
    OrvaResult result;
    const char* text;
    std::vector<std::string> retryMessages;  // reported in order
    bool resetSent;
    std::vector<std::string> logLines;  // each present
    // 5 on TL8 means every finish went unanswered. This value also decides below whether the
    // finish counts as confirmed and whether the warning is logged.
    size_t closingSent;                 // the closing command: CMD_CHECKSUM, or CMDFINISH on TL8
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The commands of a protocol that the checks follow.
struct ProtocolCodes {
    uint8_t erase;
    uint8_t closing;
    uint8_t reset;
};
// Maps each protocol to its erase, closing and reset codes, so that one body checks both
// protocols.
ProtocolCodes CodesOf(emu::Protocol protocol) {
    if (protocol == emu::Protocol::TL8) return {protocol::CMDERASE, protocol::CMDFINISH, protocol::CMDRESET};
    return {protocol::CMD_ERASE, protocol::CMD_CHECKSUM, protocol::CMD_RESET};
}

class UploadFailure : public UploadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailure, EndsWithItsResult) {
    const FailureCase c = GetParam();
    const bool tl8 = c.protocol == emu::Protocol::TL8;
    const ProtocolCodes codes = CodesOf(c.protocol);
    const std::vector<uint8_t> image = MakeImage(c.imageSize);
    emu::EmulatedDevice& device = connectTo(c.protocol, image);
    device.setFaults(c.faults);
    // The hook captures this counter by reference, and the hook is only called while upgrade runs,
    // inside this scope.
    size_t reports = 0;  // counted by the hook for as long as the upgrade runs
    if (c.breakImage) {
        // Only set for rows that break the image. Every other row keeps the delegate's default
        // reporting.
        delegate->onReport = [&](const RecordingDelegate::Report& e) {
            // The second block's progress: the first block has been read and verified.
            if (e.method == Method::uploadProgress && ++reports == 2) {
                EXPECT_TRUE(BreakImageStream(imagePath));
            }
        };
    }

    EXPECT_EQ(upgrade(), c.returns);
    const auto done = finalReport();
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.text, c.text);

    // Retry messages are compared in full and in order. A limit reached after four retries must
    // show all four, for example Retries(4).
    std::vector<std::string> retries;
    for (const std::string& m : delegate->messages()) {
        if (m.find("Retrying") != std::string::npos) retries.push_back(m);
    }
    EXPECT_EQ(retries, c.retryMessages);
    const auto commands = ReceivedCommands(device);
    EXPECT_EQ(CountCode(commands, codes.reset), c.resetSent ? 1u : 0u);
    // Checksum rows send it once or not at all. Finish rows count each try: 3 after two wrong
    // codes, 5 when none is answered.
    EXPECT_EQ(CountCode(commands, codes.closing), c.closingSent);
    // Confirmed by an acknowledged closing command; five unanswered finishes are
    // not, whatever the result.
    EXPECT_EQ(updater->bFinishConfirmed(), c.resetSent && c.closingSent < 5);
    EXPECT_EQ(logCount("the device did not confirm the new firmware"), c.resetSent && c.closingSent == 5 ? 1u : 0u);
    // "Finished" and "Reset sent" appear when the reset goes out. A refused checksum prints only
    // "Finished", and every other failure prints nothing.
    EXPECT_EQ(stdoutLines.size(), c.resetSent ? 2u : (c.result == update::ORVA_CHECKSUM_FAIL ? 1u : 0u));
    for (const std::string& line : c.logLines) EXPECT_GE(logCount(line), 1u) << line;
    // The wait indicator belongs to the TL8 reboot wait alone.
    EXPECT_EQ(delegate->eventsOf(Method::showWaitIndicator).size(), tl8 && c.resetSent ? 2u : 0u);
    // Only successful rows check the flash; the standard protocol also requires the device to have
    // accepted the checksum.
    if (c.result == update::ORVA_SUCCESS) {
        EXPECT_TRUE(device.flash() == (tl8 ? ExpectedTl8Flash(image) : ExpectedStandardFlash(image)))
            << "flash differs from the image";
        if (!tl8) {
            EXPECT_TRUE(device.checksumAccepted());
        }
    }
    // Erase tries follow back to back: each goes out as the wait of the one before ends.
    for (size_t i = 1; i < commands.size() && commands[i].code == codes.erase; ++i) {
        EXPECT_LT(device.received()[i].atUs - device.received()[i - 1].atUs, 3'000'000u + 20'000u);
    }
}

// In the rows, {code, n, count} reads as: the fault hits that command from its n-th sending for
// count sendings. Five failures of an exchange fail the upload, while four end in success after
// four retries, as the two ReadBackDiffers pairs show.
constexpr emu::Protocol kStandard = emu::Protocol::Standard;
constexpr emu::Protocol kTl8 = emu::Protocol::TL8;

// A row a case.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, UploadFailure,
    ::testing::Values(
        // ---- Standard
        FailureCase{"StandardEraseSilent", kStandard, NoReply({{protocol::CMD_ERASE, 1, 5}}), 300, false, false,
                    update::ORVA_ERASE_FAIL, "Erase Failed...", {}, false,
                    {"-[Updater erase] Timeout waiting for CMD_ERASE midi reply"}, 0},
        FailureCase{"StandardEraseAnsweredAtTheFifthTry", kStandard, NoReply({{protocol::CMD_ERASE, 1, 4}}), 300,
                    false, true, update::ORVA_SUCCESS, "Upload complete", {}, true, {}, 1},
        FailureCase{"StandardReadBackDiffersFiveTimes", kStandard, Corrupt({{protocol::CMD_READ, 2, 5}}, 77), 300,
                    false, false, update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false,
                    {"-[Updater upload] Timeout waiting for midi reply",
                     "-[Updater upload] Firmware update in progress...\nUnexpected response. Retrying: 4",
                     "-[Updater upload] CMD_READ bSuccess: 0"},
                    0},
        // A block retried four times is still the same descrambled bytes.
        FailureCase{"StandardReadBackDiffersFourTimes", kStandard, Corrupt({{protocol::CMD_READ, 2, 4}}, 77), 1000,
                    false, true, update::ORVA_SUCCESS, "Upload complete", Retries(4), true, {}, 1},
        FailureCase{"StandardReadBackMissingFiveTimes", kStandard, NoReply({{protocol::CMD_READ, 1, 5}}), 300, false,
                    false, update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false, {}, 0},
        FailureCase{"StandardWriteNeverAcknowledged", kStandard, NoReply({{protocol::CMD_WRITE, 1, 1000}}), 1000,
                    false, true, update::ORVA_SUCCESS, "Upload complete", {}, true,
                    {"-[Updater upload] CMD_WRITE bSuccess: 0"}, 1},
        FailureCase{"StandardChecksumRefused", kStandard, RefuseChecksum(), 300, false, false,
                    update::ORVA_CHECKSUM_FAIL, "Checksum Failed...", {}, false, {}, 1},
        FailureCase{"StandardImageUnreadable", kStandard, {}, 20000, true, false, update::ORVA_FILE_FAIL,
                    "Upload failed - Cannot read update file", {}, false, {}, 0},
        // ---- TL8
        FailureCase{"Tl8EraseSilent", kTl8, NoReply({{protocol::CMDERASE, 1, 5}}), 130, false, false,
                    update::ORVA_ERASE_FAIL, "Erase Failed...", {}, false,
                    {"-[Updater erase] Timeout waiting for CMD_ERASE midi reply"}, 0},
        FailureCase{"Tl8EraseWrongCodeFiveTimes", kTl8, WrongAck({{protocol::CMDERASE, 1, 5}}), 130, false, false,
                    update::ORVA_ERASE_FAIL, "Erase Failed...", {}, false, {}, 0},
        FailureCase{"Tl8SetPointerSilentFiveTimes", kTl8, NoReply({{protocol::CMDSETPTR, 2, 5}}), 130, false,
                    false, update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false,
                    {"-[Updater uploadTL8] CMDSETPTR: 0x0      40 FAIL",
                     "-[Updater uploadTL8] Timeout waiting for midi reply"},
                    0},
        FailureCase{"Tl8WriteWrongCodeOnce", kTl8, WrongAck({{protocol::CMDWRITE, 1, 1}}), 130, false, true,
                    update::ORVA_SUCCESS, "Upload complete", Retries(1), true,
                    {"-[Updater uploadTL8] CMDWRITE FAIL",
                     "-[Updater uploadTL8] Firmware update in progress: 0.00%"},
                    1},
        FailureCase{"Tl8WriteWrongCodeFiveTimes", kTl8, WrongAck({{protocol::CMDWRITE, 1, 5}}), 130, false, false,
                    update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false,
                    {"-[Updater uploadTL8] CMDWRITE FAIL"}, 0},
        FailureCase{"Tl8WriteSilentFiveTimes", kTl8, NoReply({{protocol::CMDWRITE, 1, 5}}), 130, false, false,
                    update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false,
                    {"-[Updater uploadTL8] CMDWRITE FAIL"}, 0},
        FailureCase{"Tl8ReadBackSilentFiveTimes", kTl8, NoReply({{protocol::CMDREAD, 1, 5}}), 130, false, false,
                    update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false,
                    {"-[Updater uploadTL8] CMDREAD FAIL"}, 0},
        FailureCase{"Tl8ReadBackDiffersFiveTimes", kTl8, Corrupt({{protocol::CMDREAD, 3, 5}}, 63), 130, false, false,
                    update::ORVA_WRITE_VERIFY_FAIL, "Write/ Verify Failed", Retries(4), false,
                    {"-[Updater uploadTL8] CMDREAD FAIL",
                     "-[Updater uploadTL8] Firmware update in progress: 97.48%"},
                    0},
        FailureCase{"Tl8ReadBackDiffersFourTimes", kTl8, Corrupt({{protocol::CMDREAD, 1, 4}}, 63), 130, false, true,
                    update::ORVA_SUCCESS, "Upload complete", Retries(4), true, {}, 1},
        FailureCase{"Tl8FinishNeverAcknowledged", kTl8, NoReply({{protocol::CMDFINISH, 1, 5}}), 130, false, true,
                    update::ORVA_SUCCESS, "Upload complete", {}, true,
                    {"-[Updater uploadTL8] Timeout waiting for CMDFINISH midi reply: the device did not confirm "
                     "the new firmware"},
                    5},
        FailureCase{"Tl8FinishAcknowledgedWithTheWrongCode", kTl8, WrongAck({{protocol::CMDFINISH, 1, 2}}), 130,
                    false, true, update::ORVA_SUCCESS, "Upload complete", {}, true, {}, 3},
        FailureCase{"Tl8ImageUnreadable", kTl8, {}, 10000, true, false, update::ORVA_FILE_FAIL,
                    "Upload failed - Cannot read update file", {}, false, {}, 0},
        FailureCase{"Tl8NeverBackOnline", kTl8, NeverBack(), 130, false, true, update::ORVA_WAIT_FOR_DEVICE_FAIL,
                    "Timed out waiting for reboot", {}, true, {}, 1}),
    [](const auto& p) { return std::string(p.param.name); });
// clang-format on

}  // namespace
}  // namespace orva::test
