// orva-updater on the kernel's raw MIDI path, across processes: orva-device
// serves the device on a pseudo-terminal laid out under a scratch root as the
// kernel lays out a USB-MIDI device, and the updater finds it through the root
// variables alone (no --emulate). Real time: every wait is an upper bound on an
// event, never a fixed delay. The status texts are matched, not the terminal's
// layout.
#include "Common/Update/protocol/Protocol.h"
#include "emulator/PatternImages.h"
#include "tests/support/Configuration.h"
#include "tests/support/DeviceProcess.h"
#include "tests/support/ProcessRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace orva::test {
namespace {

namespace fs = std::filesystem;
namespace pr = orva::protocol;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

const std::string kUpdater = ORVA_UPDATER_PATH;
const std::string kBundle = ORVA_BUNDLE_DIR;
const std::string kQ5Success = "Your Q5 Firmware has been successfully updated";
const std::string kK8Success = "Your K8 Firmware has been successfully updated";
// Upper bounds only: a loaded machine or a sanitizer build is slow. A step of
// the updater is given what the device is given.
constexpr int kReadyMs = DeviceProcess::kLimitMs;
constexpr int kUpdateMs = 600000;
// A TL8 device's reboot: the updater begins its wait after about a second of
// "Finishing...", and an online report before that is missed, as on a real
// machine; a device back in 3 s leaves room for a slow run.
const std::string kRebootMs = "3000";

// The end of a program's output, for a failure message.
std::string Tail(const Child& child) {
    const std::string& out = child.out();
    return out.substr(out.size() > 1500 ? out.size() - 1500 : 0) + "\n--- stderr ---\n" +
           child.err().substr(child.err().size() > 1500 ? child.err().size() - 1500 : 0);
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch root that the programs started by the test take as the system's.
class RealMidi : public ::testing::Test {
protected:
    RealMidi() {
        setenv("ORVA_SYSFS_ROOT", root.file("sys").c_str(), 1);
        setenv("ORVA_DEV_DIR", root.file("dev/snd").c_str(), 1);
        setenv("ORVA_PROC_ROOT", root.file("proc").c_str(), 1);
    }
    ~RealMidi() override {
        for (const char* name : {"ORVA_SYSFS_ROOT", "ORVA_DEV_DIR", "ORVA_PROC_ROOT"}) unsetenv(name);
    }

    // orva-updater --terminal --yes with the arguments; the log goes to a file.
    std::unique_ptr<Child> updater(std::vector<std::string> args) {
        args.insert(args.begin(), {"--terminal", "--yes", "--log", root.file("updater.log")});
        return std::make_unique<Child>(kUpdater, args);
    }
    std::string listing(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "--list-devices");
        Child child(kUpdater, args);
        EXPECT_EQ(child.finish(kReadyMs), 0) << child.err();
        return child.out();
    }
    std::string log() const { return ReadText(root.file("updater.log")); }

    TempFolder root;
    TempFolder files;  // images and other files outside the root
};

// A device's flash as it starts, before anyone has sent it a byte.
Bytes UntouchedFlash(const std::string& kind) {
    static std::map<std::string, Bytes> flashes;
    if (flashes.count(kind) == 0) {
        TempFolder root;
        DeviceProcess device(root, {"--kind", kind}, "fresh");
        EXPECT_TRUE(device.waitReady());
        EXPECT_EQ(device.stop(), 0);
        flashes[kind] = device.flash();
    }
    return flashes[kind];
}

// The standard image as the device must hold it: the file is stored scrambled.
Bytes Descrambled(Bytes image) {
    pr::Descrambler d;
    d.DescrambleBlock(image.data(), image.size());
    return image;
}

// What a TL8 device holds after an update with this plain image: the blocks
// up to the one at 0x70000, nothing after it.
Bytes Tl8Flash(const Bytes& image) {
    const size_t area = pr::kTl8AddressLimit + pr::kTl8BlockSize;
    Bytes flash(area, 0xFF);
    std::copy_n(image.begin(), std::min(image.size(), area), flash.begin());
    return flash;
}

TEST_F(RealMidi, StandardDeviceTakesAWholeImageAndTheWireLogShowsBothWays) {
    DeviceProcess device(root, {"--kind", "standard"}, "q5");
    ASSERT_TRUE(device.waitReady());
    auto run = updater({"--wire-log", files.file("wire.log")});
    EXPECT_EQ(run->finish(kUpdateMs), 0) << Tail(*run);
    EXPECT_THAT(run->out(), HasSubstr("Found: Orva Q5"));
    EXPECT_THAT(run->out(), HasSubstr(kQ5Success));
    ASSERT_EQ(device.stop(), 0);

    const Bytes image = ReadBytes(kBundle + "/OrvaQ5.bvu");
    ASSERT_EQ(image.size(), pr::kStandardImageSize);
    EXPECT_TRUE(device.flash() == Descrambled(image));
    const std::string wire = ReadText(files.file("wire.log"));
    EXPECT_THAT(wire, HasSubstr("sent: F0"));
    EXPECT_THAT(wire, HasSubstr("recv: F0"));
}

TEST_F(RealMidi, Tl8DeviceTakesAnImagePastTheLastBlockAndIsSeenToReboot) {
    DeviceProcess device(root, {"--kind", "tl8", "--card", "1", "--reboot-ms", kRebootMs}, "k8");
    ASSERT_TRUE(device.waitReady());
    const Bytes image = emu::PatternImage(pr::kTl8AddressLimit + 200, 71);
    auto run = updater({"--service-image", files.write("big.bvu", image)});
    EXPECT_EQ(run->finish(kUpdateMs), 0) << Tail(*run);
    EXPECT_THAT(run->out(), HasSubstr("Waiting for reboot"));
    EXPECT_THAT(run->out(), HasSubstr(kK8Success));
    // The reboot came through the node going away and coming back on the next card.
    EXPECT_TRUE(fs::exists(root.file("dev/snd/midiC2D0")));
    EXPECT_THAT(log(), HasSubstr("UnitHasRebootedMainThread"));
    ASSERT_EQ(device.stop(), 0);
    EXPECT_TRUE(device.flash() == Tl8Flash(image));
}

// A port that cannot be opened ends the connection at once, with result 12
// and the system's reason on the screen and in the JSON; nothing is sent.
TEST_F(RealMidi, APortThatCannotBeOpenedEndsTheConnectionAtOnceSayingWhy) {
    DeviceProcess device(root, {"--kind", "standard"}, "q5");
    ASSERT_TRUE(device.waitReady());
    std::string node;
    for (const auto& entry : fs::directory_iterator(root.file("dev/snd"))) {
        if (entry.path().filename().string().rfind("midiC", 0) == 0) node = entry.path().string();
    }
    ASSERT_FALSE(node.empty());
    // What the node leads to can be opened by nobody (a folder stands in for
    // a node the system refuses).
    fs::remove(node);
    fs::create_directory_symlink(root.file("sys"), node);
    auto run = updater({"--progress=json", "--wire-log", files.file("wire.log")});
    EXPECT_EQ(run->finish(kReadyMs), 1) << Tail(*run);
    const std::string why = "Cannot open " + node + ": Is a directory.";
    EXPECT_THAT(run->err(), HasSubstr("Failed to start MIDI IO"));
    EXPECT_THAT(run->err(), HasSubstr(why));
    EXPECT_THAT(run->out(), HasSubstr("\"event\":\"connect\""));
    EXPECT_THAT(run->out(), HasSubstr("\"result\":12"));
    EXPECT_THAT(run->out(), HasSubstr(why));
    EXPECT_THAT(ReadText(files.file("wire.log")), Not(HasSubstr("sent:")));
}

TEST_F(RealMidi, DeviceKilledInTheMiddleOfAnUpdateIsAFailureNeverASuccess) {
    DeviceProcess device(root, {"--kind", "standard"}, "q5");
    ASSERT_TRUE(device.waitReady());
    auto run = updater({});
    ASSERT_TRUE(run->waitFor("Erasing Firmware...", kReadyMs)) << Tail(*run);
    device.signal(SIGKILL);
    EXPECT_EQ(run->finish(kUpdateMs), 1) << Tail(*run);
    EXPECT_THAT(run->out(), Not(HasSubstr(kQ5Success)));
    EXPECT_THAT(run->out(), HasSubstr("Now close this window and re-run the update app."));
}

TEST_F(RealMidi, ActiveSensingBetweenTheDevicesMessagesDoesNotDisturbAnUpdate) {
    DeviceProcess device(
        root,
        {"--kind", "tl8", "--active-sensing", "300", "--offline-after-reset-ms", "1500", "--reboot-ms", kRebootMs},
        "k8");
    ASSERT_TRUE(device.waitReady());
    const Bytes image = emu::PatternImage(24 * 1024, 5);
    auto run = updater({"--service-image", files.write("k8.bvu", image), "--wire-log", files.file("wire.log")});
    EXPECT_EQ(run->finish(kUpdateMs), 0) << Tail(*run);
    EXPECT_THAT(run->out(), HasSubstr(kK8Success));
    // Active sensing in the wire log: repeats that come together are one line
    // with their count. Those after the reset (for 1.5 s, about five) are the
    // last line, written as the program ends.
    const auto lines = Lines(ReadText(files.file("wire.log")));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("recv: FE \\(x[0-9]+\\)"))) << lines.back();
    size_t sensing = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("recv: FE", 0) != 0) continue;
        ASSERT_TRUE(std::regex_match(lines[i], std::regex("recv: FE( \\(x[0-9]+\\))?"))) << lines[i];
        EXPECT_TRUE(i == 0 || lines[i - 1].rfind("recv: FE", 0) != 0) << "repeats on two lines at " << i;
        ++sensing;
    }
    EXPECT_GE(sensing, 1u);
    ASSERT_EQ(device.stop(), 0);
    EXPECT_TRUE(device.flash() == Tl8Flash(image));
}

