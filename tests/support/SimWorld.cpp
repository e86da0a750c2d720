/*
 * Builds the simulated services in member order, then gives pointers to all of them to the scope
 * that installs them for as long as the world lives. Each added device gets a MIDI attachment, and
 * the two are kept in parallel vectors, index for index, which refOf relies on. The bundle helpers
 * write files into the temporary folder, and runFor drives the simulated clock.
 */
#include "tests/support/SimWorld.h"

#include "Common/Update/Midi.h"
#include "platform/Platform.h"

namespace orva::test {

// ---- SimWorld ------------------------------------------------------------------------

SimWorld::SimWorld()
    : mainQueue(clock, clock), globalQueue(clock, clock), bundle(folder.path()), midi(clock, clock, mainQueue),
      scope_(platform::Platform{&clock, &mainQueue, &globalQueue, &midi, &notifications, &log, &bundle, &drivers}) {}

SimWorld::~SimWorld() {
    // Attachments are cleared before the devices they were built from, and both go before the
    // scope and the services, which are members and are torn down afterwards.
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
    // The new attachment lands at the same index as its device, which refOf depends on.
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
    // 0 for a device this world did not add.
    return 0;
}

void SimWorld::setOffline(const emu::EmulatedDevice& device, bool offline) { midi.setOffline(refOf(device), offline); }

std::vector<std::vector<uint8_t>> SimWorld::received(const emu::EmulatedDevice& device) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : device.received()) out.push_back(r.bytes);
    return out;
}

void SimWorld::writeConfigXml(const std::string& xml) { folder.write("orva.plist", xml); }

void SimWorld::removeConfig() { folder.remove("orva.plist"); }

std::string SimWorld::writeSingleModelBundle(emu::Protocol protocol, const std::vector<uint8_t>& image) {
    Config config;
    config.entries.push_back(Q5Entry("image.bvu", protocol == emu::Protocol::TL8));
    writeConfig(config);
    return writeResource("image.bvu", image);
}

std::string SimWorld::writeResource(const std::string& name, const std::vector<uint8_t>& bytes) {
    return folder.write(name, bytes);
}

// Converts ms to microseconds, the clock's unit; runFor(40'000) stops at most 40 s past now.
void SimWorld::runFor(uint64_t ms) { clock.runUntilIdle(clock.nowUs() + ms * 1000); }

}  // namespace orva::test
