#pragma once
// The MIDI services as seen through the choice of one device (--device): a
// device that the selector does not name is simply not there. It is not
// listed, neither it nor its entities and endpoints are found by unique ID,
// and notifications about it are not passed on; everything else goes through
// to the services underneath unchanged. The search, the matching and the
// reboot wait run on this view as on the whole system.
//
// A selector names a device by its USB serial number, its USB port path (as
// --list-devices prints it, e.g. "1-2.4") or its unique ID (decimal, or hex
// with 0x). A device that goes away and comes back keeps its serial number and
// port path, so it stays the chosen one whatever the system numbers it.
#include "platform/midi/MidiServices.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orva::platform::midi {

class DeviceFilterServices final : public Services {
public:
    // inner outlives the filter.
    DeviceFilterServices(Services& inner, std::string selector);
    ~DeviceFilterServices() override;
    DeviceFilterServices(const DeviceFilterServices&) = delete;
    DeviceFilterServices& operator=(const DeviceFilterServices&) = delete;

    const std::string& selector() const { return selector_; }
    // Whether the selector names this device of the services underneath.
    bool selects(Ref device);
    // One line per device of the services underneath, what a selector may name:
    // "<name>: serial <s>, port <p>, unique ID <id>" (parts it lacks are left
    // out), for a terminal: control characters in them are made visible.
    std::vector<std::string> describeAll();

    Status clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) override;
    Status clientDispose(Ref client) override;
    size_t numberOfDevices() override;
    Ref device(size_t index) override;
    Status findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) override;
    size_t numberOfEntities(Ref device) override;
    Ref entity(Ref device, size_t index) override;
    size_t numberOfSources(Ref entity) override;
    size_t numberOfDestinations(Ref entity) override;
    Ref source(Ref entity, size_t index) override;
    Ref destination(Ref entity, size_t index) override;
    Status outputPortCreate(Ref client, const char* name, Ref* outPort) override;
    Status inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) override;
    Status portConnectSource(Ref port, Ref source, void* connRefCon) override;
    Status portDisconnectSource(Ref port, Ref source) override;
    Status portDispose(Ref port) override;
    Status send(Ref outputPort, Ref destination, const PacketList& packets) override;
    Status sendSysex(SysexSendRequest* request) override;
    Status getIntegerProperty(Ref object, const char* name, int32_t* outValue) override;
    Status getStringProperty(Ref object, const char* name, std::string* outValue) override;

private:
    struct Client {
        DeviceFilterServices* owner = nullptr;
        NotifyProc proc = nullptr;
        void* refCon = nullptr;
    };
    static void notify(const Notification& n, void* refCon);
    std::vector<Ref> selectedDevices();
    // Whether object is a selected device or an entity or endpoint of one.
    bool visible(Ref object);
    bool wasShown(Ref device);
    void markShown(Ref device);

    Services& inner_;
    std::string selector_;
    std::mutex mutex_;
    std::map<Ref, std::unique_ptr<Client>> clients_;
    std::set<Ref> shown_;  // devices ever listed through the filter
};

} // namespace orva::platform::midi
