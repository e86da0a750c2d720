#pragma once
// orva-device's one thread: serves an emulated device through its link (a raw
// pseudo-terminal laid out as the kernel lays out a USB-MIDI device, or a USB
// gadget). Bytes the host sends go to the device at once; its replies leave at
// the times the device gives them (its timing model on the system clock);
// between replies it may send active sensing. A reset unplugs the device for
// its reboot time and plugs it in again, the USB identity unchanged, as a real
// re-enumeration does (a terminal comes back under the next free card number).
#include "emulator/EmulatedDevice.h"
#include "emulator/orva-device/DeviceLink.h"
#include "emulator/orva-device/DeviceOptions.h"
#include "platform/clock/SystemClock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orva::emu {

class DeviceServer {
public:
    DeviceServer(const DeviceOptions& options, const Identity& identity);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Plugs the device in and serves it until a stop signal arrives on
    // `signalFd` (a signalfd, its signals blocked by the caller); then writes
    // the flash file and removes the link's entries. SIGUSR1 on it unplugs the
    // device until SIGUSR2 plugs it in again, power-cycled (a device's power
    // comes from its cable). Returns the exit status.
    int run(int signalFd);

private:
    struct Reply {
        uint64_t atUs;
        uint32_t offset;  // into replyBytes_
        uint32_t length;
    };
    struct PresenceChange {
        uint64_t atUs;
        bool offline;
    };

    static void onReply(void* context, const uint8_t* bytes, size_t length, uint64_t atUs);
    static void onPresence(void* context, bool offline, uint64_t atUs);

    bool plugIn();
    void unplug();
    // A signal other than a stop signal; false when it stops the device.
    bool onSignal(uint32_t signal);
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
    std::unique_ptr<DeviceLink> link_;
    bool pluggedIn_ = false;
    bool unpluggedByHand_ = false;  // SIGUSR1: stays unplugged until SIGUSR2
    bool attached_ = false;
    uint64_t bytesFromHost_ = 0;

    // Replies waiting for their time, in order (the device never lets one
    // overtake another). Fixed storage: the device serves one command at a
    // time, so only a few replies wait at once.
    static constexpr size_t kMaxReplies = 64;
    static constexpr size_t kReplyBytes = 64 * 1024;
    std::array<Reply, kMaxReplies> replies_{};
    size_t firstReply_ = 0, replyCount_ = 0;
    std::vector<uint8_t> replyBytes_;
    size_t replyBytesEnd_ = 0;
    uint32_t written_ = 0;        // bytes of the first reply already written
    bool outputBlocked_ = false;  // the terminal took no more: wait until it can
    uint64_t repliesDropped_ = 0;

    static constexpr size_t kMaxPresence = 8;
    std::array<PresenceChange, kMaxPresence> presence_{};
    size_t presenceCount_ = 0;

    uint64_t nextSensingUs_ = 0;
    std::array<uint8_t, 4096> input_{};
};

}  // namespace orva::emu