// The unique ID that --list-devices prints for the device with this serial.
std::string UniqueIDOf(const std::string& listing, const std::string& serial) {
    std::smatch m;
    const std::regex block("unique ID +(-?[0-9]+)\\n[^\\n]*\\n +serial +" + serial + "\\n");
    return std::regex_search(listing, m, block) ? m[1].str() : std::string();
}

struct ChoiceCase {
    const char* name;
    const char* kind;
    std::string (*selector)(const std::string& listing);  // of device "a"
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class RealMidiChoice : public RealMidi, public ::testing::WithParamInterface<ChoiceCase> {};

// Two identical devices under one root: --device updates the chosen one only.
TEST_P(RealMidiChoice, UpdatesExactlyTheChosenDevice) {
    const ChoiceCase& c = GetParam();
    const bool tl8 = std::string(c.kind) == "tl8";
    DeviceProcess a(
        root, {"--kind", c.kind, "--card", "1", "--serial", "SN-A", "--port-path", "1.2", "--reboot-ms", kRebootMs},
        "a");
    DeviceProcess b(
        root, {"--kind", c.kind, "--card", "2", "--serial", "SN-B", "--port-path", "1.3", "--reboot-ms", kRebootMs},
        "b");
    ASSERT_TRUE(a.waitReady());
    ASSERT_TRUE(b.waitReady());

    // Without --device the two rule each other out, as the search has it, and
    // the person and scripts are told how to choose one.
    const std::string more = "More than one " + std::string(tl8 ? "Orva K8" : "Orva Q5") +
                             " is connected: choose one with --device (--list-devices shows them).";
    {
        auto both = updater({});
        EXPECT_EQ(both->finish(kUpdateMs), 1);
        EXPECT_THAT(both->out(), Not(HasSubstr("Found:")));
        const size_t none = both->out().find("No Orva Device Found\n");
        ASSERT_NE(none, std::string::npos) << Tail(*both);
        EXPECT_NE(both->out().find("\n" + more + "\n", none), std::string::npos) << Tail(*both);
        auto json = updater({"--progress=json"});
        EXPECT_EQ(json->finish(kUpdateMs), 1);
        EXPECT_THAT(json->out(), HasSubstr("\"event\":\"status\",\"text\":\"" + more + "\"}\n"));
    }

    const std::string listing = this->listing();
    const std::string selector = c.selector(listing);
    ASSERT_FALSE(selector.empty()) << listing;

    Bytes image;
    std::vector<std::string> args = {"--device", selector};
    if (tl8) {
        image = emu::PatternImage(8 * 1024, 9);
        args.insert(args.end(), {"--service-image", files.write("k8.bvu", image)});
    } else {
        image = Descrambled(ReadBytes(kBundle + "/OrvaQ5.bvu"));
    }
    auto run = updater(args);
    EXPECT_EQ(run->finish(kUpdateMs), 0) << Tail(*run);
    EXPECT_THAT(run->out(), HasSubstr(tl8 ? kK8Success : kQ5Success));
    if (tl8) {
        // Card 1 came back as card 3 (card 2 is taken) and was still the chosen one.
        EXPECT_TRUE(fs::exists(root.file("dev/snd/midiC3D0")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.file("dev/snd/midiC1D0"))));
    }
    ASSERT_EQ(a.stop(), 0);
    ASSERT_EQ(b.stop(), 0);
    EXPECT_TRUE(a.flash() == (tl8 ? Tl8Flash(image) : image));
    EXPECT_TRUE(b.flash() == UntouchedFlash(c.kind));
}

