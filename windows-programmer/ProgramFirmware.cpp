/*
 * Runs one update of an open device. It opens the image, puts the device in its bootloader, reads
 * and checks its version, and asks the user whether to go on. It then erases the device and, block
 * by block, descrambles, checksums, writes and reads back the image. Last it sends the folded
 * checksum and a reset. The descrambler's state carries on from block to block and from one call
 * to the next, until ResetDescrambler puts it back at its seed. g_Block and g_SendCopy are shared
 * by the loop and WriteAndVerify, and both ports must already be open.
 */
#include "windows-programmer/ProgramFirmware.h"

#include "Common/Update/protocol/Protocol.h"
#include "Common/Update/stop/StopPoint.h"
#include "windows-programmer/ImageFile.h"
#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgrammerState.h"

#include <cstdio>
#include <cstring>

namespace orva::programmer {

namespace ui = platform::win32ui;
using protocol::CMD_BOOTLOADER;
using protocol::CMD_CHECKSUM;
using protocol::CMD_ERASE;
using protocol::CMD_READ;
using protocol::CMD_RESET;
using protocol::CMD_VERSION;
using protocol::CMD_WRITE;

namespace {

constexpr int kAttempts = 5;
constexpr size_t kBlockSize = protocol::kStandardBlockSize;
// Progress is kept as 90 times the bytes written and shown divided by the last
// address of the image area, so the write phase runs the bar from 0 to 90.
constexpr int32_t kImageLastAddress = static_cast<int32_t>(protocol::kStandardAddressLimit);
// After n blocks the accumulator is 90·n·kBlockSize, which is 90 times the next address, so the
// bar shows 90·address/kImageLastAddress.
constexpr int32_t kAccumulatorPerBlock = 90 * static_cast<int32_t>(kBlockSize);
// The loop ends once the address passes kImageLastAddress, so image bytes beyond the image area
// are never written.
constexpr int32_t kAccumulatorEnd = 90 * kImageLastAddress;
constexpr uint32_t kRetryPauseMs = 100;
// The closing wait counts its steps in tens.
constexpr int kClosingWaitEnd = 10 * kClosingWaitSteps;

const char kInProgress[] = "Firmware update in progress...";

// Runs on from block to block for the whole life of the process.
protocol::Descrambler g_Descrambler;

uint8_t g_Block[kBlockSize];
// WriteAndVerify both sends and compares this copy, never g_Block.
uint8_t g_SendCopy[kBlockSize];

platform::winmm::WinMM& Midi() { return *Services().midi; }

void ConnectEnded(ConnectOutcome outcome, const char* version = nullptr) {
    // With no events sink installed the outcome is not reported.
    if (auto* events = Services().events) events->connectEnded(outcome, version);
}

ProgramResult Fail(std::FILE* image) {
    std::fclose(image);
    DestroyProgressDialog();
    return PROGRAM_FAILED;
}

// A silent device costs kAttempts times kReplyTimeoutMs, 5 × 2000 ms, about ten seconds, before
// this returns false.
bool SendAndAcknowledge(uint8_t command) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SendCommand(command, 0, nullptr, 0);
        if (WaitMIDIReply(kReplyTimeoutMs)) return true;
    }
    return false;
}

// Write the send copy at `address` and read it back, at most five times.
bool WriteAndVerify(uint32_t address) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SendCommand(CMD_WRITE, address, g_SendCopy, kBlockSize);
        WaitMIDIReply(kReplyTimeoutMs);  // the read-back decides, not the acknowledgement
        SendCommand(CMD_READ, address, nullptr, 0);
        if (WaitMIDIReplyAndCompare(kReplyTimeoutMs, g_SendCopy, kBlockSize)) return true;
        // The first retry follows at once; a pause comes only after the second and later failures.
        if (attempt > 0) {
            PumpMessages();
            Midi().sleep(kRetryPauseMs);
        }
    }
    return false;
}

}  // namespace

void ResetDescrambler() { g_Descrambler.reset(); }

