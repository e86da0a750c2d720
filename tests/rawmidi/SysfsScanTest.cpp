/*
 * Checks ScanRawMidi against sound-card trees laid out as the kernel does, inside a scratch
 * folder. Each case builds a tree with LayOut, sometimes breaks a file or link afterwards, scans
 * with roots under that folder, and compares the device keys, each device's MIDI node names and
 * the skip reasons, all in order. Other tests read one device's identity in full, follow a device
 * that returns as another card, and check DefaultPortName and Roots::fromEnvironment.
 */
#include "emulator/orva-device/SoundCardTree.h"
#include "platform/midi/rawmidi/SysfsScan.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace orva::platform::midi::rawmidi;
using orva::emu::SoundCardTree;
using orva::emu::UsbDeviceEntry;
using orva::test::TempFolder;

namespace fs = std::filesystem;

namespace {

// Every scan in this file looks only under the scratch folder, never at the machine's own sysfs,
// /dev/snd or /proc.
Roots RootsIn(const TempFolder& folder) {
    return Roots{folder.file("sys"), folder.file("dev/snd"), folder.file("proc")};
}

// An Orva Q5 on bus 1, port 2.4, as card `card`; the card hangs under
// interface 1.0 (audio control), the MIDI streaming interface is 1.1.
SoundCardTree Q5(const TempFolder& folder, int card = 1, const std::string& devpath = "2.4") {
    // Q5 leaves cardId unset, so the card id the scan reports is whatever LayOut writes for it.
    SoundCardTree tree;
    tree.root = folder.path();
    tree.usb = UsbDeviceEntry{1, devpath, 0x1F3A, 0x0001, "Orva", "Orva Q5", "Q5-0001"};
    tree.card = card;
    tree.shortName = "Orva Q5";
    tree.longName = "Orva Orva Q5 at usb-0000:00:14.0-" + devpath + ", full speed";
    // The scan tests compare only node paths, so each MIDI node may point at /dev/null.
    tree.nodeTargets = {"/dev/null"};
    return tree;
}

// An ASSERT in a void helper ends only this helper; FindsEachFixtureTree sees the failure through
// HasFatalFailure.
void LayOutOrFail(SoundCardTree& tree) { ASSERT_EQ(orva::emu::LayOut(tree), ""); }

// Truncates the file and writes the bytes exactly, embedded NULs included and no newline added.
void Overwrite(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Replace(const std::string& path, const std::function<void()>& make) {
    fs::remove(path);
    make();
}

// One fixture tree and what a scan of it must report, compared in order.
struct TreeCase {
    const char* name;
    std::function<void(const TempFolder&)> build;
    std::vector<std::string> keys;                // the devices found, in order
    std::vector<std::vector<std::string>> ports;  // per device, the midi node names
    // Each entry is a substring matched against the scanner's reason at the same index, so reasons
    // must come out in the order listed.
    std::vector<std::string> skipped;             // per entry passed over, a part of its reason
};

// Taken from the cases below, a key is "usb", bus, devpath, vendor and product as four lowercase
// hex digits, and serial, joined by ':'.
const std::string kQ5Key = "usb:1:2.4:1f3a:0001:Q5-0001";

std::vector<TreeCase> TreeCases() {
    return {
        {"one port",
         [](const TempFolder& f) {
             auto t = Q5(f);
             LayOutOrFail(t);
         },
         {kQ5Key},
         {{"midiC1D0"}},
         {}},
        {"several ports of one device, across two cards",
         [](const TempFolder& f) {
             // Two MIDI devices on card 1 and one on card 3 belong to one USB device, so the scan
             // merges them into a single entry with ports C1D0, C1D1, C3D0.
             auto a = Q5(f, 1);
             a.midiDevices = 2;
             a.nodeTargets = {"/dev/null", "/dev/null"};
             LayOutOrFail(a);
             auto b = Q5(f, 3);  // a second function of the same USB device
             b.cardInterface = "1.1";
             LayOutOrFail(b);
         },
         {kQ5Key},
         {{"midiC1D0", "midiC1D1", "midiC3D0"}},
         {}},
        {"two identical devices on different USB ports",
         [](const TempFolder& f) {
             // Port 2.4 is expected first although its card number is higher, so the results are
             // not in card order.
             auto a = Q5(f, 2, "2.4");
             auto b = Q5(f, 1, "3");
             LayOutOrFail(a);
             LayOutOrFail(b);
         },
         {kQ5Key, "usb:1:3:1f3a:0001:Q5-0001"},
         {{"midiC2D0"}, {"midiC1D0"}},
         {}},
        {"no product, no serial",
         [](const TempFolder& f) {
             // With no serial the key ends in an empty last field, as in "usb:1:2.4:1f3a:0001:".
             auto t = Q5(f);
             t.usb->product.reset();
             t.usb->serial.reset();
             LayOutOrFail(t);
         },
         {"usb:1:2.4:1f3a:0001:"},
         {{"midiC1D0"}},
         {}},
        {"a card that is not USB",
         [](const TempFolder& f) {
             // A card with no USB entry gets the key "card:" plus its card id.
             SoundCardTree t;
             t.root = f.path();
             t.card = 0;
             t.cardId = "VirMIDI";
             t.shortName = "Virtual MIDI Card 1";
             LayOutOrFail(t);
         },
         {"card:VirMIDI"},
         {{"midiC0D0"}},
         {}},
        {"a card without its control device yet",
         [](const TempFolder& f) {
             // Without controlC1 the card is skipped with a reason, not reported with no ports.
             auto t = Q5(f);
             t.control = false;
             LayOutOrFail(t);
         },
         {},
         {},
         {"not complete yet (no controlC1)"}},
        {"idVendor unreadable (a folder), beside a good device",
         [](const TempFolder& f) {
             // A broken identity file skips only its own device; the good one on port 3 is still
             // found.
             auto bad = Q5(f, 1);
             auto good = Q5(f, 2, "3");
             LayOutOrFail(bad);
             LayOutOrFail(good);
             Replace(orva::emu::UsbDeviceFolder(bad) + "/idVendor",
                     [&] { fs::create_directory(orva::emu::UsbDeviceFolder(bad) + "/idVendor"); });
         },
         {"usb:1:3:1f3a:0001:Q5-0001"},
         {{"midiC2D0"}},
         {"idVendor"}},
        {"product is a FIFO: passed over without waiting on it",
         [](const TempFolder& f) {
             // Opening a FIFO for reading with no writer would block, so the scan must check the
             // file type before it reads.
             auto t = Q5(f);
             LayOutOrFail(t);
             const std::string product = orva::emu::UsbDeviceFolder(t) + "/product";
             Replace(product, [&] { ASSERT_EQ(mkfifo(product.c_str(), 0644), 0); });
         },
         {},
         {},
         {"product: not a regular file"}},
        {"malformed identity files",
         [](const TempFolder& f) {
             // Five devices, each with one broken identity file; the expected reasons follow them
             // by card, 1 to 5.
             auto hex = Q5(f, 1, "1");
             auto nul = Q5(f, 2, "2");
             auto big = Q5(f, 3, "3");
             auto path = Q5(f, 4, "4");
             auto empty = Q5(f, 5, "5");
             for (auto* t : {&hex, &nul, &big, &path, &empty}) LayOutOrFail(*t);
             Overwrite(orva::emu::UsbDeviceFolder(hex) + "/idVendor", "zz12\n");
             Overwrite(orva::emu::UsbDeviceFolder(nul) + "/product", std::string("Orva\0Q5\n", 8));
             Overwrite(orva::emu::UsbDeviceFolder(big) + "/serial", std::string(5000, 'A'));
             Overwrite(orva::emu::UsbDeviceFolder(path) + "/devpath", "../4\n");
             Overwrite(orva::emu::UsbDeviceFolder(empty) + "/idProduct", "");
         },
         {},
         {},
         {"idVendor/idProduct are not 4 hexadecimal digits", "product: not a single line",
          "serial: larger than 4096 bytes", "devpath is not a USB port path",
          "idVendor/idProduct are not 4 hexadecimal digits"}},
        {"links that lead nowhere or out of the tree",
         [](const TempFolder& f) {
             // Four links: a relative link to a missing target, two links that leave sys, and a
             // name that is not a MIDI node. Only two reasons are expected, so the bad name and
             // controlC7 are passed over silently.
             fs::create_directories(f.file("sys/class/sound"));
             fs::create_directories(f.file("sys/devices"));
             fs::create_directories(f.file("outside/card7/midiC7D0"));
             fs::create_symlink("../../devices/gone/card6/midiC6D0", f.file("sys/class/sound/midiC6D0"));
             fs::create_symlink(f.file("outside/card7/midiC7D0"), f.file("sys/class/sound/midiC7D0"));
             fs::create_symlink(f.file("outside/card7/midiC7D0"), f.file("sys/class/sound/controlC7"));
             fs::create_symlink("/dev/null", f.file("sys/class/sound/midiCxD0"));  // not a midi name
         },
         {},
         {},
         {"midiC6D0: cannot resolve", "midiC7D0: its link leads outside"}},
    };
}

// Each case gets a fresh folder. When a builder's ASSERT fails, the test returns at once, and the
// remaining cases do not run.
TEST(SysfsScan, FindsEachFixtureTree) {
    for (const TreeCase& c : TreeCases()) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        c.build(folder);
        if (HasFatalFailure()) return;
        const ScanResult result = ScanRawMidi(RootsIn(folder));
        std::vector<std::string> keys;
        std::vector<std::vector<std::string>> ports;
        for (const ScannedDevice& d : result.devices) {
            keys.push_back(d.key);
            ports.emplace_back();
            // Only the node's file name is compared; the folder differs for each case.
            for (const PortNode& p : d.ports) ports.back().push_back(fs::path(p.node).filename().string());
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(ports, c.ports);
        // The count is asserted before the loop indexes result.skipped.
        ASSERT_EQ(result.skipped.size(), c.skipped.size()) << ::testing::PrintToString(result.skipped);
        for (size_t i = 0; i < c.skipped.size(); ++i) {
            EXPECT_NE(result.skipped[i].find(c.skipped[i]), std::string::npos) << result.skipped[i];
        }
    }
}

TEST(SysfsScan, ReadsIdentityAndNamesOfOneDevice) {
    TempFolder folder;
    auto tree = Q5(folder, 1);
    LayOutOrFail(tree);
    const ScanResult result = ScanRawMidi(RootsIn(folder));
    ASSERT_EQ(result.devices.size(), 1u);
    const ScannedDevice& d = result.devices[0];
    EXPECT_TRUE(d.usb);
    EXPECT_EQ(d.vendorID, 0x1F3A);
    EXPECT_EQ(d.productID, 0x0001);
    EXPECT_EQ(d.manufacturer, "Orva");
    EXPECT_EQ(d.product, "Orva Q5");
    EXPECT_EQ(d.serial, "Q5-0001");
    EXPECT_EQ(d.busnum, 1);
    EXPECT_EQ(d.devpath, "2.4");
    // portPath joins busnum and devpath with '-', giving 1 and "2.4" → "1-2.4".
    EXPECT_EQ(d.portPath(), "1-2.4");
    EXPECT_EQ(d.card, 1);
    EXPECT_EQ(d.cardId, "Q5");
    EXPECT_EQ(d.cardName, "Orva Q5");
    ASSERT_EQ(d.ports.size(), 1u);
    EXPECT_EQ(d.ports[0].card, 1);
    EXPECT_EQ(d.ports[0].device, 0);
    EXPECT_EQ(d.ports[0].node, folder.file("dev/snd/midiC1D0"));
}

// The key holds bus, port, IDs and serial but no card number, so it stays the same when the device
// returns as card 2.
TEST(SysfsScan, KeepsTheKeyWhenTheDeviceComesBackAsAnotherCard) {
    TempFolder folder;
    auto before = Q5(folder, 1);
    LayOutOrFail(before);
    const std::string key = ScanRawMidi(RootsIn(folder)).devices.at(0).key;
    orva::emu::Remove(before, false);
    EXPECT_TRUE(ScanRawMidi(RootsIn(folder)).devices.empty());
    auto after = Q5(folder, 2);
    LayOutOrFail(after);
    const ScanResult result = ScanRawMidi(RootsIn(folder));
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].key, key);
    EXPECT_EQ(result.devices[0].card, 2);
    EXPECT_EQ(result.devices[0].cardId, "Q5");  // the old card's id went with it
}

