#pragma once
// The objects of a MIDI backend and the notifications about them: refs, unique
// IDs, properties, clients, ports and connections, kept the same way for every
// backend. A backend owns one table, answers the lookups of `Services` from it
// and adds only how bytes move (send, sendSysex, what reaches the read
// procedures).
//
// A device that goes away can stay listed as offline with its ref and unique
// ID and come back online under the same identity (setOffline), which is what
// the updater's reboot wait relies on.
//
// Notifications go to each client's procedure through the notification queue
// (the main queue); a notification still queued when its client is disposed,
// or the table shut down, is dropped.
#include "platform/dispatch/TaskQueue.h"
#include "platform/midi/MidiServices.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orva::platform::midi {

class MidiObjectTable {
public:
    struct EntityDescription {
        std::string name;
        std::vector<std::string> sources;       // one name per source
        std::vector<std::string> destinations;  // one name per destination
        // The backend's data on every source and destination of the entity, in
        // place before anyone can find them (see setAttachment).
        void* attachment = nullptr;
    };
    struct DeviceDescription {
        std::string name;
        std::string model;
        int32_t uniqueID = 0;  // 0, or one already taken: one is made up
        bool hasUSBVendorProduct = false;
        int32_t usbVendorProduct = 0;  // vendor << 16 | product
        bool offline = false;
        // Further string properties of the device (USB serial number, port
        // path), in place before anyone is told the device was added.
        std::vector<std::pair<std::string, std::string>> strings;
        std::vector<EntityDescription> entities;
    };

    // Input ports one source can be connected to.
    static constexpr size_t kMaxConnectionsPerSource = 16;

    explicit MidiObjectTable(TaskQueue& notificationQueue);
    ~MidiObjectTable();
    MidiObjectTable(const MidiObjectTable&) = delete;
    MidiObjectTable& operator=(const MidiObjectTable&) = delete;

    // Forgets every object, so that nothing is delivered or notified any more,
    // and waits for procedures running on other threads to return. The owner
    // calls it before the state its procedures use goes away.
    void shutDown();

    // --- Objects, as the backend sees its devices ---
    // Adds a device with its entities and endpoints (each object its own ref
    // and unique ID) and notifies every client (object added + setup changed).
    Ref addDevice(const DeviceDescription& description);
    // Adds one more entity to a device (a device that came back with more
    // ports); notifies setup changed. 0 for an unknown device.
    Ref addEntity(Ref device, const EntityDescription& description);
    // Takes the device and its parts out of the list for good (object removed
    // + setup changed); their unique IDs find nothing afterwards.
    void removeDevice(Ref device);
    // Changes the offline property; only an actual change notifies (property
    // changed). Offline devices stay listed; sends to them are refused.
    void setOffline(Ref device, bool offline);
    bool isOffline(Ref device);
    void setIntegerProperty(Ref object, const char* name, int32_t value, bool notify);
    void setStringProperty(Ref object, const char* name, const std::string& value, bool notify);
    // Makes reads of one property of one object fail (status kErrUnknownObject).
    void failProperty(Ref object, const char* name, bool fail);
    void failClientCreate(bool fail);
    // Queues a notification for every client.
    void postNotification(const Notification& n);

    // The backend's own data on an object (a Peer, a device node). Setting it
    // waits until no call registered on the object (beginSend) is running on
    // another thread, so the old data is used no more once it returns.
    void setAttachment(Ref object, void* attachment);
    void* attachment(Ref object);

    // The device an entity or endpoint belongs to (the device itself for a
    // device); 0 when unknown.
    Ref deviceOf(Ref object);
    // Whether any input port is connected to the source.
    bool isConnected(Ref source);

    // Resolves a send to a destination: kErrUnknownObject / kErrInvalid for
    // refs that name nothing or the wrong kind (outputPort 0 skips the port),
    // kErrNotPermitted when the device is offline. On kOk the call is
    // registered as running on the device and the caller ends it with
    // endSend(device).
    struct SendTarget {
        Ref device = 0;
        void* deviceAttachment = nullptr;
        void* destinationAttachment = nullptr;
    };
    Status beginSend(Ref outputPort, Ref destination, SendTarget* out);
    void endSend(Ref device);

    // Hands the list to the read procedure of every input port connected to
    // the source, in the order they connected, on the caller's thread (the
    // MIDI input thread). Never allocates while fewer than 64 procedures run
    // at once. A port disconnected or disposed before this takes it gets
    // nothing.
    void deliver(Ref source, const PacketList& packets);

    // --- The lookups and port handling of Services ---
    Status clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient);
    Status clientDispose(Ref client);
    size_t numberOfDevices();
    Ref device(size_t index);
    Status findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType);
    size_t numberOfEntities(Ref device);
    Ref entity(Ref device, size_t index);
    size_t numberOfSources(Ref entity);
    size_t numberOfDestinations(Ref entity);
    Ref source(Ref entity, size_t index);
    Ref destination(Ref entity, size_t index);
    Status outputPortCreate(Ref client, const char* name, Ref* outPort);
    Status inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort);
    Status portConnectSource(Ref port, Ref source, void* connRefCon);
    Status portDisconnectSource(Ref port, Ref source);
    Status portDispose(Ref port);
    Status getIntegerProperty(Ref object, const char* name, int32_t* outValue);
    Status getStringProperty(Ref object, const char* name, std::string* outValue);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orva::platform::midi
