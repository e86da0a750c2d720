/*
 * Narrows another Services to the devices that match one selector string, compared against a
 * device's USB serial number, USB port path or unique ID. Device enumeration is recomputed from
 * the inner services on every call through selectedDevices, and the entity calls and
 * findByUniqueID use visible to hide anything outside a selected device. Notifications pass
 * through the static notify, which filters device additions, removals and property changes. shown_
 * remembers every device reported, so a removal can still be passed on; mutex_ guards it together
 * with clients_.
 */
#include "platform/midi/filter/DeviceFilterServices.h"

#include "platform/process/TerminalText.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace orva::platform::midi {

namespace {

// The selector as a unique ID, when it reads as one whole number.
bool SelectorAsUniqueID(const std::string& selector, int32_t* out) {
    if (selector.empty()) return false;
    const bool hex = selector.size() > 2 && selector[0] == '0' && (selector[1] == 'x' || selector[1] == 'X');
    // strtoll reports overflow only through errno, so errno is cleared first to tell a fresh
    // ERANGE from an old value.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(selector.c_str(), &end, hex ? 16 : 10);
    // The whole text must be consumed: "12abc" stops at 'a', and "0x" alone is parsed in base 10
    // and stops at 'x', so both are rejected. By contrast, "0xFFFFFFFF" passes the hex range check
    // and casts to -1, the same as decimal "-1".
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    // Unique IDs are signed 32-bit; hex is taken as the bit pattern.
    if (hex ? (value < 0 || value > 0xFFFFFFFFLL) : (value < INT32_MIN || value > INT32_MAX)) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

}  // namespace

DeviceFilterServices::DeviceFilterServices(Services& inner, std::string selector)
    : ServicesDecorator(inner), selector_(std::move(selector)) {}

DeviceFilterServices::~DeviceFilterServices() = default;

bool DeviceFilterServices::selects(Ref device) {
    // A null device or an empty selector never matches, so an empty selector hides every device.
    if (device == 0 || selector_.empty()) return false;
    std::string text;
    // The tests run in the order serial number, port path, unique ID, and the first one that is
    // equal decides. The unique ID is tried only when the selector parses as one.
    if (inner().getStringProperty(device, kPropertyUSBSerialNumber, &text) == kOk && text == selector_) return true;
    if (inner().getStringProperty(device, kPropertyUSBPortPath, &text) == kOk && text == selector_) return true;
    int32_t wanted = 0;
    int32_t id = 0;
    return SelectorAsUniqueID(selector_, &wanted) &&
           inner().getIntegerProperty(device, kPropertyUniqueID, &id) == kOk && id == wanted;
}

std::vector<std::string> DeviceFilterServices::describeAll() {
    std::vector<std::string> lines;
    // Lists every inner device, not only the selected ones, each with the values a selector is
    // compared against.
    const size_t n = inner().numberOfDevices();
    for (size_t i = 0; i < n; ++i) {
        const Ref d = inner().device(i);
        // Starts as "(no name)", which is what is shown when the property call leaves the string
        // as it is.
        std::string name = "(no name)";
        inner().getStringProperty(d, kPropertyName, &name);
        // Appended piece by piece: a chain of temporaries here makes GCC's
        // optimiser report a -Wrestrict that is not there. Names and serial
        // numbers come from the device: shown in a terminal, their control
        // characters are made visible.
        std::string line = process::VisibleText(name, false);
        line += ':';
        std::string text;
        const char* sep = " ";
        // The first field follows the colon after a space and later fields follow a comma, giving
        // for example "Synth: serial A1, unique ID 42".
        const auto field = [&](const char* label, const std::string& value) {
            line.append(sep).append(label).append(value);
            sep = ", ";
        };
        if (inner().getStringProperty(d, kPropertyUSBSerialNumber, &text) == kOk && !text.empty())
            field("serial ", process::VisibleText(text, false));
        if (inner().getStringProperty(d, kPropertyUSBPortPath, &text) == kOk && !text.empty())
            field("port ", process::VisibleText(text, false));
        int32_t id = 0;
        // The unique ID is added whenever it can be read, zero included, whereas the string fields
        // are skipped when they are empty.
        if (inner().getIntegerProperty(d, kPropertyUniqueID, &id) == kOk) field("unique ID ", std::to_string(id));
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Ref> DeviceFilterServices::selectedDevices() {
    std::vector<Ref> devices;
    const size_t n = inner().numberOfDevices();
    for (size_t i = 0; i < n; ++i) {
        const Ref d = inner().device(i);
        if (selects(d)) devices.push_back(d);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Every device ever reported is remembered, so notify still passes on its later removal.
    shown_.insert(devices.begin(), devices.end());
    return devices;
}

bool DeviceFilterServices::visible(Ref object) {
    // Each call re-enumerates the selected devices and walks their entities, sources and
    // destinations.
    for (const Ref d : selectedDevices()) {
        if (object == d) return true;
        const size_t entities = inner().numberOfEntities(d);
        for (size_t e = 0; e < entities; ++e) {
            const Ref entity = inner().entity(d, e);
            if (object == entity) return true;
            for (size_t s = 0, ns = inner().numberOfSources(entity); s < ns; ++s) {
                if (object == inner().source(entity, s)) return true;
            }
            for (size_t s = 0, nd = inner().numberOfDestinations(entity); s < nd; ++s) {
                if (object == inner().destination(entity, s)) return true;
            }
        }
    }
    return false;
}

// Runs where the services underneath deliver notifications (the main queue).
void DeviceFilterServices::notify(const Notification& n, void* refCon) {
    // refCon is the Client record made in clientCreate, which carries the filter and the program's
    // own procedure and reference.
    auto* client = static_cast<Client*>(refCon);
    DeviceFilterServices& self = *client->owner;
    switch (n.messageID) {
    case kMsgObjectAdded:
    case kMsgObjectRemoved:
        if (n.childType == static_cast<int32_t>(ObjectType::Device)) {
            // A removed device can no longer be asked who it is: its removal is
            // passed on when the filter ever showed it.
            const bool pass = n.messageID == kMsgObjectAdded ? self.selects(n.child) : self.wasShown(n.child);
            if (!pass) return;
            // An added device that matches is remembered at once, so its removal will be passed on
            // as well.
            if (n.messageID == kMsgObjectAdded) self.markShown(n.child);
        }
        break;
    case kMsgPropertyChanged:
        // Property changes are passed on only for objects that are under a selected device.
        if (!self.visible(n.object)) return;
        break;
    default: break;
    }
    client->proc(n, client->refCon);
}

Status DeviceFilterServices::clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) {
    auto client = std::make_unique<Client>();
    client->owner = this;
    client->proc = proc;
    client->refCon = refCon;
    // The filter's notify is installed only when the program gave a procedure, and the Client
    // record's address becomes the inner client's reference.
    const Status status = inner().clientCreate(name, proc != nullptr ? &notify : nullptr, client.get(), outClient);
    if (status == kOk && outClient != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The record is kept only when the call succeeds and yields a ref; otherwise the
        // unique_ptr frees it on return.
        clients_[*outClient] = std::move(client);
    }
    return status;
}

void DeviceFilterServices::markShown(Ref device) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.insert(device);
}

bool DeviceFilterServices::wasShown(Ref device) {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.count(device) != 0;
}

size_t DeviceFilterServices::numberOfDevices() { return selectedDevices().size(); }

Ref DeviceFilterServices::device(size_t index) {
    const std::vector<Ref> devices = selectedDevices();
    // An index past the selected devices gives 0.
    return index < devices.size() ? devices[index] : 0;
}

Status DeviceFilterServices::findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) {
    Ref object = 0;
    ObjectType type = ObjectType::Other;
    const Status status = inner().findByUniqueID(uniqueID, &object, &type);
    if (status != kOk) return status;
    // An object that the inner services find but that lies outside every selected device is
    // reported as unknown, and the outputs are left untouched.
    if (!visible(object)) return kErrUnknownObject;
    if (outObject != nullptr) *outObject = object;
    if (outType != nullptr) *outType = type;
    return kOk;
}

size_t DeviceFilterServices::numberOfEntities(Ref device) {
    // A device that is not visible reports no entities, and entity below gives 0 for it.
    return visible(device) ? inner().numberOfEntities(device) : 0;
}
Ref DeviceFilterServices::entity(Ref device, size_t index) {
    return visible(device) ? inner().entity(device, index) : 0;
}

}  // namespace orva::platform::midi
