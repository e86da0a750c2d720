// The update itself: erasing the device, then writing the image block by block
// with read-back verification, the standard sequence with its image checksum and
// reset, the TL8 sequence with its finish, reset and reboot wait.
//
// Nothing in the block loops allocates: the block buffers, the descrambler, the
// checksum register and the message buffer are members of the Updater, log lines
// are formatted into fixed buffers and reports pass plain C strings.
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "Common/Update/UpdaterReboot.h"

#include "Common/Update/Log.h"
#include "Common/Update/Midi.h"
#include "Common/Update/Transport.h"
#include "Common/Update/stop/StopPoint.h"

#include <cstdio>

namespace orva::update {

namespace {

// The pause reportBlockRetry takes before each retry of a block.
constexpr int32_t kRetrySleepMs = 100;

// Standard image area 0 .. 0x1DFFF; every progress value divides by its last address.
constexpr float kStandardProgressDivisor = static_cast<float>(protocol::kStandardAddressLimit);

// Status texts passed to callDelegateUploadMessage while the update runs.
constexpr const char* kMsgErasing = "Erasing Firmware...";
constexpr const char* kMsgInProgress = "Firmware update in progress...";
constexpr const char* kMsgRetryFormat = "Firmware update in progress...\nUnexpected response. Retrying: %d";
constexpr const char* kMsgChecksum = "Calculating checksum...";
constexpr const char* kMsgWaitingForReset = "Waiting for reset...";
constexpr const char* kMsgFinishing = "Finishing...";

// Final texts for callDelegateUploadFinished, each always reported with the same result code.
constexpr const char* kDoneComplete = "Upload complete";
constexpr const char* kDoneVerifyFailed = "Write/ Verify Failed";
constexpr const char* kDoneChecksumFailed = "Checksum Failed...";
constexpr const char* kDoneEraseFailed = "Erase Failed...";
constexpr const char* kDoneFileFailed = "Upload failed - Cannot read update file";

}  // namespace

// ---- Block retries -------------------------------------------------------------------

// Before every try of a block but the first: tell the log and the user, then
// give the device a moment.
void Updater::reportBlockRetry(const char* fn, int attempt) {
    LogMessage("%s Timeout waiting for midi reply", fn);
    // The text goes into the member messageBuffer_, so the delegate sees a buffer that the next
    // retry overwrites. attempt is the caller's loop counter, so the first retry shows 1.
    std::snprintf(messageBuffer_, sizeof messageBuffer_, kMsgRetryFormat, attempt);
    LogMessage("%s %s", fn, messageBuffer_);
    callDelegateUploadMessage(messageBuffer_);
    SleepMs(kRetrySleepMs);
}

// ---- upgrade and erase ---------------------------------------------------------------

bool Updater::upgrade() {
    // Cleared first so that a run failing at any stage never reports the confirmation of an
    // earlier run. Only a checksum reply in upload or a CMDFINISH reply in uploadTL8 sets it
    // again.
    bFinishConfirmed_.store(false);
    // erase has already reported the failure and closed the file, so nothing more is done here.
    if (!erase()) return false;
    return usesTL8Protocol_.load() ? uploadTL8() : upload();
}

bool Updater::erase() {
    const char* fn = "-[Updater erase]";
    LogMessage("%s Erasing Firmware...", fn);
    callDelegateUploadMessage(kMsgErasing);

    const bool tl8 = usesTL8Protocol_.load();
    // Up to kTries attempts, with no pause between them. The first reply ends the loop with
    // success.
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (tl8) {
            const uint8_t payload[] = {protocol::CMDERASE};
            // TL8 erase is a one-byte payload, and its reply is awaited for CMDERASE specifically.
            SendCommandTL8(payload, sizeof payload);
            if (WaitMIDIReplyTL8(kReplyTimeoutMs, protocol::CMDERASE)) return true;
        } else {
            SendCommand(protocol::CMD_ERASE, 0, nullptr, 0);
            if (WaitMIDIReply(kReplyTimeoutMs)) return true;
        }
    }

    LogMessage("%s Timeout waiting for CMD_ERASE midi reply", fn);
    callDelegateUploadFinished(kDoneEraseFailed, ORVA_ERASE_FAIL);
    closeBinFile();
    return false;
}

// ---- Standard sequence ---------------------------------------------------------------

