#include "tests/support/SimWorld.h"

#include "Common/Update/Midi.h"
#include "platform/Platform.h"

namespace orva::test {

// ---- Configuration -----------------------------------------------------------------

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string ConfigXml(const Config& config) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    auto str = [&x](const char* key, const std::optional<std::string>& v, const char* indent) {
        if (v) x += std::string(indent) + "<key>" + key + "</key><string>" + XmlEscape(*v) + "</string>\n";
    };
    str("AppTitle", config.appTitle, "  ");
    str("VID", config.vid, "  ");
    if (config.hasPIDs) {
        x += "  <key>PIDs</key>\n  <array>\n";
        for (const ConfigEntry& e : config.entries) {
            x += "    <dict>\n";
            str("PID", e.pid, "      ");
            str("ExpectedName", e.expectedName, "      ");
            str("Binfile", e.binfile, "      ");
            str("Version", e.version, "      ");
            if (e.tl8) x += std::string("      <key>TL8Protocol</key>") + (*e.tl8 ? "<true/>" : "<false/>") + "\n";
            str("Model", e.model, "      ");
            x += "    </dict>\n";
        }
        x += "  </array>\n";
    }
    x += "</dict>\n</plist>\n";
    return x;
}

// ---- SimWorld ------------------------------------------------------------------------

SimWorld::SimWorld()
    : mainQueue(clock, clock),
      globalQueue(clock, clock),
      bundle(folder.path()),
      midi(clock, clock, mainQueue),
      scope_(platform::Platform{&clock, &mainQueue, &globalQueue, &midi, &notifications, &log, &bundle, &drivers}) {}

SimWorld::~SimWorld() {
    attachments_.clear();
    devices_.clear();
}

emu::EmulatedDevice& SimWorld::addDevice(emu::Protocol protocol, emu::Identity identity) {
    // Unique IDs must stay unique among the devices of the world.
    for (bool clash = true; clash;) {
        clash = false;
        for (const auto& d : devices_) {
            if (d->identity().uniqueID == identity.uniqueID) {
                ++identity.uniqueID;
                clash = true;
            }
        }
    }
    devices_.push_back(std::make_unique<emu::EmulatedDevice>(protocol, std::move(identity), clock));
    attachments_.push_back(std::make_unique<emu::EmulatedMidiDevice>(midi, clock, *devices_.back()));
    return *devices_.back();
}

emu::EmulatedDevice& SimWorld::addTl8Device(emu::Identity identity) {
    return addDevice(emu::Protocol::TL8, std::move(identity));
}

platform::midi::Ref SimWorld::refOf(const emu::EmulatedDevice& device) const {
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].get() == &device) return attachments_[i]->ref();
    }
    return 0;
}

void SimWorld::setOffline(const emu::EmulatedDevice& device, bool offline) {
    midi.setOffline(refOf(device), offline);
}

std::vector<std::vector<uint8_t>> SimWorld::received(const emu::EmulatedDevice& device) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : device.received()) out.push_back(r.bytes);
    return out;
}

void SimWorld::writeConfigXml(const std::string& xml) { folder.write("orva.plist", xml); }

void SimWorld::removeConfig() { folder.remove("orva.plist"); }

std::string SimWorld::writeResource(const std::string& name, const std::vector<uint8_t>& bytes) {
    return folder.write(name, bytes);
}

void SimWorld::runFor(uint64_t ms) { clock.runUntilIdle(clock.nowUs() + ms * 1000); }

} // namespace orva::test