ProgramResult ProgramFirmware() {
    int64_t imageSize = -1;
    std::FILE* image = OpenImageFile(g_State.szImagePath, &imageSize);
    if (image == nullptr) {
        ConnectEnded(ConnectOutcome::ImageUnreadable);
        return PROGRAM_FAILED;
    }

    CreateProgressDialog();
    SetProgress(5, "Initialising Bootloader...");
    if (!SendAndAcknowledge(CMD_BOOTLOADER)) {
        ConnectEnded(ConnectOutcome::NoBootloader);
        return Fail(image);
    }

    SetProgress(10, "Getting Version...");
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t build = 0;
    uint16_t productId = 0;
    bool haveVersion = false;
    // The loop stops at the first decoded version reply.
    for (int attempt = 0; attempt < kAttempts && !haveVersion; ++attempt) {
        SendCommand(CMD_VERSION, 0, nullptr, 0);
        haveVersion = WaitMIDIReplyVersion(kReplyTimeoutMs, &major, &minor, &build, &productId);
    }
    if (!haveVersion) {
        ConnectEnded(ConnectOutcome::NoVersion);
        return Fail(image);
    }
    if (productId != kQ5ProductId) {
        ConnectEnded(ConnectOutcome::OtherModel);
        return Fail(image);
    }
    char version[16];
    std::snprintf(version, sizeof version, "%u.%u.%u", unsigned{major}, unsigned{minor}, unsigned{build});
    ConnectEnded(ConnectOutcome::Connected, version);

    // The progress dialog is closed before the question box; after a refusal only the image is
    // left to close.
    DestroyProgressDialog();
    char question[kTextSize];
    std::snprintf(question, sizeof question,
                  "Connected Device Firmware Version V%u.%u.%u\r\n\r\nDo you wish to continue with update?",
                  unsigned{major}, unsigned{minor}, unsigned{build});
    if (Services().ui->messageBox(question, g_State.szTitle, ui::Buttons::YesNo, ui::Icon::Information) !=
        ui::Answer::Yes) {
        std::fclose(image);
        return PROGRAM_DECLINED;
    }

    // The guard lasts to the end of the function, across every early return below.
    const stop::DeviceBeingWritten writing;  // from here a stop leaves it in its bootloader
    CreateProgressDialog();
    SetProgress(10, "Erasing Firmware...");
    // A failed erase reports no connect outcome, since the connection was already reported.
    if (!SendAndAcknowledge(CMD_ERASE)) return Fail(image);

    uint32_t address = 0;
    int32_t accumulator = 0;
    uint32_t checksum = 0;
    for (;;) {
        SetProgress(accumulator / kImageLastAddress, kInProgress);
        const protocol::BlockRead read = protocol::ReadImageBlockOfSize(image, g_Block, kBlockSize, imageSize);
        // A stream that fails (rather than ends) would otherwise be written as
        // blocks of fill and reported as a successful update.
        if (read.status == protocol::BlockStatus::ReadError || std::ferror(image)) return Fail(image);
        // The descrambler always advances by a whole block, so block order matters and must match
        // the stored image.
        g_Descrambler.DescrambleBlock(g_Block, kBlockSize);
        // The checksum covers the descrambled bytes, which are the bytes the device is sent.
        checksum = protocol::Crc16UpdateWords(checksum, g_Block, kBlockSize);
        std::memcpy(g_SendCopy, g_Block, kBlockSize);
        if (!WriteAndVerify(address)) return Fail(image);
        accumulator += kAccumulatorPerBlock;
        address += kBlockSize;
        if (accumulator > kAccumulatorEnd) break;
        PumpMessages();
        Midi().sleep(0);
        // The area limit is checked first, so an over-long image stops at the limit, not at its
        // end.
        if (std::feof(image)) break;
    }

    // The part of the image area past the last written block is folded into the checksum as fill.
    // Each step moves the bar to address plus step × kChecksumFillStep and pauses
    // kFillPassSleepMs.
    const uint32_t fillSteps = protocol::StandardChecksumFillSteps(address);
    for (uint32_t step = 1; step <= fillSteps; ++step) {
        checksum = protocol::Crc16FoldFill(checksum, 1);
        const auto fillAddress = static_cast<int32_t>(address + step * protocol::kChecksumFillStep);
        SetProgress(90 * fillAddress / kImageLastAddress, kInProgress);
        Midi().sleep(kFillPassSleepMs);
    }
    checksum = protocol::Crc16Finish(checksum);

    SendCommand(CMD_CHECKSUM, checksum, nullptr, 0);
    const bool checksumAcknowledged = WaitMIDIReply(kReplyTimeoutMs);
    // The reset is sent even when the checksum went unacknowledged.
    SendCommand(CMD_RESET, 0, nullptr, 0);
    stop::DeviceBeingWritten::resetSent();  // from here a stop leaves it restarting
    std::fclose(image);

    if (checksumAcknowledged) {
        // i runs 10, 20 … 30000 in 3000 steps of about 1 ms, so 90 + i/3000 climbs from 90 to 100.
        for (int i = 10; i <= kClosingWaitEnd; i += 10) {
            SetProgress(90 + i / 3000, kInProgress);
            PumpMessages();
            Midi().sleep(1);
        }
    }
    DestroyProgressDialog();
    return checksumAcknowledged ? PROGRAM_SUCCEEDED : PROGRAM_FAILED;
}

}  // namespace orva::programmer
