// Finding the device by its USB vendor and product identifiers.
#include "Common/Update/Log.h"
#include "Common/Update/Midi.h"
#include "platform/Platform.h"
#include "platform/foundation/Text.h"

#include <string>

namespace orva::update {

namespace pm = platform::midi;

int MidiDeviceMatchingVidPid(char* nameOut, size_t nameCapacity, int32_t* uniqueIdOut, uint16_t vendorId,
                             uint16_t productId) {
    const char* fn = "MidiDeviceMatchingVidPid";
    pm::Services* s = platform::current().midi;
    int matches = 0;
    // Without MIDI services no device is looked at, so the result is 1 (none).
    const size_t count = s ? s->numberOfDevices() : 0;
    for (size_t i = 0; i < count; ++i) {
        const pm::Ref device = s->device(i);
        int32_t vendorProduct = 0;
        // A device with no handle or no readable vendor/product property is skipped and never
        // counted.
        if (device == 0 || s->getIntegerProperty(device, pm::kPropertyUSBVendorProduct, &vendorProduct) != pm::kOk) {
            continue;
        }
        // The property packs both identifiers: 0x12345678 gives vendor 0x1234 in the high half and
        // product 0x5678 in the low half.
        const auto vp = static_cast<uint32_t>(vendorProduct);
        const auto devVendor = static_cast<uint16_t>(vp >> 16);
        const auto devProduct = static_cast<uint16_t>(vp & 0xFFFF);
        if (devVendor != vendorId || devProduct != productId) continue;

        // A device without a readable offline property is online: the property
        // is only set on devices that went away.
        int32_t offline = 0;
        if (s->getIntegerProperty(device, pm::kPropertyOffline, &offline) != pm::kOk) offline = 0;
        const char* state = "OFFLINE";
        if (offline == 0) {
            // Only online matches are counted; an offline match is only logged as OFFLINE.
            ++matches;
            std::string model;
            if (s->getStringProperty(device, pm::kPropertyModel, &model) != pm::kOk) model.clear();
            // Each online match overwrites nameOut and uniqueIdOut, so with several matches they
            // hold the last one; an unreadable model is converted as an empty name.
            platform::foundation::utf8ToMacRoman(model.c_str(), nameOut, nameCapacity);
            int32_t uniqueId = 0;
            if (s->getIntegerProperty(device, pm::kPropertyUniqueID, &uniqueId) != pm::kOk) uniqueId = 0;
            if (uniqueIdOut != nullptr) *uniqueIdOut = uniqueId;
            LogMessage("%s Dev %d. name: %s, Unique ID: %X", fn, static_cast<int>(i),
                       (nameOut && nameCapacity) ? nameOut : "", static_cast<unsigned>(uniqueId));
            state = "ONLINE";
        }
        // This line is written for every device that carries the identifiers, online or not, after
        // its name line if it has one.
        LogMessage("%s Dev %d. USB VID: %X PID: %X %s", fn, static_cast<int>(i), vendorId, devProduct, state);
    }
    // Exactly one online match gives 0, several give 2 and none gives 1; both failures also write
    // a message line for the person.
    if (matches == 1) return 0;
    if (matches > 1) {
        LogMessage(
            "%s More than one Orva device is currently active on your system.\r\n\r\n"
            "Please check that the Orva device you want to test is the only one\r\n"
            "connected and powered on.",
            fn);
        return 2;
    }
    LogMessage(
        "%s No Orva devices are currently active on your system.\r\n\r\n"
        "Please check that your Orva device is connected and powered on.",
        fn);
    return 1;
}

}  // namespace orva::update
