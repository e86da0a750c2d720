/*
 * Lists the system's MIDI devices and finds models that are connected more than once. Both run the
 * updater's own search against a view of the MIDI services that is narrowed to one device.
 * searchAlone swaps that view into platform::current() for the length of one search and then puts
 * the whole services back, so searches must not overlap. The listing also silences the platform
 * log while it prints, unless --log was given.
 */
#include "mac-app/DeviceListing.h"

#include "Common/Update/Updater.h"
#include "mac-app/AppRuntime.h"
#include "platform/Platform.h"
#include "platform/foundation/LogSink.h"
#include "platform/midi/filter/DeviceFilterServices.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/process/TerminalText.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orva::app {

namespace {

namespace pm = platform::midi;

// Takes the place of the platform log during the listing, so the search's lines are dropped.
class SilentLog final : public platform::foundation::LogSink {
public:
    void writeLine(const char*) override {}
};

// The search's report, and nothing else.
class SearchOutcome final : public update::iUpdate {
public:
    // Only searchEnded is claimed, and every other callback does nothing.
    bool implements(Method method) const override { return method == Method::searchEnded; }
    void searchEnded(const char* found, update::OrvaResult outcome) override {
        result = outcome;
        // A null name leaves text as it was: empty on a fresh object.
        if (found != nullptr) text = found;
    }
    void connectedVersion(const char*, const char*, update::OrvaResult) override {}
    void uploadMessage(const char*) override {}
    void uploadProgress(double) override {}
    void uploadFinished(const char*, update::OrvaResult) override {}
    void showWaitIndicator(bool) override {}

    std::optional<update::OrvaResult> result;
    std::string text;
};

// The search on a view of the system that holds this one device, so that the
// listing and the search can never disagree about the configuration or the
// matching.
struct AloneOutcome {
    std::optional<update::OrvaResult> result;
    std::string text;
    std::string model;
    // A driver that is too old still means the model was matched, so the device counts as found.
    bool accepted() const {
        return result && (*result == update::ORVA_SUCCESS || *result == update::ORVA_DRIVER_VERSION_FAIL);
    }
};

AloneOutcome searchAlone(pm::Services& midi, int32_t uniqueID) {
    // The filter is keyed by the unique ID as decimal text, one of the forms --device accepts.
    pm::DeviceFilterServices alone(midi, std::to_string(uniqueID));
    platform::Platform& p = platform::current();
    pm::Services* whole = p.midi;
    // The updater reads its MIDI services from platform::current(), so the narrowed view is put
    // there for this one search.
    p.midi = &alone;
    auto outcome = std::make_shared<SearchOutcome>();
    AloneOutcome found;
    {
        // The updater is destroyed at the end of this block, before the whole services are
        // restored.
        update::Updater updater;
        updater.setDelegate(outcome);
        updater.findOrva();
        found.model = updater.model();
    }
    p.midi = whole;
    // If searchEnded was never called, result stays empty and acceptance reports no answer.
    found.result = outcome->result;
    found.text = outcome->text;
    return found;
}

// Whether orva.plist's models accept the device.
std::string acceptance(pm::Services& midi, int32_t uniqueID, bool online) {
    const AloneOutcome found = searchAlone(midi, uniqueID);
    if (!found.result) return "no answer from the search";
    switch (*found.result) {
    case update::ORVA_SUCCESS: return "accepted as " + found.text + " (model " + found.model + ")";
    case update::ORVA_DRIVER_VERSION_FAIL:
        return "accepted as " + found.text + " (model " + found.model + "), but its driver is too old";
    case update::ORVA_PLIST_READ_FAIL: return "cannot tell: " + found.text;
    default:
        // The search looks at online devices only.
        return online ? "not accepted: no model has its vendor and product ID" : "not accepted while offline";
    }
}

void printDevice(pm::rawmidi::RawMidiServices& midi, const pm::rawmidi::RawMidiServices::ListedDevice& d) {
    const pm::rawmidi::ScannedDevice& scan = d.scan;
    // Names and serial numbers are the device's own strings: their control
    // characters are shown, not sent to the terminal.
    auto visible = [](const std::string& text) { return platform::process::VisibleText(text, false); };
    std::printf("%s\n", visible(pm::rawmidi::DeviceName(scan)).c_str());
    if (scan.usb) {
        std::printf("  vendor:product  %04x:%04x\n", scan.vendorID, scan.productID);
    } else {
        std::printf("  vendor:product  none (not a USB device)\n");
    }
    // Example: vendor 0x1 and product 0x2a print as 0001:002a.
    std::printf("  unique ID       %d\n", static_cast<int>(d.uniqueID));
    std::printf("  state           %s\n", d.online ? "online" : "offline");
    std::printf("  serial          %s\n", scan.serial.empty() ? "none" : visible(scan.serial).c_str());
    std::printf("  port path       %s\n", scan.usb ? scan.portPath().c_str() : "none");
    for (size_t i = 0; i < scan.ports.size(); ++i) {
        std::string name;
        // The name of port i is taken from the first source of entity i. If that lookup fails, the
        // name prints as empty quotes.
        const pm::Ref source = midi.source(midi.entity(d.device, i), 0);
        if (midi.getStringProperty(source, pm::kPropertyName, &name) != pm::kOk) name.clear();
        std::printf("  port            %s \"%s\"\n", visible(scan.ports[i].node).c_str(), visible(name).c_str());
    }
    std::printf("  orva.plist      %s\n", visible(acceptance(midi, d.uniqueID, d.online)).c_str());
}

}  // namespace

