// orva-device as a separate process, reached the way a raw MIDI user reaches a
// real device: found through the sysfs reader, its node opened non-blocking.
// Real time, with every wait bounded and short.
#include "Common/Update/protocol/Protocol.h"
#include "platform/midi/rawmidi/SysfsScan.h"
#include "tests/support/DeviceProcess.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace orva::platform::midi::rawmidi;
using orva::test::DeviceProcess;
using orva::test::RunProcess;
using orva::test::TempFolder;
using orva::test::WaitUntil;
namespace pr = orva::protocol;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

Roots RootsIn(const TempFolder& folder) {
    return Roots{folder.file("sys"), folder.file("dev/snd"), folder.file("proc")};
}

// The node as a raw MIDI user opens it.
struct Node {
    explicit Node(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}
    ~Node() {
        if (fd >= 0) close(fd);
    }
    bool send(const Bytes& bytes) const { return write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // Everything up to and with the first 0xF7 after an 0xF0 (other bytes, such
    // as active sensing, land in `others`); empty on time-out or hang-up.
    Bytes reply(int ms = 2000, Bytes* others = nullptr) const {
        Bytes message;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) return {};
            uint8_t byte = 0;
            while (read(fd, &byte, 1) == 1) {
                if (byte == 0xF0) message.clear();
                if (byte == 0xF0 || !message.empty())
                    message.push_back(byte);
                else if (others)
                    others->push_back(byte);
                if (byte == 0xF7 && !message.empty()) return message;
            }
        }
        return {};
    }
    // Waits for the node to be hung up (the device went away).
    bool hungUp(int ms) const {
        return WaitUntil(
            [&] {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) return false;
                uint8_t byte = 0;
                return (p.revents & (POLLHUP | POLLERR)) != 0 || read(fd, &byte, 1) == 0;
            },
            ms);
    }
    int fd;
};

Bytes Standard(uint8_t command) {
    Bytes frame(pr::kStandardFrameMax);
    frame.resize(pr::BuildStandardFrame(command, 0, nullptr, 0, frame.data(), frame.size()));
    return frame;
}

Bytes Tl8(std::initializer_list<uint8_t> payload) {
    const Bytes p(payload);
    Bytes message(pr::kTl8MaxMessage);
    message.resize(pr::BuildTl8Message(p.data(), p.size(), message.data(), message.size()));
    return message;
}

Bytes Tl8Payload(const Bytes& message) {
    uint8_t out[pr::kTl8MaxDecoded];
    const size_t n = pr::DecodeSysexTL8(message.data(), message.size(), out);
    return Bytes(out, out + n);
}

TEST(DeviceProcess, StandardDeviceIsFoundAndAnswersThroughItsNode) {
    TempFolder folder;
    DeviceProcess device(folder,
                         {"--kind", "standard", "--card", "3", "--serial", "A17", "--port-path", "1.2", "--bus", "2"});
    ASSERT_TRUE(device.waitReady());

    const ScanResult scan = ScanRawMidi(RootsIn(folder));
    EXPECT_TRUE(scan.skipped.empty()) << ::testing::PrintToString(scan.skipped);
    ASSERT_EQ(scan.devices.size(), 1u);
    const ScannedDevice& found = scan.devices[0];
    EXPECT_EQ(found.key, "usb:2:1.2:1f3a:0001:A17");
    EXPECT_EQ(found.product, "ORVA:Q5");
    EXPECT_EQ(found.portPath(), "2-1.2");
    EXPECT_EQ(found.cardName, "Orva Q5");
    ASSERT_EQ(found.ports.size(), 1u);
    EXPECT_EQ(found.ports[0].node, folder.file("dev/snd/midiC3D0"));
    // The programmer's port: the kernel names it after the product string.
    EXPECT_EQ(DefaultPortName(found, 0), "ORVA:Q5 MIDI 1");

    {
        Node node(found.ports[0].node);
        ASSERT_GE(node.fd, 0);
        const Bytes entry = Standard(pr::CMD_BOOTLOADER);
        ASSERT_TRUE(node.send(entry));
        EXPECT_EQ(node.reply(), entry);  // acknowledged with its own frame
        ASSERT_TRUE(node.send(Standard(pr::CMD_VERSION)));
        const Bytes reply = node.reply();
        pr::StandardVersion version;
        ASSERT_TRUE(pr::StandardReplyVersion(reply.data(), reply.size(), &version));
        EXPECT_EQ(version.productID, 0x0001);
        EXPECT_EQ(version.major, '1');
        EXPECT_EQ(version.minor, '0');
        EXPECT_EQ(version.build, '3');
    }
    // The host closed the node; the device goes on and answers the next host.
    {
        Node node(found.ports[0].node);
        ASSERT_GE(node.fd, 0);
        ASSERT_TRUE(node.send(Standard(pr::CMD_VERSION)));
        EXPECT_FALSE(node.reply().empty());
    }

    EXPECT_EQ(device.stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.file("sys/class/sound/midiC3D0"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.file("dev/snd/midiC3D0"))));
    EXPECT_TRUE(ScanRawMidi(RootsIn(folder)).devices.empty());
    EXPECT_EQ(device.flash().size(), pr::kStandardImageSize);
}

