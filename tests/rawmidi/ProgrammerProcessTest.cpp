// q5-programmer without --emulate, as a separate process, against orva-device
// on a pseudo-terminal laid out as the kernel lays out a USB-MIDI device: it
// finds the device by its port name and updates it. Real time: a whole update
// of the sample image and one device that falls silent; each run's time is
// printed for the performance notes.
#include "Common/Update/protocol/Protocol.h"
#include "tests/support/DeviceProcess.h"
#include "tests/support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using orva::test::DeviceProcess;
using orva::test::RunProcess;
using orva::test::TempFolder;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The programmer with the sample image beside it, the device's tree, and
// the raw MIDI roots pointed at the device's tree for the programmer's process.
class ProgrammerAgainstDevice : public ::testing::Test {
protected:
    ProgrammerAgainstDevice() {
        fs::copy_file(Q5_PROGRAMMER_PATH, folder.file("q5-programmer"));
        fs::copy_file(std::string(ORVA_BUNDLE_DIR) + "/OrvaQ5.bvu", folder.file("OrvaQ5.bvu"));
        setenv("ORVA_SYSFS_ROOT", (root() + "/sys").c_str(), 1);
        setenv("ORVA_DEV_DIR", (root() + "/dev/snd").c_str(), 1);
        setenv("ORVA_PROC_ROOT", (root() + "/proc").c_str(), 1);
    }
    ~ProgrammerAgainstDevice() override {
        unsetenv("ORVA_SYSFS_ROOT");
        unsetenv("ORVA_DEV_DIR");
        unsetenv("ORVA_PROC_ROOT");
    }
    std::string root() const { return deviceRoot.path(); }
    orva::test::ProcessResult runProgrammer(const char* what) {
        const auto start = std::chrono::steady_clock::now();
        auto result = RunProcess(folder.file("q5-programmer"), {"--yes"});
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("q5-programmer against orva-device, %s: %lld ms\n", what, static_cast<long long>(ms));
        return result;
    }
    // The device's memory after an update of the stored image: the image
    // descrambled, as the programmer writes it.
    Bytes descrambledImage() const {
        Bytes plain = ReadAll(folder.file("OrvaQ5.bvu"));
        orva::protocol::Descrambler descrambler;
        descrambler.DescrambleBlock(plain.data(), plain.size());
        return plain;
    }
    TempFolder folder;      // the program and its image
    TempFolder deviceRoot;  // sys/, dev/snd/, proc/ of the device
};

TEST_F(ProgrammerAgainstDevice, UpdatesTheDeviceFoundByItsPortName) {
    DeviceProcess device(deviceRoot, {"--kind", "standard"});
    ASSERT_TRUE(device.waitReady());

    const auto result = runProgrammer("whole update of the sample image");
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Firmware update completed successfully."), std::string::npos) << result.out;
    ASSERT_EQ(device.stop(), 0);
    const Bytes flash = device.flash();
    ASSERT_EQ(flash.size(), orva::protocol::kStandardImageSize);
    EXPECT_TRUE(flash == descrambledImage()) << "the device holds the descrambled image";
}

TEST_F(ProgrammerAgainstDevice, ADeviceThatFallsSilentDuringTheWritesEndsInTheErrorBox) {
    // Bootloader, version and erase answered, then ten blocks (a write and a
    // read each): the eleventh block's exchanges go unanswered.
    DeviceProcess device(deviceRoot, {"--kind", "standard", "--silent-after", "23"});
    ASSERT_TRUE(device.waitReady());

    const auto result = runProgrammer("device silent after ten blocks");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("There was an error during the firmware update."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("completed successfully"), std::string::npos);
}

// A port that cannot be opened is said at once, with the system's reason,
// and nothing is sent.
TEST_F(ProgrammerAgainstDevice, APortThatCannotBeOpenedIsSaidAtOnce) {
    DeviceProcess device(deviceRoot, {"--kind", "standard"});
    ASSERT_TRUE(device.waitReady());
    std::string node;
    for (const auto& entry : fs::directory_iterator(root() + "/dev/snd")) {
        if (entry.path().filename().string().rfind("midiC", 0) == 0) node = entry.path().string();
    }
    ASSERT_FALSE(node.empty());
    fs::remove(node);
    fs::create_directory_symlink(root() + "/sys", node);

    const auto result = runProgrammer("port that cannot be opened");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Cannot open " + node + ": Is a directory."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("There was an error during the firmware update."), std::string::npos) << result.out;
}

}  // namespace
