// Choosing one device among several of the same model (--device): the search
// and the reboot wait run on a view of the MIDI services that holds only it.
#include "Common/Update/Midi.h"
#include "platform/Platform.h"
#include "platform/midi/filter/DeviceFilterServices.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orva;
using namespace orva::update;
namespace pm = orva::platform::midi;

namespace {

class DeviceFilterTest : public test::SimWorldTest {
protected:
    // Two identical controllers on two USB ports, and an instrument of another maker.
    void SetUp() override {
        SimWorldTest::SetUp();
        first = add("Q5 first", 0x11, "A100", "1-2");
        second = add("Q5 second", 0x22, "B200", "1-3.4");
        pm::VirtualMidiServices::DeviceInfo other;
        other.model = "Synth";
        other.uniqueID = 0x33;
        other.hasUSBVendorProduct = false;
        world->midi.addDevice(other);
        world->runFor(10);
    }
    pm::Ref add(const std::string& model, int32_t uid, const std::string& serial, const std::string& port) {
        pm::VirtualMidiServices::DeviceInfo info;
        info.usbVendorProduct = 0x1F3A0001;
        info.model = model;
        info.uniqueID = uid;
        const pm::Ref ref = world->midi.addDevice(info);
        world->midi.setStringProperty(ref, pm::kPropertyUSBSerialNumber, serial, false);
        world->midi.setStringProperty(ref, pm::kPropertyUSBPortPath, port, false);
        return ref;
    }
    // The search's matching, run on the filtered view as the program runs it.
    int matchThrough(pm::DeviceFilterServices& filter) {
        platform::current().midi = &filter;
        name[0] = '\0';
        const int result = MidiDeviceMatchingVidPid(name, 64, &uniqueID, 0x1F3A, 0x0001);
        platform::current().midi = &world->midi;
        return result;
    }
    pm::Ref first = 0, second = 0;
    char name[64] = {};
    int32_t uniqueID = 0;
};

}  // namespace

TEST_F(DeviceFilterTest, EachKindOfSelectorLeavesExactlyTheChosenDevice) {
    struct Row {
        const char* selector;
        const char* model;
        int32_t uniqueID;
    };
    const Row rows[] = {
        {"B200", "Q5 second", 0x22},  // serial number
        {"1-2", "Q5 first", 0x11},    // USB port path
        {"34", "Q5 second", 0x22},    // unique ID, decimal
        {"0x11", "Q5 first", 0x11},   // unique ID, hex
    };
    for (const Row& row : rows) {
        pm::DeviceFilterServices filter(world->midi, row.selector);
        EXPECT_EQ(filter.numberOfDevices(), 1u) << row.selector;
        EXPECT_EQ(matchThrough(filter), 0) << row.selector;  // one found, not "more than one"
        EXPECT_STREQ(name, row.model) << row.selector;
        EXPECT_EQ(uniqueID, row.uniqueID) << row.selector;
    }
    // Without the filter both count.
    EXPECT_EQ(MidiDeviceMatchingVidPid(name, 64, &uniqueID, 0x1F3A, 0x0001), 2);
}

TEST_F(DeviceFilterTest, ASelectorThatNamesNothingLeavesNoDeviceAndAllAreDescribed) {
    for (const char* selector : {"C300", "1-2.4", "0x99", "12abc", ""}) {
        pm::DeviceFilterServices filter(world->midi, selector);
        EXPECT_EQ(filter.numberOfDevices(), 0u) << selector;
        EXPECT_EQ(filter.device(0), 0u) << selector;
        EXPECT_EQ(matchThrough(filter), 1) << selector;  // found none
    }
    pm::DeviceFilterServices filter(world->midi, "C300");
    EXPECT_EQ(filter.describeAll(), (std::vector<std::string>{
                                        "Virtual Device: serial A100, port 1-2, unique ID 17",
                                        "Virtual Device: serial B200, port 1-3.4, unique ID 34",
                                        "Virtual Device: unique ID 51",
                                    }));
    // A device's own strings reach a terminal with their control characters shown.
    world->midi.setStringProperty(first, pm::kPropertyName, "Q5\x1b[2J", false);
    world->midi.setStringProperty(first, pm::kPropertyUSBSerialNumber, "A1\r00", false);
    EXPECT_EQ(filter.describeAll().front(), "Q5\\e[2J: serial A1\\r00, port 1-2, unique ID 17");
}

TEST_F(DeviceFilterTest, TheOtherDeviceAndItsEndpointsCannotBeReached) {
    pm::DeviceFilterServices filter(world->midi, "A100");
    pm::Ref object = 0;
    pm::ObjectType type = pm::ObjectType::Other;
    EXPECT_EQ(filter.findByUniqueID(0x11, &object, &type), pm::kOk);
    EXPECT_EQ(object, first);
    EXPECT_NE(filter.findByUniqueID(0x22, &object, &type), pm::kOk);
    // An entity of the hidden device, by its unique ID.
    const pm::Ref hiddenEntity = world->midi.entity(second, 0);
    int32_t entityID = 0;
    ASSERT_EQ(world->midi.getIntegerProperty(hiddenEntity, pm::kPropertyUniqueID, &entityID), pm::kOk);
    EXPECT_NE(filter.findByUniqueID(entityID, &object, &type), pm::kOk);
    EXPECT_EQ(filter.numberOfEntities(second), 0u);
    EXPECT_EQ(filter.numberOfEntities(first), 1u);
}

TEST_F(DeviceFilterTest, OnlyTheChosenDevicesNotificationsArePassedOn) {
    pm::DeviceFilterServices filter(world->midi, "1-3.4");
    std::vector<pm::Notification> seen;
    pm::Ref client = 0;
    ASSERT_EQ(filter.clientCreate(
                  "test",
                  [](const pm::Notification& n, void* refCon) {
                      static_cast<std::vector<pm::Notification>*>(refCon)->push_back(n);
                  },
                  &seen, &client),
              pm::kOk);
    auto offlineChangesOf = [&](pm::Ref device) {
        size_t n = 0;
        for (const auto& s : seen) n += s.messageID == pm::kMsgPropertyChanged && s.object == device;
        return n;
    };
    // The reboot wait hears the chosen device go offline and come back.
    world->midi.setOffline(first, true);
    world->midi.setOffline(second, true);
    world->midi.setOffline(second, false);
    world->runFor(10);
    EXPECT_EQ(offlineChangesOf(first), 0u);
    EXPECT_EQ(offlineChangesOf(second), 2u);
    // A device added elsewhere is not announced; one that carries the chosen
    // port path is, and so is its removal.
    seen.clear();
    const pm::Ref stranger = add("Q5 third", 0x44, "D400", "2-1");
    world->midi.removeDevice(stranger);
    world->runFor(10);
    for (const auto& s : seen) {
        EXPECT_FALSE((s.messageID == pm::kMsgObjectAdded || s.messageID == pm::kMsgObjectRemoved) &&
                     s.child == stranger);
    }
    world->midi.removeDevice(second);
    const pm::Ref back = add("Q5 second", 0x22, "B200", "1-3.4");
    world->runFor(10);
    bool removed = false, added = false;
    for (const auto& s : seen) {
        removed |= s.messageID == pm::kMsgObjectRemoved && s.child == second;
        added |= s.messageID == pm::kMsgObjectAdded && s.child == back;
    }
    EXPECT_TRUE(removed);
    EXPECT_TRUE(added);
    filter.clientDispose(client);
}