bool Updater::upload() {
    const char* fn = "-[Updater upload]";
    LogMessage("%s Firmware update in progress...", fn);
    // Reset on each run, so the image checksum and the keystream both start at the first block of
    // this file.
    crcRegister_ = 0;
    descrambler_.reset();

    // Without an open image there is nothing to read: the same ending as a read error.
    if (mFp == nullptr) {
        callDelegateUploadFinished(kDoneFileFailed, ORVA_FILE_FAIL);
        return false;
    }

    // A stream already at end writes no block and goes straight to the checksum, where the whole
    // image area is folded in as fill.
    if (!std::feof(mFp)) {
        // The in-progress text is shown again only after a retry message has replaced it, not on
        // every block.
        bool messageDue = true;
        for (;;) {
            if (messageDue) {
                callDelegateUploadMessage(kMsgInProgress);
                messageDue = false;
            }
            // The block stage fills 0 to 90 percent of the bar; the checksum stage continues the
            // same scale and the reset wait takes it to 100. Halfway through the image area,
            // progress is 45.
            const float progress = static_cast<float>(romAddressCount_.load()) * 90.0f / kStandardProgressDivisor;
            LogMessage("%s Firmware update in progress: %.2f%%", fn, static_cast<double>(progress));
            callDelegateUploadProgress(progress);

            // A short last block comes back padded with 0xFF. If the read reaches the end before
            // the size measured at open, it counts as a read error.
            const protocol::BlockRead read = protocol::ReadImageBlockOfSize(mFp, block_, sizeof block_, sizeAtOpen_);
            if (read.status == protocol::BlockStatus::ReadError) {
                closeBinFile();
                callDelegateUploadFinished(kDoneFileFailed, ORVA_FILE_FAIL);
                return false;
            }
            // Once per block, before any try: a re-sent block is the same bytes.
            descrambler_.DescrambleBlock(block_, sizeof block_);
            // The checksum covers the descrambled bytes, which are the bytes that are sent, fed
            // four bytes at a time.
            crcRegister_ = protocol::Crc16UpdateWords(crcRegister_, block_, sizeof block_);

            // Read once, so every try of this block writes and reads the same address.
            const auto address = static_cast<uint32_t>(romAddressCount_.load());
            bool verified = false;
            for (int attempt = 0; attempt < kTries && !verified; ++attempt) {
                if (attempt > 0) {
                    reportBlockRetry(fn, attempt);
                    messageDue = true;
                }
                SendSplitCommand(protocol::CMD_WRITE, address, block_, sizeof block_, true);
                // The write reply is only logged. Whether the block passes rests entirely on the
                // read-back compare.
                const bool written = WaitMIDIReply(kReplyTimeoutMs);
                LogMessage("%s CMD_WRITE bSuccess: %d", fn, written ? 1 : 0);

                SendSplitCommand(protocol::CMD_READ, address, nullptr, 0, true);
                verified = WaitMIDIReplyAndCompare(kReplyTimeoutMs, block_, sizeof block_);
                LogMessage("%s CMD_READ bSuccess: %d", fn, verified ? 1 : 0);
            }
            if (!verified) {
                closeBinFile();
                callDelegateUploadFinished(kDoneVerifyFailed, ORVA_WRITE_VERIFY_FAIL);
                return false;
            }

            // Both counters move together here. This sequence addresses and measures progress by
            // romAddressCount_.
            fileAddressCount_.fetch_add(static_cast<int32_t>(protocol::kStandardBlockSize));
            romAddressCount_.fetch_add(static_cast<int32_t>(protocol::kStandardBlockSize));
            // Stops once the address passes the image area, even if the file holds more bytes.
            if (romAddressCount_.load() > static_cast<int32_t>(protocol::kStandardAddressLimit)) break;
            if (read.atEnd || std::feof(mFp)) break;
        }
    }

    // The device checks its whole image area: the rest of it is folded in as fill.
    callDelegateUploadMessage(kMsgChecksum);
    SleepSchedule steps;
    // Counts fill steps from where the blocks ended up to the area limit. PlanStandardUpload folds
    // the same steps, so the two checksums agree for the same image.
    const uint32_t fillSteps = protocol::StandardChecksumFillSteps(static_cast<uint32_t>(romAddressCount_.load()));
    for (uint32_t step = 0; step < fillSteps; ++step) {
        crcRegister_ = protocol::Crc16FoldFill(crcRegister_, 1);
        romAddressCount_.fetch_add(static_cast<int32_t>(protocol::kChecksumFillStep));
        const float progress = static_cast<float>(romAddressCount_.load()) * 90.0f / kStandardProgressDivisor;
        callDelegateUploadProgress(progress);
        LogMessage("%s Calculating checksum: %d%%", fn, static_cast<int>(progress));
        steps.SleepMs(kChecksumStepSleepMs);
    }

    // Crc16Finish shifts in sixteen zero bits. The register is then sent as the command's numeric
    // argument.
    crcRegister_ = protocol::Crc16Finish(crcRegister_);
    SendCommand(protocol::CMD_CHECKSUM, crcRegister_, nullptr, 0);
    const bool accepted = WaitMIDIReply(kReplyTimeoutMs);
    // Printed whether or not the device accepted the checksum.
    WriteStandardOutputLine("Finished");
    if (!accepted) {
        callDelegateUploadFinished(kDoneChecksumFailed, ORVA_CHECKSUM_FAIL);
        closeBinFile();
        return false;
    }
    bFinishConfirmed_.store(true);

    // No reply is awaited for the reset. stop::DeviceBeingWritten is told right after sending.
    SendCommand(protocol::CMD_RESET, 0, nullptr, 0);
    stop::DeviceBeingWritten::resetSent();
    WriteStandardOutputLine("Reset sent");
    callDelegateUploadMessage(kMsgWaitingForReset);
    SleepSchedule resetSteps;
    for (int i = 1; i <= kResetWaitSteps; ++i) {
        const double progress = 90 + i / 300;  // integer division: whole steps 90 .. 100, as intended
        callDelegateUploadProgress(progress);
        LogMessage("%s Waiting for reset: %f%%", fn, progress);
        resetSteps.SleepMs(1);
    }

    // The file stays open through the reset wait, and success is reported only after it is closed.
    closeBinFile();
    callDelegateUploadFinished(kDoneComplete, ORVA_SUCCESS);
    return true;
}

