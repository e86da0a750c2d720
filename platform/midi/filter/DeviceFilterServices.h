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
#include "platform/midi/ForwardingServices.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orva::platform::midi {

class DeviceFilterServices final : public ServicesDecorator {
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
    size_t numberOfDevices() override;
    Ref device(size_t index) override;
    Status findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) override;
    size_t numberOfEntities(Ref device) override;
    Ref entity(Ref device, size_t index) override;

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

    std::string selector_;
    std::mutex mutex_;
    // A client's record stays until the filter goes, disposed or not: a
    // notification already queued for it may still run.
    std::map<Ref, std::unique_ptr<Client>> clients_;
    std::set<Ref> shown_;  // devices ever listed through the filter
};

}  // namespace orva::platform::midi
