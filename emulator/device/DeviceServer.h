#pragma once
// orva-device's one thread: serves an emulated device on a raw pseudo-terminal
// laid out as the kernel lays out a USB-MIDI device. Bytes the host writes to
// the node go to the device at once; its replies leave at the times the device
// gives them (its timing model on the system clock); between replies it may
// send active sensing. A reset takes the card away for the device's reboot time
// and lays it out again on a new terminal under the next free card number, the
// USB identity unchanged, as a real re-enumeration does.
#include "emulator/EmulatedDevice.h"
#include "emulator/device/DeviceOptions.h"
#include "emulator/device/RawTerminal.h"
#include "emulator/device/SoundCardTree.h"
#include "platform/clock/SystemClock.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orva::emu {

class DeviceServer {
public:
    DeviceServer(const DeviceOptions& options, const Identity& identity);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Lays the device out and serves it until a signal arrives on `signalFd`
    // (a signalfd for the stop signals, which the caller blocks); then writes
    // the flash file and removes the entries. Returns the exit status.
    int run(int signalFd);

private:
    struct Reply {
        uint64_t atUs;
        uint32_t offset;    // into replyBytes_
        uint32_t length;
    };
    struct PresenceChange {
        uint64_t atUs;
        bool offline;
    };

    static void onReply(void* context, const uint8_t* bytes, size_t length, uint64_t atUs);
    static void onPresence(void* context, bool offline, uint64_t atUs);

    bool layOut();
    void takeDown();
    int nextFreeCard() const;
    void readFromHost();
    void applyPresenceDue(uint64_t nowUs);
    void writeRepliesDue(uint64_t nowUs);
    void sendActiveSensing(uint64_t nowUs);
    uint64_t nextDeadlineUs(uint64_t nowUs) const;
    void dropReplies();
    bool writeFlash() const;

    DeviceOptions options_;
    platform::SystemClock clock_;
    EmulatedDevice device_;
    RawTerminal terminal_;
    SoundCardTree tree_;
    bool laidOut_ = false;
    bool attached_ = false;

    // Replies waiting for their time, in order (the device never lets one
    // overtake another). Fixed storage: the device serves one command at a
    // time, so only a few replies wait at once.
    static constexpr size_t kMaxReplies = 64;
    static constexpr size_t kReplyBytes = 64 * 1024;
    std::array<Reply, kMaxReplies> replies_{};
    size_t firstReply_ = 0, replyCount_ = 0;
    std::vector<uint8_t> replyBytes_;
    size_t replyBytesEnd_ = 0;
    uint32_t written_ = 0;           // bytes of the first reply already written
    bool outputBlocked_ = false;     // the terminal took no more: wait until it can
    uint64_t repliesDropped_ = 0;

    static constexpr size_t kMaxPresence = 8;
    std::array<PresenceChange, kMaxPresence> presence_{};
    size_t presenceCount_ = 0;

    uint64_t nextSensingUs_ = 0;
    std::array<uint8_t, 4096> input_{};
};

} // namespace orva::emu
