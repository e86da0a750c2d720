#pragma once
// The MIDI services of the operating system as the updater needs them: a client
// with a notification procedure, the device list with its properties, entities
// with sources and destinations, input ports whose read procedure runs on a MIDI
// thread, output ports, packet sending and SysEx sending with a completion flag.
//
// Objects are small integer references; 0 means none. Statuses are 0 on success.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orva::platform::midi {

using Ref = uint32_t;
using Status = int32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kErrUnknownObject = -1;  // no such object or property
inline constexpr Status kErrInvalid = -2;        // bad argument or wrong object kind
inline constexpr Status kErrNotPermitted = -3;   // e.g. the device is gone

enum class ObjectType : int32_t {
    Other = -1,
    Device = 0,
    Entity = 1,
    Source = 2,
    Destination = 3,
    ExternalDevice = 16,
};

// Property names.
inline constexpr const char* kPropertyName = "name";
inline constexpr const char* kPropertyModel = "model";
inline constexpr const char* kPropertyUniqueID = "uniqueID";
inline constexpr const char* kPropertyOffline = "offline";
inline constexpr const char* kPropertyUSBVendorProduct = "USBVendorProduct";
// Devices on a USB port: the serial number string (only when the device has
// one) and the port path "<bus>-<port>[.<port>...]".
inline constexpr const char* kPropertyUSBSerialNumber = "USBSerialNumber";
inline constexpr const char* kPropertyUSBPortPath = "USBPortPath";
// Sources and destinations of a backend that opens device nodes: why the last
// attempt to open the endpoint failed, one sentence for the person (the node
// and how access is granted, or the program that holds it). Absent until an
// open fails, and again once one succeeds.
inline constexpr const char* kPropertyOpenFailure = "openFailure";

// Notification message IDs.
enum : int32_t {
    kMsgSetupChanged = 1,
    kMsgObjectAdded = 2,
    kMsgObjectRemoved = 3,
    kMsgPropertyChanged = 4,
    kMsgThruConnectionsChanged = 5,
    kMsgSerialPortOwnerChanged = 6,
    kMsgIOError = 7,
};

// One notification. Which fields mean something depends on messageID:
// object added/removed: parent, parentType, child, childType;
// property changed: object, objectType, propertyName.
struct Notification {
    int32_t messageID = 0;
    uint32_t messageSize = 0;
    Ref parent = 0;
    int32_t parentType = 0;
    Ref child = 0;
    int32_t childType = 0;
    Ref object = 0;
    int32_t objectType = 0;
    const char* propertyName = "";
};
using NotifyProc = void (*)(const Notification& notification, void* refCon);

// A list of packets laid out in a caller's buffer:
//   [uint32 count] then, per packet, [uint64 timeStamp][uint16 length][length bytes].
// A time stamp of 0 means "send at once".
struct Packet {
    uint64_t timeStamp = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
};

class PacketList {
public:
    static constexpr size_t kHeaderSize = sizeof(uint32_t);
    static constexpr size_t kPacketOverhead = sizeof(uint64_t) + sizeof(uint16_t);

    // Starts an empty list in buffer. Returns false when the buffer cannot hold the header.
    bool init(uint8_t* buffer, size_t capacity) {
        if (buffer == nullptr || capacity < kHeaderSize) return false;
        buffer_ = buffer;
        capacity_ = capacity;
        used_ = kHeaderSize;
        count_ = 0;
        writeCount();
        return true;
    }
    // Appends one packet. Returns false (and adds nothing) when it does not fit.
    bool add(uint64_t timeStamp, const uint8_t* bytes, size_t length) {
        if (buffer_ == nullptr || length > UINT16_MAX) return false;
        if (capacity_ - used_ < kPacketOverhead + length) return false;
        std::memcpy(buffer_ + used_, &timeStamp, sizeof timeStamp);
        const auto len16 = static_cast<uint16_t>(length);
        std::memcpy(buffer_ + used_ + sizeof timeStamp, &len16, sizeof len16);
        if (length != 0) std::memcpy(buffer_ + used_ + kPacketOverhead, bytes, length);
        used_ += kPacketOverhead + length;
        ++count_;
        writeCount();
        return true;
    }
    uint32_t count() const { return count_; }
    size_t sizeInBytes() const { return used_; }
    const uint8_t* bytes() const { return buffer_; }

    // Walks the packets in order: f(const Packet&).
    template <class F>
    void forEach(F&& f) const {
        size_t at = kHeaderSize;
        for (uint32_t i = 0; i < count_; ++i) {
            Packet p;
            std::memcpy(&p.timeStamp, buffer_ + at, sizeof p.timeStamp);
            std::memcpy(&p.length, buffer_ + at + sizeof p.timeStamp, sizeof p.length);
            p.data = buffer_ + at + kPacketOverhead;
            f(p);
            at += kPacketOverhead + p.length;
        }
    }

private:
    void writeCount() { std::memcpy(buffer_, &count_, sizeof count_); }
    uint8_t* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
    uint32_t count_ = 0;
};

// The read procedure of an input port; run on the MIDI input thread, once per
// packet list received from a connected source.
using ReadProc = void (*)(const PacketList& packets, void* readRefCon, void* connRefCon);

// One SysEx send. The services send the bytes in the background and then set
// `complete`; the caller keeps the request alive until then.
struct SysexSendRequest {
    Ref destination = 0;
    const uint8_t* data = nullptr;
    uint32_t bytesToSend = 0;
    std::atomic<bool> complete{false};
    void (*completionProc)(SysexSendRequest* request) = nullptr;
    void* completionRefCon = nullptr;
    // Set by services that can tell, before `complete`: kErrNotPermitted when
    // the bytes were discarded rather than sent (the device went away, or
    // stopped taking them). Services that cannot tell leave it as it is.
    Status result = kOk;
};

class Services {
public:
    virtual ~Services() = default;

    // Client. The notification procedure is called, through the main queue, for
    // every change of the MIDI setup until the client is disposed.
    virtual Status clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) = 0;
    virtual Status clientDispose(Ref client) = 0;

    // The system's device list.
    virtual size_t numberOfDevices() = 0;
    virtual Ref device(size_t index) = 0;  // 0 when out of range
    // Any object (device, entity, endpoint) by its unique ID.
    virtual Status findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) = 0;

    virtual size_t numberOfEntities(Ref device) = 0;
    virtual Ref entity(Ref device, size_t index) = 0;
    virtual size_t numberOfSources(Ref entity) = 0;
    virtual size_t numberOfDestinations(Ref entity) = 0;
    virtual Ref source(Ref entity, size_t index) = 0;
    virtual Ref destination(Ref entity, size_t index) = 0;

    // Ports.
    virtual Status outputPortCreate(Ref client, const char* name, Ref* outPort) = 0;
    virtual Status inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) = 0;
    virtual Status portConnectSource(Ref port, Ref source, void* connRefCon) = 0;
    virtual Status portDisconnectSource(Ref port, Ref source) = 0;
    virtual Status portDispose(Ref port) = 0;

    // Sending. Bytes leave in the order given. A packet list with no packets
    // sends nothing but opens the way to the destination: its status says
    // whether bytes could go there now.
    virtual Status send(Ref outputPort, Ref destination, const PacketList& packets) = 0;
    virtual Status sendSysex(SysexSendRequest* request) = 0;

    // Properties of any object.
    virtual Status getIntegerProperty(Ref object, const char* name, int32_t* outValue) = 0;
    // String properties come as UTF-8.
    virtual Status getStringProperty(Ref object, const char* name, std::string* outValue) = 0;
};

}  // namespace orva::platform::midi
