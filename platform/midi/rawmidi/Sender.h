#pragma once
// The sender thread of the raw MIDI backend: one queue for packets and SysEx
// requests alike, so bytes leave in the order they were handed over. Each
// request is one blocking write of all its bytes, then the drain ioctl (a node
// that does not know it, such as a pseudo-terminal, answers ENOTTY, which is
// accepted), then, for a SysEx request, its completion procedure and then its
// completion flag.
//
// The kernel says a device is gone with ENODEV (a pseudo-terminal with EIO on
// a write); EIO from the kernel's node is a time-out of a device still there
// (a blocking write after 30 s, the drain after 10 s, which then discards what
// was buffered): that request failed, the node stays. A failed request is
// completed with its result set to kErrNotPermitted.
//
// When a node is gone (a write fails, or the backend says so) every request
// for it still queued completes at once, each exactly once, with nothing
// written; only the descriptor that failed is closed, never one the node was
// opened with again meanwhile. The queue is a fixed ring: handing over blocks
// while it is full and never allocates.
#include "platform/midi/MidiServices.h"
#include "platform/midi/rawmidi/Opener.h"
#include "platform/midi/sync/Mutex.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace orva::platform::midi::rawmidi {

class Sender {
public:
    // One output node as the sender sees it. The backend owns it; it outlives
    // the Sender.
    struct Output {
        Mutex mutex;
        int fd ORVA_GUARDED_BY(mutex) = -1;
        // A new one each time the node goes.
        uint64_t generation ORVA_GUARDED_BY(mutex) = 0;
        std::string path;  // for log lines; set before the first request
    };

    // Called on the sender thread when a write found the node gone: the
    // descriptor has been closed; the backend rescans.
    using GoneProc = std::function<void(Output& output)>;
    using LogProc = std::function<void(const std::string& line)>;

    static constexpr size_t kQueueSlots = 64;
    static constexpr size_t kSlotBytes = 1024;

    Sender(Opener& opener, GoneProc gone, LogProc log);
    ~Sender();  // stops after the write in progress, completes what is queued, joins
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Copies the packets' bytes (split over slots when longer than one).
    void sendPackets(Output& output, const PacketList& packets);
    // The request must stay alive until its flag is set.
    void sendSysex(Output& output, SysexSendRequest* request);
    // Makes the node's queued requests complete without being written and
    // closes its descriptor on the sender thread once the write in progress
    // is over, so that no write is ever left with a closed (or reused)
    // descriptor. Never waits for room in the queue. Any thread.
    void abandon(Output& output);

    // Completes a request: its result, procedure, then flag.
    static void complete(SysexSendRequest* request, Status result);

private:
    struct Slot {
        Output* output = nullptr;
        uint64_t generation = 0;
        SysexSendRequest* request = nullptr;  // null: packets
        size_t length = 0;
        std::array<uint8_t, kSlotBytes> bytes{};
    };

    // Waits for a free slot (or the stop) and returns it, not yet counted.
    Slot& claim(UniqueLock& lock) ORVA_REQUIRES(mutex_);
    void loop();
    enum class Outcome { Sent, TimedOut, Gone };
    Outcome writeAll(Output& output, int fd, const uint8_t* bytes, size_t length);
    void closePending() ORVA_EXCLUDES(mutex_);
    int takeFd(Output& output);

    Opener& opener_;
    GoneProc gone_;
    LogProc log_;
    Mutex mutex_;
    std::condition_variable wake_;  // a request or stop
    std::condition_variable room_;  // a slot was freed
    // A slot between head_ and head_ + count_ belongs to the sender thread
    // from the moment it is counted until head_ moves past it, and is read
    // without the mutex meanwhile.
    std::array<Slot, kQueueSlots> slots_ ORVA_GUARDED_BY(mutex_);
    size_t head_ ORVA_GUARDED_BY(mutex_) = 0;
    size_t count_ ORVA_GUARDED_BY(mutex_) = 0;
    // Descriptors abandoned, to be closed between two requests. Bounded by the
    // outputs the backend has: each is abandoned at most once per open.
    std::vector<int> toClose_ ORVA_GUARDED_BY(mutex_);
    bool stopping_ ORVA_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace orva::platform::midi::rawmidi