INSTANTIATE_TEST_SUITE_P(
    RealMidi, RealMidiChoice,
    ::testing::Values(ChoiceCase{"BySerialTl8", "tl8", [](const std::string&) { return std::string("SN-A"); }},
                      ChoiceCase{"ByPortPathTl8", "tl8", [](const std::string&) { return std::string("1-1.2"); }},
                      // In hexadecimal, as the log shows it.
                      ChoiceCase{"ByUniqueIDStandard", "standard",
                                 [](const std::string& listing) {
                                     const std::string id = UniqueIDOf(listing, "SN-A");
                                     if (id.empty()) return id;
                                     char hex[16];
                                     std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(std::stol(id)));
                                     return std::string(hex);
                                 }}),
    [](const ::testing::TestParamInfo<ChoiceCase>& param) { return std::string(param.param.name); });

TEST_F(RealMidi, ListingAndADeviceThatMatchesNothing) {
    DeviceProcess a(root, {"--kind", "tl8", "--card", "1", "--serial", "SN-A", "--port-path", "1.2"}, "a");
    DeviceProcess b(root, {"--kind", "standard", "--card", "4", "--port-path", "3.1", "--bus", "2"}, "b");
    ASSERT_TRUE(a.waitReady());
    ASSERT_TRUE(b.waitReady());

    const std::string listing = this->listing();
    const std::string idA = UniqueIDOf(listing, "SN-A");
    ASSERT_FALSE(idA.empty()) << listing;
    EXPECT_THAT(listing, HasSubstr("Orva K8\n"
                                   "  vendor:product  1f3a:0108\n"
                                   "  unique ID       " +
                                   idA +
                                   "\n"
                                   "  state           online\n"
                                   "  serial          SN-A\n"
                                   "  port path       1-1.2\n"
                                   "  port            " +
                                   root.file("dev/snd/midiC1D0") +
                                   " \"Orva K8 MIDI 1\"\n"
                                   "  orva.plist      accepted as Orva K8 (model K8)\n"));
    // The device's name is its USB product string, which carries the port name
    // the programmer looks for.
    EXPECT_THAT(listing, HasSubstr("ORVA:Q5\n  vendor:product  1f3a:0001\n"));
    EXPECT_THAT(listing, HasSubstr("  serial          none\n  port path       2-3.1\n  port            " +
                                   root.file("dev/snd/midiC4D0") +
                                   " \"ORVA:Q5 MIDI 1\"\n"
                                   "  orva.plist      accepted as Orva Q5 (model Q5)\n"));

    // The search decides acceptance: with a configuration that knows only the
    // K8, the Q5 is listed but not accepted.
    Config k8Only;
    k8Only.entries = {K8Entry()};
    fs::create_directories(files.file("bundle"));
    files.write("bundle/orva.plist", ConfigXml(k8Only));
    const std::string narrow = this->listing({"--bundle", files.file("bundle")});
    EXPECT_THAT(narrow, HasSubstr("  orva.plist      accepted as Orva K8 (model K8)\n"));
    EXPECT_THAT(narrow, HasSubstr("  orva.plist      not accepted: no model has its vendor and product ID\n"));

    // A unique ID is the same in the next run.
    EXPECT_EQ(UniqueIDOf(this->listing(), "SN-A"), idA);

    auto run = updater({"--device", "SN-C"});
    EXPECT_EQ(run->finish(kUpdateMs), 1) << Tail(*run);
    EXPECT_THAT(run->out(), HasSubstr("No Orva Device Found"));
    EXPECT_THAT(run->err(), HasSubstr("--device SN-C matches none of the MIDI devices present: "));
    EXPECT_THAT(run->err(), HasSubstr("Orva K8: serial SN-A, port 1-1.2, unique ID " + idA));
    EXPECT_THAT(run->err(), HasSubstr("ORVA:Q5: port 2-3.1, unique ID "));

    // No node was opened by the listing or the search: both devices stop
    // having received nothing.
    ASSERT_EQ(a.stop(), 0);
    ASSERT_EQ(b.stop(), 0);
    EXPECT_TRUE(a.flash() == UntouchedFlash("tl8"));
    EXPECT_TRUE(b.flash() == UntouchedFlash("standard"));
}

}  // namespace
}  // namespace orva::test
