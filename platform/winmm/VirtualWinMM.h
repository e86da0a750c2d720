#pragma once
// MIDI ports that live inside the process. Each port has a name; an output port
// may lead to a Peer (normally an emulated device), whose replies reach an input
// port through sendToInput() at the peer's times, delivered by a Timeline (the
// simulated clock in tests, a thread of its own on the system clock). Faults of the system itself can be set per port: its
// capabilities unreadable, its open refused with a chosen result, long messages
// never reported done.
//
// Every call may come from the program's thread; replies are delivered on the
// timeline's thread, where the input callback runs. The callback must not call
// back into the ports.
#include "platform/clock/Clock.h"
#include "platform/winmm/InputBufferQueue.h"
#include "platform/winmm/WinMM.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orva::platform::winmm {

class VirtualWinMM final : public WinMM {
public:
    // The far end of an output port.
    class Peer {
    public:
        virtual ~Peer() = default;
        // The bytes of each long message sent through the port, on the sender's
        // thread at the moment of sending, in order.
        virtual void fromHost(const uint8_t* bytes, size_t length) = 0;
        // How long the link takes to carry `length` bytes; the long message is
        // reported done that long after it was handed over.
        virtual uint64_t transferUs(size_t length) const {
            (void)length;
            return 0;
        }
    };

    // What the tests can see of the calls made, in order.
    enum class Call {
        OutOpen,
        OutPrepare,
        OutLongMsg,
        OutUnprepare,
        OutReset,
        OutClose,
        InOpen,
        InPrepare,
        InUnprepare,
        InAddBuffer,
        InStart,
        InStop,
        InReset,
        InClose,
    };
    // Bytes that go out of an output port (fromHost true) or reach an input port.
    using WireLog = void (*)(void* context, bool fromHost, const uint8_t* bytes, size_t length);

    VirtualWinMM(Clock& clock, Timeline& timeline);
    ~VirtualWinMM() override;
    VirtualWinMM(const VirtualWinMM&) = delete;
    VirtualWinMM& operator=(const VirtualWinMM&) = delete;

    // --- Set-up ---
    // Ports that lead nowhere (other instruments on the system).
    uint32_t addInputPort(const std::string& name);
    uint32_t addOutputPort(const std::string& name);
    // An output port leading to a peer, which must stay until detached.
    uint32_t addOutputPort(const std::string& name, Peer& peer);
    // The ports of this peer lead nowhere from now on.
    void detachPeer(Peer& peer);

    // Bytes reaching an input port at atUs: replies of a peer, or anything a
    // test sends (replies of any shape, noise).
    void sendToInput(uint32_t inputPort, const uint8_t* bytes, size_t length, uint64_t atUs);

    // --- Faults of the system ---
    void failCaps(bool input, uint32_t device, bool fail);
    void setOpenResult(bool input, uint32_t device, Result result);
    void setLongMessagesNeverDone(bool never);
    // Added to the tick counter, to move its wrap-around into a test.
    void setTickOffset(uint32_t offset);

    // --- Observation ---
    // The wire log sees the bytes of every long message sent, and the bytes
    // reaching every input port, in the pieces they travel in.
    void setWireLog(WireLog log, void* context);
    void recordCalls(bool record);
    std::vector<Call> calls();
    void clearCalls();
    bool inputBufferQueued(uint32_t device);
    bool inputOpen(uint32_t device);
    bool outputOpen(uint32_t device);
    // Short messages seen by the input callbacks.
    uint32_t shortMessagesDelivered();

    // --- WinMM ---
    uint32_t outNumDevs() override;
    Result outDevCaps(uint32_t device, PortCaps* caps) override;
    Result outOpen(PortHandle* port, uint32_t device) override;
    Result outPrepareHeader(PortHandle port, MidiHeader* header) override;
    Result outLongMsg(PortHandle port, MidiHeader* header) override;
    uint32_t headerFlags(const MidiHeader* header) override;
    Result outUnprepareHeader(PortHandle port, MidiHeader* header) override;
    Result outReset(PortHandle port) override;
    Result outClose(PortHandle port) override;
    uint32_t inNumDevs() override;
    Result inDevCaps(uint32_t device, PortCaps* caps) override;
    Result inOpen(PortHandle* port, uint32_t device, InputCallback callback, std::uintptr_t instance) override;
    Result inPrepareHeader(PortHandle port, MidiHeader* header) override;
    Result inUnprepareHeader(PortHandle port, MidiHeader* header) override;
    Result inAddBuffer(PortHandle port, MidiHeader* header) override;
    Result inStart(PortHandle port) override;
    Result inStop(PortHandle port) override;
    Result inReset(PortHandle port) override;
    Result inClose(PortHandle port) override;
    uint32_t tickCount() override;
    void sleep(uint32_t ms) override;

private:
    struct InPort {
        std::string name;
        bool failCaps = false;
        Result openResult = kOk;
        bool open = false;
        std::unique_ptr<InputBufferQueue> buffers;  // kept in place while the list grows
    };
    struct OutPort {
        std::string name;
        Peer* peer = nullptr;
        bool failCaps = false;
        Result openResult = kOk;
        bool open = false;
    };
    struct Pending {
        uint32_t inputPort = 0;
        std::vector<uint8_t> bytes;
    };

    void post(uint32_t inputPort, const uint8_t* bytes, size_t length, uint64_t atUs);
    static void deliverTask(void* context, uint64_t id);
    static void doneTask(void* context, uint64_t header);
    void deliver(uint32_t inputPort, const uint8_t* bytes, size_t length);
    uint32_t nowMs();
    void note(Call call);
    InPort* inPort(PortHandle handle);
    OutPort* outPort(PortHandle handle);

    Clock& clock_;
    Timeline& timeline_;
    std::mutex mutex_;
    std::vector<InPort> inPorts_;
    std::vector<OutPort> outPorts_;
    std::map<uint64_t, Pending> pending_;
    uint64_t nextPending_ = 1;
    bool neverDone_ = false;
    uint32_t tickOffset_ = 0;
    WireLog wireLog_ = nullptr;
    void* wireLogContext_ = nullptr;
    bool recordCalls_ = false;
    std::vector<Call> calls_;
};

}  // namespace orva::platform::winmm