int listDevices(const AppOptions& options) {
    // Every device is listed, whatever --device chooses.
    AppOptions whole = options;
    // With --device and the wire log cleared, the runtime sees every device and opens no wire-log
    // file.
    whole.device.reset();
    whole.wireLog.reset();
    AppRuntime runtime;
    std::string error;
    if (!runtime.start(whole, AppRuntime::Config{}, &error)) {
        std::fprintf(stderr, "orva-updater: %s\n", error.c_str());
        return 1;
    }
    pm::rawmidi::RawMidiServices& midi = *runtime.rawMidi();
    // The search's own log lines would bury the listing; --log keeps them.
    SilentLog silent;
    platform::foundation::LogSink* const log = platform::current().log;
    if (!options.log) platform::current().log = &silent;

    const auto devices = midi.listDevices();
    // An empty list names the device and sysfs roots that were searched.
    if (devices.empty()) {
        const auto roots = pm::rawmidi::Roots::fromEnvironment();
        std::printf("No MIDI devices found (devices in %s, sysfs in %s)\n", roots.dev.c_str(), roots.sysfs.c_str());
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i != 0) std::printf("\n");
        printDevice(midi, devices[i]);
    }
    std::fflush(stdout);
    // The log is put back before return, because silent is a local that is destroyed before
    // runtime.
    platform::current().log = log;
    return 0;
}

std::vector<std::string> modelsConnectedMoreThanOnce() {
    pm::Services* midi = platform::current().midi;
    if (midi == nullptr) return {};
    std::map<std::string, int> devices;
    std::vector<std::string> models;
    for (size_t i = 0; i < midi->numberOfDevices(); ++i) {
        const pm::Ref device = midi->device(i);
        int32_t offline = 0;
        int32_t uniqueID = 0;
        // A device with no unique ID is skipped, and so is one reported offline. A failed offline
        // query counts as online.
        if (device == 0 || midi->getIntegerProperty(device, pm::kPropertyUniqueID, &uniqueID) != pm::kOk) continue;
        if (midi->getIntegerProperty(device, pm::kPropertyOffline, &offline) == pm::kOk && offline != 0) continue;
        const AloneOutcome found = searchAlone(*midi, uniqueID);
        // Because the count must reach exactly 2, each model is added once: three accepted devices
        // named Orva Q5 give one entry.
        if (found.accepted() && ++devices[found.text] == 2) models.push_back(found.text);
    }
    return models;
}

}  // namespace orva::app
