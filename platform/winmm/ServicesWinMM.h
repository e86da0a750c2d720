#pragma once
// The programmer's WinMM over any MIDI Services: the kernel's raw MIDI devices
// on Linux (RawMidiServices, possibly seen through a --device filter), or the
// virtual services in tests on simulated time.
//
// Ports as the system lists them: every source (input ports) and destination
// (output ports) of every online device, in the services' order of devices,
// entities and endpoints, named by the endpoint's name property (cut to the 31
// characters a port name holds). A device that is offline has no ports, as an
// unplugged device has none on Windows. Numbers are taken afresh on every call,
// so a device that comes or goes between a listing and an open moves the
// numbers, as it does on Windows.
//
// Long messages go out through Services::sendSysex; the header is marked done
// on the services' sender thread when the bytes have gone (or the device went
// away). Received bytes reach the input buffers on the services' MIDI input
// thread, where the input callback runs.
#include "platform/clock/Clock.h"
#include "platform/midi/MidiServices.h"
#include "platform/winmm/InputBufferQueue.h"
#include "platform/winmm/WinMM.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orva::platform::winmm {

class ServicesWinMM final : public WinMM {
public:
    // Ports open at once, per direction; long messages in flight per output port.
    static constexpr size_t kMaxOpenPorts = 4;
    static constexpr size_t kMaxLongMessagesInFlight = 8;
    // How long the destructor waits for long messages still in flight before it
    // gives up their storage to the services rather than freeing it under them.
    static constexpr uint64_t kInFlightWaitUs = 5'000'000;

    // Told, on the opening thread, why a port could not be opened when the
    // services say so (another program holds it, no access to its node):
    // WinMM's results cannot carry it.
    using OpenFailureProc = std::function<void(const std::string& sentence)>;

    // services and clock outlive this object.
    ServicesWinMM(midi::Services& services, Clock& clock, OpenFailureProc openFailure = nullptr);
    ~ServicesWinMM() override;
    ServicesWinMM(const ServicesWinMM&) = delete;
    ServicesWinMM& operator=(const ServicesWinMM&) = delete;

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
    struct LongMessage {
        midi::SysexSendRequest request;
        bool handedOver = false;  // to the services, until they set request.complete
    };
    struct OutPort {
        bool open = false;
        midi::Ref port = 0;
        midi::Ref destination = 0;
        std::array<LongMessage, kMaxLongMessagesInFlight> messages{};
    };
    struct InPort {
        bool open = false;
        midi::Ref port = 0;
        midi::Ref source = 0;
        InputBufferQueue buffers;
    };
    // Kept apart from the object, so that it can be left to the services when
    // they still hold long messages at the end.
    struct Ports {
        std::array<OutPort, kMaxOpenPorts> out{};
        std::array<InPort, kMaxOpenPorts> in{};
    };

    // The index-th endpoint of one direction over all online devices; 0 when
    // there is none.
    midi::Ref endpoint(bool input, uint32_t index);
    uint32_t endpointCount(bool input);
    Result caps(bool input, uint32_t device, PortCaps* caps);
    bool ensureClient();
    OutPort* outPort(PortHandle handle);
    InPort* inPort(PortHandle handle);
    static void longMessageDone(midi::SysexSendRequest* request);
    static void read(const midi::PacketList& packets, void* readRefCon, void* connRefCon);
    bool anyInFlight();
    void tellOpenFailure(midi::Ref endpoint);
    uint32_t nowMs();

    midi::Services& services_;
    Clock& clock_;
    OpenFailureProc openFailure_;
    midi::Ref client_ = 0;
    // Serialises the calls of the program's thread with the input thread's
    // deliveries (the input callback runs under it, as on every WinMM of ours).
    std::mutex mutex_;
    std::unique_ptr<Ports> ports_;
};

}  // namespace orva::platform::winmm
