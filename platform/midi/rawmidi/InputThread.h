#pragma once
// The MIDI input thread of the raw MIDI backend. It polls every open input
// node and an eventfd (wake-up and stop), reads what is there into a fixed
// buffer, turns the bytes into messages with the one MIDI stream decoder and
// hands them on as packet lists, in order: a system real-time byte is a packet
// of its own, never inside another one. Nothing is allocated once it runs.
//
// A node that reports ENODEV or EIO, POLLERR, POLLHUP or POLLNVAL, or a read
// of 0 bytes, is gone: it leaves the poll set at once (POLLNVAL would spin)
// and its descriptor is handed to the sink, which closes it elsewhere.
#include "platform/midi/MidiServices.h"
#include "platform/midi/stream/MidiStreamDecoder.h"
#include "platform/midi/sync/Mutex.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace orva::platform::midi::rawmidi {

class InputThread {
public:
    // Both run on the input thread.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void received(Ref source, const PacketList& packets) = 0;
        // The node is gone; the descriptor is the sink's to close.
        virtual void gone(Ref source, int fd) = 0;
    };

    static constexpr size_t kMaxInputs = 32;
    // One read; a USB-MIDI device delivers far less between two polls.
    static constexpr size_t kReadBytes = 1024;
    // A SysEx message comes in packets of at most this many bytes.
    static constexpr size_t kPacketBytes = 256;

    explicit InputThread(Sink& sink);
    ~InputThread();  // stops the thread through the eventfd and joins it
    InputThread(const InputThread&) = delete;
    InputThread& operator=(const InputThread&) = delete;

    // Whether the eventfd could be made and the thread started.
    bool running() const { return thread_.joinable(); }
    // Starts reading fd for source; false when kMaxInputs are open already.
    bool add(int fd, Ref source);
    // Stops reading fd; once it returns the thread neither reads it nor calls
    // the sink for it, and the caller closes it. Not for the input thread.
    // False when fd was not read (gone already: the sink has it).
    bool remove(int fd);
    // On the input thread itself (a read procedure letting go of its port):
    // stops reading fd from the next round on without waiting for the loop,
    // which is this very thread. The rest of this round may still read it, so
    // the caller closes it only off this thread. False when fd was not read.
    bool forget(int fd);
    bool onThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Slot {
        int fd = -1;
        Ref source = 0;
        bool fresh = false;  // the slot's decoder still holds a former node's bytes
    };

    void loop();
    void wake();
    bool clearSlot(int fd) ORVA_REQUIRES(mutex_);  // whether fd was read
    void readFrom(size_t index, int fd, Ref source);
    void dropGone(size_t index, int fd, Ref source);
    void addPacket(Ref source, const uint8_t* bytes, size_t length);
    void flush(Ref source);

    Sink& sink_;
    int wakeFd_ = -1;
    Mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, kMaxInputs> slots_ ORVA_GUARDED_BY(mutex_);
    uint64_t requested_ ORVA_GUARDED_BY(mutex_) = 0;  // changes asked for
    uint64_t seen_ ORVA_GUARDED_BY(mutex_) = 0;       // changes the loop has taken in
    bool stopping_ ORVA_GUARDED_BY(mutex_) = false;

    // Owned by the input thread. The decoder of slot i; a slot cannot be
    // handed to another node before the next round of polling.
    std::array<MidiStreamDecoderWithBuffer<kPacketBytes>, kMaxInputs> decoders_;
    std::array<uint8_t, kReadBytes> readBuffer_{};
    std::array<uint8_t, 4096> listBuffer_{};
    PacketList list_;

    std::thread thread_;
};

}  // namespace orva::platform::midi::rawmidi
