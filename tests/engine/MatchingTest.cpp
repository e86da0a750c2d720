// Finding the device by USB vendor and product identifiers.
#include "Common/Update/Midi.h"
#include "platform/foundation/Text.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace orva;
using namespace orva::update;
namespace pm = orva::platform::midi;

namespace {

class MatchingTest : public test::SimWorldTest {
protected:
    pm::Ref add(uint16_t vid, uint16_t pid, const std::string& model, int32_t uid, bool offline = false) {
        pm::VirtualMidiServices::DeviceInfo info;
        // The vendor goes in the high 16 bits and the product in the low 16 bits, so 0x1F3A and 1
        // become 0x1F3A0001.
        info.usbVendorProduct = static_cast<int32_t>(static_cast<uint32_t>(vid) << 16 | pid);
        info.model = model;
        info.uniqueID = uid;
        info.offline = offline;
        return world->midi.addDevice(info);
    }
    int match(uint16_t vid, uint16_t pid) {
        // Filling the buffer with 0x5A exposes any write past the 64 bytes given to the matcher.
        // Setting `uniqueID` to -1 shows when it is left unwritten.
        std::memset(name, 0x5A, sizeof name);
        uniqueID = -1;
        return MidiDeviceMatchingVidPid(name, 64, &uniqueID, vid, pid);
    }
    char name[80];  // 64 for the matcher and a guard behind it
    int32_t uniqueID = -1;
};

}  // namespace

TEST_F(MatchingTest, NoDevicesAtAll) {
    // A result of 1 means no matching device was found, and the explanation is logged.
    EXPECT_EQ(match(0x1F3A, 1), 1);
    EXPECT_TRUE(
        world->log.contains("MidiDeviceMatchingVidPid No Orva devices are currently active on your system."
                            "\r\n\r\nPlease check that your Orva device is connected and powered on."));
}

// An offline device is logged as OFFLINE but not counted. A result of 0 means exactly one match,
// and only an online match logs its name and unique ID.
TEST_F(MatchingTest, OfflineDevicesAreNotCounted) {
    add(0x1F3A, 1, "Q5 old", 0x11, true);
    add(0x1F3A, 1, "Q5", 0x22);
    add(0x1F3A, 2, "Q6", 0x33);  // right vendor, other product: skipped silently
    EXPECT_EQ(match(0x1F3A, 1), 0);
    EXPECT_STREQ(name, "Q5");
    EXPECT_EQ(uniqueID, 0x22);
    const auto lines = world->log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MidiDeviceMatchingVidPid Dev 0. USB VID: 1F3A PID: 1 OFFLINE",
                         "MidiDeviceMatchingVidPid Dev 1. name: Q5, Unique ID: 22",
                         "MidiDeviceMatchingVidPid Dev 1. USB VID: 1F3A PID: 1 ONLINE",
                     }));
    // Only offline devices: none found.
    EXPECT_EQ(match(0x1F3A, 7), 1);
    // The device is added online and then set offline, and it still is not counted.
    world->midi.setOffline(add(0x1F3A, 7, "Q7", 0x44), true);
    EXPECT_EQ(match(0x1F3A, 7), 1);
}

// A result of 2 means more than one match. The outputs then hold the data of the last device seen.
TEST_F(MatchingTest, TwoOnlineDevicesGiveTwoWithTheLaterOnesData) {
    add(0x1F3A, 1, "First", 0x11);
    add(0x1F3A, 1, "Second", 0x22);
    EXPECT_EQ(match(0x1F3A, 1), 2);
    EXPECT_STREQ(name, "Second");
    EXPECT_EQ(uniqueID, 0x22);
    EXPECT_TRUE(world->log.contains("MidiDeviceMatchingVidPid More than one Orva device is currently active"));
}

// A device whose vendor and product cannot be read does not match. A device whose model cannot be
// read still counts, with an empty name.
TEST_F(MatchingTest, UnreadablePropertiesAreHandled) {
    const pm::Ref noIds = add(0x1F3A, 1, "NoIds", 0x11);
    world->midi.failProperty(noIds, platform::midi::kPropertyUSBVendorProduct, true);
    const pm::Ref noModel = add(0x1F3A, 1, "Hidden", 0x22);
    world->midi.failProperty(noModel, pm::kPropertyModel, true);
    EXPECT_EQ(match(0x1F3A, 1), 0);  // the first does not match, the second counts
    EXPECT_STREQ(name, "");
    EXPECT_EQ(uniqueID, 0x22);
}

// The model is converted to Mac Roman and cut to 63 bytes plus the terminator. Characters with no
// Mac Roman form, and bytes that are not valid UTF-8, each become a single '?'.
TEST_F(MatchingTest, ModelNamesAreCopiedAsMacRomanWithinTheBuffer) {
    struct Case {
        const char* model;
        std::string expected;
    };
    const std::string longName(100, 'L');
    const Case cases[] = {
        {"Orva Q5", "Orva Q5"},
        {longName.c_str(), std::string(63, 'L')},
        {"\xC3\x9C"
         "berk\xC3\xA4se",
         "\x86"
         "berk\x8A"
         "se"},                                      // Überkäse
        {"\xE2\x82\xAC \xE2\x84\xA2", "\xDB \xAA"},  // € ™
        {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},          // two CJK characters
        {"A\xF0\x9F\x8E\xB9"
         "B",
         "A?B"},  // an emoji
        {"bad\xFF"
         "byte\xC3",
         "bad?byte?"},  // not UTF-8
    };
    int32_t id = 0x100;
    for (const Case& c : cases) {
        world->log.clear();
        // Each case gets a fresh product ID, so only that case's device matches.
        const uint16_t pid = static_cast<uint16_t>(++id);
        add(0x1F3A, pid, c.model, id);
        ASSERT_EQ(match(0x1F3A, pid), 0) << c.model;
        EXPECT_EQ(std::string(name), c.expected) << c.model;
        for (size_t i = 64; i < sizeof name; ++i) ASSERT_EQ(name[i], 0x5A) << "written past the buffer";
    }
    // Smaller buffers: whole characters, at most capacity - 1 bytes.
    char small[6];
    std::memset(small, 0x5A, sizeof small);
    // With capacity 4, the two converted characters and 'x' fill three bytes and the terminator
    // takes the fourth. The return value is 3, the count without the terminator.
    EXPECT_EQ(platform::foundation::utf8ToMacRoman("\xC3\x84\xE2\x82\xAC"
                                                   "xyz",
                                                   small, 4),
              3u);
    EXPECT_EQ(std::string(small),
              "\x80\xDB"
              "x");
    // The byte after the terminator is untouched.
    EXPECT_EQ(small[4], 0x5A);
    // Capacity 1 leaves room only for the terminator, so 0 bytes are converted.
    EXPECT_EQ(platform::foundation::utf8ToMacRoman("abc", small, 1), 0u);
    EXPECT_EQ(small[0], '\0');
    // With capacity 0 nothing is written and 0 is returned.
    EXPECT_EQ(platform::foundation::utf8ToMacRoman("abc", small, 0), 0u);
    // The reverse conversion turns Mac Roman bytes back into their UTF-8 sequences.
    EXPECT_EQ(platform::foundation::macRomanToUtf8("\x86"
                                                   "ber \xDB"),
              "\xC3\x9C"
              "ber \xE2\x82\xAC");
}