// Without an answering control device the kernel's default naming for
// USB-MIDI applies, with the card's short name as the kernel makes it.
TEST(SysfsScan, NamesPortsAsTheKernelDoesByDefault) {
    // DefaultPortName tries the product, then the card name, then a name built from the IDs, and
    // appends " MIDI " with the port index plus 1.
    ScannedDevice d;
    d.usb = true;
    d.vendorID = 0x1F3A;
    d.productID = 0x0001;
    d.cardName = "Orva Q5 card";
    d.cardId = "Q5";

    d.product = "Orva Q5";
    EXPECT_EQ(DefaultPortName(d, 0), "Orva Q5 MIDI 1");
    EXPECT_EQ(DefaultPortName(d, 1), "Orva Q5 MIDI 2");
    // The short name holds 31 bytes, and no character is cut in two.
    d.product = "An Orva Controller With A Long Name";
    // The product is cut to its first 31 bytes, "An Orva Controller With A Long ", which ends in a
    // space, so the result has two spaces before MIDI.
    EXPECT_EQ(DefaultPortName(d, 0), "An Orva Controller With A Long  MIDI 1");
    // 30 'x' plus the two-byte é make 32 bytes; a cut at 31 would split é, so both of its bytes
    // are dropped, leaving 30.
    d.product = std::string(30, 'x') + "\xC3\xA9";
    EXPECT_EQ(DefaultPortName(d, 0), std::string(30, 'x') + " MIDI 1");
    d.product.clear();
    EXPECT_EQ(DefaultPortName(d, 0), "Orva Q5 card MIDI 1");
    d.cardName.clear();
    EXPECT_EQ(DefaultPortName(d, 0), "USB Device 0x1f3a:0x01 MIDI 1");
}

// A nonempty variable sets a root. An empty one counts as unset, so dev falls back to /dev/snd,
// and proc falls back to /proc. Both variables are cleared afterwards so that later tests see the
// defaults.
TEST(SysfsScan, RootsComeFromTheEnvironmentWhenSet) {
    setenv("ORVA_SYSFS_ROOT", "/tmp/s", 1);
    setenv("ORVA_DEV_DIR", "", 1);
    unsetenv("ORVA_PROC_ROOT");
    const Roots roots = Roots::fromEnvironment();
    EXPECT_EQ(roots.sysfs, "/tmp/s");
    EXPECT_EQ(roots.dev, "/dev/snd");
    EXPECT_EQ(roots.proc, "/proc");
    unsetenv("ORVA_SYSFS_ROOT");
    unsetenv("ORVA_DEV_DIR");
}

}  // namespace
