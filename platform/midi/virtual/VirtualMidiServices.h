#pragma once
// MIDI services that live inside the process. Devices are added by tests, by
// benchmarks or by --emulate, and their far end is a Peer (normally an emulated
// device). Replies and completion flags arrive through a Timeline, which is the
// MIDI input thread on the system clock and the simulated clock in tests.
// Objects and notifications are kept by a MidiObjectTable, as in every backend.
#include "platform/clock/Clock.h"
#include "platform/dispatch/TaskQueue.h"
#include "platform/midi/ForwardingServices.h"
#include "platform/midi/MidiObjectTable.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orva::platform::midi {

class VirtualMidiServices final : public ForwardingServices<MidiObjectTable> {
public:
    // The far end of a virtual device: receives what the host sends to the
    // device's destinations.
    class Peer {
    public:
        virtual ~Peer() = default;
        // Bytes sent by the host, handed over on the sender's thread at the
        // moment of sending, in order. Packets and SysEx sends alike.
        virtual void fromHost(const uint8_t* bytes, size_t length) = 0;
        // How long the link takes to carry `length` bytes to the device; a SysEx
        // send reports completion that long after it was handed over.
        virtual uint64_t transferUs(size_t length) const {
            (void)length;
            return 0;
        }
    };

    struct DeviceInfo {
        std::string name = "Virtual Device";
        std::string model = "Virtual Model";
        int32_t uniqueID = 0;  // 0: one is made up
        bool hasUSBVendorProduct = true;
        int32_t usbVendorProduct = 0;  // vendor << 16 | product
        bool offline = false;
        int entities = 1;
        int sourcesPerEntity = 1;
        int destinationsPerEntity = 1;
    };

    VirtualMidiServices(Clock& clock, Timeline& inputThread, TaskQueue& notificationQueue);
    ~VirtualMidiServices() override;

    // --- Set-up (tests, benchmarks, --emulate) ---
    // Adds a device with its entities and endpoints and notifies every client
    // (object added + setup changed). Each object gets its own Ref and unique
    // ID; a requested unique ID already taken by another object is replaced by
    // a made-up one (read it back through the uniqueID property). Returns 0
    // when the info asks for more than kMaxEntities entities or
    // kMaxEndpointsPerEntity endpoints of a kind.
    static constexpr int kMaxEntities = 16;
    static constexpr int kMaxEndpointsPerEntity = 16;
    Ref addDevice(const DeviceInfo& info);
    void removeDevice(Ref device);  // object removed + setup changed
    // nullptr detaches. Once it returns, the old Peer is called no more (a call
    // in progress on another thread is waited for).
    void attachPeer(Ref device, Peer* peer);
    // Changes the offline property and notifies every client (property changed).
    // Only an actual change notifies. Offline devices stay in the device list;
    // sends to them fail with kErrNotPermitted and reach no Peer.
    void setOffline(Ref device, bool offline);
    void setIntegerProperty(Ref object, const char* name, int32_t value, bool notify);
    void setStringProperty(Ref object, const char* name, const std::string& value, bool notify);
    // Makes reads of one property of one object fail (status kErrUnknownObject).
    void failProperty(Ref object, const char* name, bool fail);
    // Makes clientCreate fail from now on.
    void failClientCreate(bool fail);
    // Posts an arbitrary notification to every client (tests of the notification procedure).
    void postNotification(const Notification& n);

    // Device to host: the bytes are delivered at atUs, on the input thread, to
    // every input port connected to the device's first source at that moment:
    // packets of at most kToHostChunkBytes bytes, up to kPacketsPerList of them
    // per packet list, so a long message may come in several lists. Never
    // allocates: the bytes are copied into a fixed pool.
    void toHost(Ref device, const uint8_t* bytes, size_t length, uint64_t atUs);

    // Room for bytes on their way to the host: kToHostChunks pieces of
    // kToHostChunkBytes each, and at most kToHostMessages messages in flight.
    // A message that does not fit is dropped whole and counted.
    static constexpr size_t kToHostChunkBytes = 256;
    static constexpr size_t kToHostChunks = 512;
    static constexpr size_t kToHostMessages = 512;
    // Packets per packet list when a long message is delivered.
    static constexpr size_t kPacketsPerList = 4;
    // Input ports one source can be connected to.
    static constexpr size_t kMaxConnectionsPerSource = MidiObjectTable::kMaxConnectionsPerSource;
    size_t droppedToHostMessages() const;

    // --- Services: what the table does not answer ---
    Status send(Ref outputPort, Ref destination, const PacketList& packets) override;
    Status sendSysex(SysexSendRequest* request) override;

private:
    struct Impl;
    explicit VirtualMidiServices(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::platform::midi