TEST(DeviceProcess, Tl8ResetTakesTheCardAwayAndBringsItBackUnderTheSameKey) {
    TempFolder folder;
    DeviceProcess device(folder,
                         {"--kind", "tl8", "--card", "1", "--offline-after-reset-ms", "50", "--reboot-ms", "400"});
    ASSERT_TRUE(device.waitReady());
    const ScanResult before = ScanRawMidi(RootsIn(folder));
    ASSERT_EQ(before.devices.size(), 1u);
    EXPECT_EQ(before.devices[0].productID, 0x0108);
    EXPECT_EQ(before.devices[0].card, 1);

    {
        Node node(before.devices[0].ports.at(0).node);
        ASSERT_GE(node.fd, 0);
        ASSERT_TRUE(node.send(Tl8({pr::CMDBOOTLOADER})));
        EXPECT_EQ(Tl8Payload(node.reply()), Bytes{pr::CMDBOOTLOADER});
        ASSERT_TRUE(node.send(Tl8({pr::CMDRESET})));
        EXPECT_TRUE(node.hungUp(2000));
    }
    EXPECT_TRUE(WaitUntil([&] { return ScanRawMidi(RootsIn(folder)).devices.empty(); }, 2000));

    ScanResult after;
    ASSERT_TRUE(WaitUntil([&] {
        after = ScanRawMidi(RootsIn(folder));
        return after.devices.size() == 1;
    }));
    EXPECT_EQ(after.devices[0].key, before.devices[0].key);
    EXPECT_EQ(after.devices[0].card, 2);
    Node node(after.devices[0].ports.at(0).node);
    ASSERT_GE(node.fd, 0);
    ASSERT_TRUE(node.send(Tl8({pr::CMDBOOTLOADER})));  // back in its application: enters again
    EXPECT_EQ(Tl8Payload(node.reply()), Bytes{pr::CMDBOOTLOADER});
    EXPECT_EQ(device.stop(), 0);
}

// SIGUSR1 pulls the cable: the host's node hangs up and the card goes, the
// device hears nothing; SIGUSR2 plugs it in again, as a new card that
// answers.
TEST(DeviceProcess, UnplugAndPlugInOnCommand) {
    TempFolder folder;
    DeviceProcess device(folder, {"--kind", "standard", "--card", "1"});
    ASSERT_TRUE(device.waitReady());
    const ScanResult before = ScanRawMidi(RootsIn(folder));
    ASSERT_EQ(before.devices.size(), 1u);
    {
        Node node(before.devices[0].ports.at(0).node);
        ASSERT_GE(node.fd, 0);
        ASSERT_TRUE(node.send(Standard(pr::CMD_BOOTLOADER)));
        EXPECT_FALSE(node.reply().empty());
        device.signal(SIGUSR1);
        EXPECT_TRUE(node.hungUp(2000));
    }
    EXPECT_TRUE(WaitUntil([&] { return ScanRawMidi(RootsIn(folder)).devices.empty(); }, 2000));

    device.signal(SIGUSR2);
    ScanResult after;
    ASSERT_TRUE(WaitUntil([&] {
        after = ScanRawMidi(RootsIn(folder));
        return after.devices.size() == 1;
    }));
    EXPECT_EQ(after.devices[0].key, before.devices[0].key);
    Node node(after.devices[0].ports.at(0).node);
    ASSERT_GE(node.fd, 0);
    ASSERT_TRUE(node.send(Standard(pr::CMD_BOOTLOADER)));
    EXPECT_EQ(node.reply(), Standard(pr::CMD_BOOTLOADER));
    EXPECT_EQ(device.stop(), 0);
}

// A mistake on the command line ends with 2, as with the other programs.
TEST(DeviceProcess, WrongOptionsEndWithTwo) {
    const std::vector<std::vector<std::string>> cases = {{"--bogus"},
                                                         {"--card", "999", "--root", "/tmp"},
                                                         {"--udc", "dummy_udc.0", "--root", "/tmp"},
                                                         {"--gadget", "--in-ports", "0", "--out-ports", "0"},
                                                         {}};
    for (const auto& options : cases) {
        SCOPED_TRACE(::testing::PrintToString(options));
        EXPECT_EQ(RunProcess(DeviceProcess::Program(), options).status, 2);
    }
}

// Active sensing flows while the node is open and never lands inside a reply;
// replies keep the device's reply time; a reply due while nobody holds the node
// is gone, as the kernel drops what no one reads.
TEST(DeviceProcess, ActiveSensingReplyTimesAndAClosedNode) {
    TempFolder folder;
    DeviceProcess device(folder, {"--kind", "standard", "--active-sensing", "20", "--reply-latency-us", "40000"});
    ASSERT_TRUE(device.waitReady());
    const std::string path = folder.file("dev/snd/midiC1D0");
    {
        Node node(path);
        ASSERT_GE(node.fd, 0);
        ASSERT_TRUE(node.send(Standard(pr::CMD_BOOTLOADER)));  // answered 40 ms later, to nobody
    }
    // Well past the reply's time, with room for a loaded machine or a
    // sanitizer build, before the node is opened again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    Node node(path);
    ASSERT_GE(node.fd, 0);
    Bytes others;
    EXPECT_TRUE(node.reply(300, &others).empty());
    EXPECT_GE(others.size(), 2u);
    EXPECT_EQ(others, Bytes(others.size(), 0xFE));
    for (int i = 0; i < 5; ++i) {
        const auto sent = Clock::now();
        ASSERT_TRUE(node.send(Standard(pr::CMD_BOOTLOADER)));
        EXPECT_EQ(node.reply(), Standard(pr::CMD_BOOTLOADER));
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(40));
    }
    EXPECT_EQ(device.stop(), 0);
}

}  // namespace