// ---- TL8 sequence ------------------------------------------------------------------

bool Updater::uploadTL8() {
    const char* fn = "-[Updater uploadTL8]";
    LogMessage("%s \nFirmware update in progress...\n", fn);

    // The same missing-file ending as upload, but with no erase undone.
    if (mFp == nullptr) {
        callDelegateUploadFinished(kDoneFileFailed, ORVA_FILE_FAIL);
        return false;
    }

    // This becomes the return value. An image already at end still finishes, resets and waits for
    // the reboot, yet returns false.
    bool blockWritten = false;
    if (!std::feof(mFp)) {
        // An empty image still sends its one block of fill; its progress is then
        // taken over that block alone rather than over a length of zero.
        const int64_t size = fileSize_.load();
        const float divisor = static_cast<float>(size > 0 ? size : static_cast<int64_t>(protocol::kTl8BlockSize));
        // The block is read in after a two-byte command header in the same member buffer, so the
        // whole buffer goes out as the CMDWRITE payload without copying.
        uint8_t* const data = tl8WritePayload_ + 2;
        // The same for every block: the read length is fixed, and the address comes from the
        // CMDSETPTR sent before it.
        const uint8_t readPayload[] = {protocol::CMDREAD, static_cast<uint8_t>(protocol::kTl8BlockSize)};

        bool messageDue = true;
        for (;;) {
            if (messageDue) {
                callDelegateUploadMessage(kMsgInProgress);
                messageDue = false;
            }
            const float progress = static_cast<float>(romAddressCount_.load()) * 99.0f / divisor;
            callDelegateUploadProgress(progress);

            tl8WritePayload_[0] = protocol::CMDWRITE;
            tl8WritePayload_[1] = static_cast<uint8_t>(protocol::kTl8BlockSize);
            const protocol::BlockRead read =
                protocol::ReadImageBlockOfSize(mFp, data, protocol::kTl8BlockSize, sizeAtOpen_);
            if (read.status == protocol::BlockStatus::ReadError) {
                closeBinFile();
                callDelegateUploadFinished(kDoneFileFailed, ORVA_FILE_FAIL);
                return false;
            }

            // This sequence addresses the device by fileAddressCount_, sent high byte first. For
            // example, 0x00012340 becomes 00 01 23 40.
            const auto address = static_cast<uint32_t>(fileAddressCount_.load());
            tl8SetPtrPayload_[0] = protocol::CMDSETPTR;
            tl8SetPtrPayload_[1] = static_cast<uint8_t>(address >> 24);
            tl8SetPtrPayload_[2] = static_cast<uint8_t>(address >> 16);
            tl8SetPtrPayload_[3] = static_cast<uint8_t>(address >> 8);
            tl8SetPtrPayload_[4] = static_cast<uint8_t>(address);

            bool verified = false;
            // Each try sends set-pointer, write and read in that order. A missing reply at any
            // step skips the rest of that try.
            for (int attempt = 0; attempt < kTries && !verified; ++attempt) {
                if (attempt > 0) {
                    reportBlockRetry(fn, attempt);
                    messageDue = true;
                }
                SendCommandTL8(tl8SetPtrPayload_, sizeof tl8SetPtrPayload_);
                if (!WaitMIDIReplyTL8(kReplyTimeoutMs, protocol::CMDSETPTR)) {
                    LogMessage("%s CMDSETPTR: 0x0%8X FAIL", fn, address);
                } else {
                    SendCommandTL8(tl8WritePayload_, sizeof tl8WritePayload_);
                    if (!WaitMIDIReplyTL8(kReplyTimeoutMs, protocol::CMDWRITE)) {
                        LogMessage("%s CMDWRITE FAIL", fn);
                    } else {
                        SendCommandTL8(readPayload, sizeof readPayload);
                        verified =
                            WaitMIDIReplyAndCompareTL8(kReplyTimeoutMs, tl8WritePayload_, protocol::kTl8BlockSize);
                        if (!verified) LogMessage("%s CMDREAD FAIL", fn);
                    }
                }
                if (!verified) {
                    LogMessage("%s Firmware update in progress: %.2f%%", fn, static_cast<double>(progress));
                }
            }
            if (!verified) {
                closeBinFile();
                callDelegateUploadFinished(kDoneVerifyFailed, ORVA_WRITE_VERIFY_FAIL);
                return false;
            }

            fileAddressCount_.fetch_add(static_cast<int32_t>(protocol::kTl8BlockSize));
            romAddressCount_.fetch_add(static_cast<int32_t>(protocol::kTl8BlockSize));
            blockWritten = true;
            // The same stop rule as upload, against the TL8 area limit.
            if (romAddressCount_.load() > static_cast<int32_t>(protocol::kTl8AddressLimit)) break;
            if (read.atEnd || std::feof(mFp)) break;
        }
    }

    // Printed even when no block was written.
    WriteStandardOutputLine("Finished");
    // Some devices never acknowledge the finish: the update goes on all the
    // same, and the window says that the device did not confirm it.
    const uint8_t finishPayload[] = {protocol::CMDFINISH};
    bool finished = false;
    // Up to kTries sends, with no pause between them. A failure here does not stop the update.
    for (int attempt = 0; attempt < kTries && !finished; ++attempt) {
        SendCommandTL8(finishPayload, sizeof finishPayload);
        finished = WaitMIDIReplyTL8(kReplyTimeoutMs, protocol::CMDFINISH);
    }
    bFinishConfirmed_.store(finished);
    if (!finished)
        LogMessage("%s Timeout waiting for CMDFINISH midi reply: the device did not confirm the new firmware", fn);

    const uint8_t resetPayload[] = {protocol::CMDRESET};
    // Sent once, whether or not the finish was confirmed, and with no reply awaited.
    SendCommandTL8(resetPayload, sizeof resetPayload);
    stop::DeviceBeingWritten::resetSent();
    WriteStandardOutputLine("Reset sent");

    callDelegateUploadMessage(kMsgFinishing);
    SleepSchedule finishingSteps;
    for (int i = 1; i <= kFinishingSteps; ++i) {
        // Moves the bar from 99.001 upward in steps of 0.001, one per step.
        callDelegateUploadProgress(99.0 + i / 1000.0);
        finishingSteps.SleepMs(1);
    }

    LogMessage("%s Upload Complete", fn);
    closeBinFile();

    // WaitForReboot reports the final outcome itself. Its return value is not used, so this
    // method's result depends only on blockWritten.
    WaitForReboot(*this);
    return blockWritten;
}

}  // namespace orva::update
