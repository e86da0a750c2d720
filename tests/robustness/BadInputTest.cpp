// Bad inputs of every kind, each with a clear result and nothing lost:
// configurations, image files, replies from the device and names longer than
// their buffers. "Nothing lost" means: no crash, no success claimed for an
// update that did not happen, the image file left as it was, no descriptor
// left open, and a device that a later good run still updates.
#include "tests/robustness/RobustnessSupport.h"
#include "tests/support/ProcessRunner.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/Platform.h"
#include "windows-programmer/ProgramFirmware.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace orva::test {
namespace {

using update::ORVA_FILE_FAIL;
using update::ORVA_FOUND_NONE;
using update::ORVA_PLIST_READ_FAIL;
using update::ORVA_SUCCESS;

// Each test gets its own SimWorld, a quiet log installed in SetUp, quiet standard output and a
// 1500-byte pattern image.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override { platform::current().log = &quietLog; }

    // The standard device, and a good bundle for it.
    emu::EmulatedDevice& addDevice(emu::Protocol protocol = emu::Protocol::Standard, emu::Identity id = {}) {
        emu::EmulatedDevice& d = world.addDevice(protocol, std::move(id));
        world.writeSingleModelBundle(protocol, image);
        return d;
    }
    // A good run must still update the device afterwards.
    void expectGoodRunCompletes(emu::EmulatedDevice& device) {
        // Clears faults, power-cycles the device, lets 3000 of world time pass and rewrites the
        // bundle, since a case may have left a bad configuration behind; then a whole run must
        // succeed.
        device.setFaults({});
        device.powerCycle();
        world.runFor(3000);
        world.writeSingleModelBundle(device.protocol(), image);
        const UpdaterRunOutcome run = RunWholeUpdate(world);
        EXPECT_TRUE(run.succeeded()) << run.describe();
    }

    QuietStandardOutput quiet;
    SimWorld world;
    QuietLog quietLog;
    const std::vector<uint8_t> image = PatternImage(1500, 3);
};

// ---- Configuration ----------------------------------------------------------------

std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// A well-formed entry for product 0x0001 naming image.bvu, so each case below breaks exactly one
// thing.
const char kGoodEntry[] =
    "<dict><key>PID</key><string>0x0001</string><key>Binfile</key><string>image.bvu</string></dict>";

TEST_F(BadInput, ConfigurationsOfTheWrongShapeEndTheSearchWithResult11) {
    emu::EmulatedDevice& device = addDevice();
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"VID is a number", Plist(std::string("<dict><key>VID</key><integer>7994</integer><key>PIDs</key><array>") +
                                  kGoodEntry + "</array></dict>")},
        {"VID is not hexadecimal", Plist(std::string("<dict><key>VID</key><string>ZZ</string><key>PIDs</key><array>") +
                                         kGoodEntry + "</array></dict>")},
        {"VID is empty", Plist(std::string("<dict><key>VID</key><string></string><key>PIDs</key><array>") + kGoodEntry +
                               "</array></dict>")},
        {"VID is missing", Plist(std::string("<dict><key>PIDs</key><array>") + kGoodEntry + "</array></dict>")},
        {"PIDs is a dictionary",
         Plist(std::string("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</key>") + kGoodEntry + "</dict>")},
        {"PIDs is missing", Plist("<dict><key>VID</key><string>0x1F3A</string></dict>")},
        {"an entry is a string", Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</"
                                       "key><array><string>0x0001</string></array></dict>")},
        {"PID is a number", Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</key><array><dict><key>PID</"
                                  "key><integer>1</integer></dict></array></dict>")},
        {"PID is not hexadecimal", Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</"
                                         "key><array><dict><key>PID</key><string>one</string></dict></array></dict>")},
        {"Binfile is a number", Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</"
                                      "key><array><dict><key>PID</key><string>0x0001</string>"
                                      "<key>Binfile</key><integer>5</integer></dict></array></dict>")},
        {"TL8Protocol is an array", Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</"
                                          "key><array><dict><key>PID</key><string>0x0001</string>"
                                          "<key>TL8Protocol</key><array/></dict></array></dict>")},
        {"Model is a dictionary", Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</"
                                        "key><array><dict><key>PID</key><string>0x0001</string>"
                                        "<key>Model</key><dict/></dict></array></dict>")},
        {"the root is an array", Plist("<array><string>0x1F3A</string></array>")},
        {"not a property list", "VID=0x1F3A\nPIDs=0x0001\n"},
        {"an empty file", ""},
        {"XML cut off", Plist("<dict><key>VID</key><string>0x1F3A").substr(0, 80)},
        // A binary list whose dictionary key holds a NUL (libplist aborts on it).
        {"a binary key with a NUL", std::string("bplist00\xd1\x01\x02\x52\x61\x00\x51\x62\x08\x0b\x0e", 15) +
                                        std::string(6, '\0') + std::string("\x01\x01", 2) + std::string(7, '\0') +
                                        std::string("\x03", 1) + std::string(15, '\0') + std::string("\x10", 1)},
    };
    // For every case the read fails before any search, and the device receives nothing.
    // clearReceived makes each case's check stand alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.clearReceived();
        world.writeConfigXml(c.contents);
        const UpdaterRunOutcome run = RunWholeUpdate(world);
        EXPECT_EQ(run.searchResult, ORVA_PLIST_READ_FAIL) << run.describe();
        EXPECT_FALSE(run.searched);
        EXPECT_TRUE(device.received().empty()) << "nothing goes to the device";
    }
    world.removeConfig();
    // A missing configuration gives the same result as a malformed one.
    EXPECT_EQ(RunWholeUpdate(world).searchResult, ORVA_PLIST_READ_FAIL) << "a missing orva.plist";
    // The scanner reads hexadecimal digits as far as they go, as the system's
    // does: "0xZZ" is 0, a vendor no device has.
    world.writeConfigXml(Plist(std::string("<dict><key>VID</key><string>0xZZ</string><key>PIDs</key><array>") +
                               kGoodEntry + "</array></dict>"));
    // A VID that parses to 0 gets through reading and ends the search with no device, not with
    // result 11.
    EXPECT_EQ(RunWholeUpdate(world).searchResult, ORVA_FOUND_NONE);
    expectGoodRunCompletes(device);
}

TEST_F(BadInput, ConfigurationLargerThanSixteenMiBIsRefused) {
    emu::EmulatedDevice& device = addDevice();
    // More than 17 MiB of padding inside the string puts the file above the 16 MiB limit, even
    // though the list is otherwise valid.
    std::string big =
        Plist(std::string("<dict><key>VID</key><string>0x1F3A</string><key>Pad</key><string>") +
              std::string(17u << 20, 'x') + "</string><key>PIDs</key><array>" + kGoodEntry + "</array></dict>");
    world.writeConfigXml(big);
    EXPECT_EQ(RunWholeUpdate(world).searchResult, ORVA_PLIST_READ_FAIL);
    expectGoodRunCompletes(device);
}

TEST_F(BadInput, AnEnormousPidsArrayIsSearchedToItsEnd) {
    emu::EmulatedDevice& device = addDevice();
    // 50000 entries whose product IDs no device carries.
    std::string none;
    // Product IDs 0x2000 + i % 0x1000, that is 0x2000 to 0x2FFF repeated about twelve times; none
    // is 0x0001.
    for (int i = 0; i < 50000; ++i) {
        char pid[64];
        std::snprintf(pid, sizeof pid, "<dict><key>PID</key><string>0x%04X</string></dict>", 0x2000 + (i % 0x1000));
        none += pid;
    }
    world.writeConfigXml(
        Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</key><array>" + none + "</array></dict>"));
    EXPECT_EQ(RunWholeUpdate(world).searchResult, ORVA_FOUND_NONE);
    // The good entry comes after all 50000 others, so finding the device shows the search reaches
    // the array's end.
    world.writeConfigXml(Plist("<dict><key>VID</key><string>0x1F3A</string><key>PIDs</key><array>" + none + kGoodEntry +
                               "</array></dict>"));
    // Puts in place the image that kGoodEntry names.
    world.writeResource("image.bvu", image);
    const UpdaterRunOutcome run = RunWholeUpdate(world);
    EXPECT_TRUE(run.succeeded()) << run.describe();
    // Exactly one checksum shows that one upload ran to its end.
    EXPECT_EQ(device.checksumsReceived(), 1u);
}

// ---- Image files ----------------------------------------------------------------------

// A Unix socket: it exists, but opening it for reading fails even for root.
std::string MakeSocketFile(const std::string& path) {
    // Binding creates the socket file at path; closing the socket leaves the file on disk.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(s);
    return path;
}

// Replaces the descriptor behind the open image by a directory's, so the next
// read from it fails.
bool BreakOpenImage(const std::string& path) {
    // Resolves path, then looks through descriptors 3 to 1023 via /proc/self/fd for one whose link
    // matches. It dup2s a directory descriptor onto the match, so later reads fail with EISDIR.
    // Returns false if no descriptor is open on the file.
    char wanted[PATH_MAX];
    if (realpath(path.c_str(), wanted) == nullptr) return false;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[PATH_MAX];
        const std::string at = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        // readlink does not add a terminating NUL, hence the room kept for one and the explicit
        // store.
        link[n] = '\0';
        if (std::strcmp(link, wanted) == 0) {
            const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
            const bool ok = ::dup2(dir, fd) == fd;
            ::close(dir);
            return ok;
        }
    }
    return false;
}

TEST_F(BadInput, UpdaterImagesThatCannotBeReadEndWithResult6) {
    emu::EmulatedDevice& device = addDevice();
    const std::string dir = world.folder.file("images");
    ::mkdir(dir.c_str(), 0755);
    const std::string fifo = dir + "/pipe.bvu";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = MakeSocketFile(dir + "/socket.bvu");
    // Counted once; every case must leave the process with the same number of open descriptors.
    const size_t fds = OpenFileDescriptors();

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"a directory", dir},
        {"a pipe without a writer", fifo},
        {"a socket", socketPath},
        {"a missing file", dir + "/missing.bvu"},
        {"a path longer than the system allows", dir + "/" + std::string(5000, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device.clearReceived();
        RunHooks hooks;
        // The custom path is set before connecting, so the open fails at connect time and
        // connectResult carries ORVA_FILE_FAIL.
        hooks.beforeConnect = [&c](update::Updater& u) { u.setCustomBinPath(c.path.c_str()); };
        const UpdaterRunOutcome run = RunWholeUpdate(world, hooks);
        EXPECT_EQ(run.connectResult, ORVA_FILE_FAIL) << run.describe();
        EXPECT_TRUE(device.received().empty()) << "nothing goes to the device";
        EXPECT_EQ(OpenFileDescriptors(), fds);
    }

    // A read that fails in the middle of the upload: result 6, no checksum sent.
    {
        SCOPED_TRACE("a read failing mid-upload");
        // The image's bytes are saved first so the file can be compared after the broken upload.
        const std::string path = world.resourcePath("image.bvu");
        std::string original;
        {
            std::ifstream before(path, std::ios::binary);
            original.assign(std::istreambuf_iterator<char>(before), std::istreambuf_iterator<char>());
        }
        device.clearReceived();
        RunHooks hooks;
        // ASSERT inside the hook ends only the hook; the upload still runs.
        hooks.beforeUpgrade = [&path](update::Updater&) { ASSERT_TRUE(BreakOpenImage(path)); };
        const UpdaterRunOutcome run = RunWholeUpdate(world, hooks);
        ASSERT_EQ(run.finalResults.size(), 1u) << run.describe();
        EXPECT_EQ(run.finalResults[0], ORVA_FILE_FAIL);
        EXPECT_EQ(run.finalTexts[0], "Upload failed - Cannot read update file");
        EXPECT_EQ(device.checksumsReceived(), 0u);
        EXPECT_EQ(OpenFileDescriptors(), fds);
        std::ifstream after(path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), original)
            << "the image file is left as it was";
    }
    expectGoodRunCompletes(device);
}

TEST_F(BadInput, ProgrammerImagesThatCannotBeReadFailTheUpdate) {
    // The programmer tool's image path is replaced in turn by each kind of unreadable file.
    ProgrammerWorld rig;
    rig.attachDevice();
    const std::string imagePath = rig.imagePath();
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a directory", [&] { ::mkdir(imagePath.c_str(), 0755); }},
        {"a pipe without a writer", [&] { ::mkfifo(imagePath.c_str(), 0644); }},
        {"a socket", [&] { MakeSocketFile(imagePath); }},
        {"a missing file", [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove and rmdir clear whatever the previous case left, whether a file, FIFO, socket or
        // directory.
        std::remove(imagePath.c_str());
        ::rmdir(imagePath.c_str());
        c.make();
        rig.device.clearReceived();
        // In a child process, so that an open that never returns shows as such.
        const int code = RunForked([&rig] { return rig.runUpdate().result; }, 10000);
        EXPECT_EQ(code, programmer::PROGRAM_FAILED) << "-1: still waiting after 10 s";
        EXPECT_TRUE(rig.device.received().empty());
    }
    std::remove(imagePath.c_str());
    ::rmdir(imagePath.c_str());
    // After the bad cases, a 3000-byte image must still program.
    rig.writeImage(PatternImage(3000, 4));
    EXPECT_EQ(rig.runUpdate().result, programmer::PROGRAM_SUCCEEDED);
}

// ---- Replies -------------------------------------------------------------------------

enum class Mangle { Short, NoStart, NeverEnds, RealTimeInside };

// Device-to-host sink that rewrites each reply as chosen by how, then passes it on to the world's
// MIDI layer with the same ref and time.
struct Mangler {
    SimWorld* world = nullptr;
    platform::midi::Ref ref = 0;
    Mangle how = Mangle::Short;

    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
        auto* self = static_cast<Mangler*>(context);
        std::vector<uint8_t> r(bytes, bytes + length);
        switch (self->how) {
        case Mangle::Short:  // cut after six bytes, still closed by 0xF7
            // Only replies longer than 7 bytes are cut: a 20-byte reply becomes its first 6 bytes
            // plus 0xF7, 7 bytes in all.
            if (r.size() > 7) {
                r.resize(6);
                r.push_back(0xF7);
            }
            break;
        case Mangle::NoStart:
            // A reply that does not start with 0xF0 passes unchanged.
            if (!r.empty() && r.front() == 0xF0) r.erase(r.begin());
            break;
        case Mangle::NeverEnds:
            if (!r.empty() && r.back() == 0xF7) r.pop_back();
            break;
        case Mangle::RealTimeInside:  // a timing clock and an active sensing byte
            // Replies longer than 6 bytes get the two bytes at index 5, two bytes longer than
            // before.
            if (r.size() > 6) r.insert(r.begin() + 5, {0xF8, 0xFE});
            break;
        }
        self->world->midi.toHost(self->ref, r.data(), r.size(), atUs);
    }
};

TEST_F(BadInput, RepliesOfTheWrongShapeEndInAFailureNeverASuccess) {
    const struct {
        const char* name;
        emu::Protocol protocol;
        Mangle how;
        int failure;  // the connection's result, or the upload's when it connected
    } cases[] = {
        // Any complete message acknowledges; the version reply is too short.
        {"standard, short", emu::Protocol::Standard, Mangle::Short, update::ORVA_VERSION_FAIL},
        {"standard, no 0xF0", emu::Protocol::Standard, Mangle::NoStart, update::ORVA_BOOTLOADER_FAIL},
        {"standard, never ends", emu::Protocol::Standard, Mangle::NeverEnds, update::ORVA_BOOTLOADER_FAIL},
        // Bytes inside a reply are kept as they come: the version shows
        // shifted, and no read-back ever matches its block.
        {"standard, real-time bytes inside", emu::Protocol::Standard, Mangle::RealTimeInside,
         update::ORVA_WRITE_VERIFY_FAIL},
        {"TL8, short", emu::Protocol::TL8, Mangle::Short, update::ORVA_BOOTLOADER_FAIL},
        {"TL8, no 0xF0", emu::Protocol::TL8, Mangle::NoStart, update::ORVA_BOOTLOADER_FAIL},
        {"TL8, never ends", emu::Protocol::TL8, Mangle::NeverEnds, update::ORVA_BOOTLOADER_FAIL},
        {"TL8, real-time bytes inside", emu::Protocol::TL8, Mangle::RealTimeInside, update::ORVA_BOOTLOADER_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimWorld local;
        platform::current().log = &quietLog;
        emu::EmulatedDevice& device = local.addDevice(c.protocol);
        local.writeSingleModelBundle(c.protocol, image);
        Mangler mangler{&local, local.refOf(device), c.how};
        device.setHostSink(&Mangler::toHost, &mangler);
        const UpdaterRunOutcome run = RunWholeUpdate(local);
        EXPECT_FALSE(run.claimedSuccess()) << run.describe();
        // The failure is connectResult when it is positive, else the first final result, else -1
        // when there is neither.
        const int failure = run.connectResult > 0      ? run.connectResult
                            : run.finalResults.empty() ? -1
                                                       : run.finalResults[0];
        EXPECT_EQ(failure, c.failure) << run.describe();
        // In every case the image is closed and no checksum reaches the device.
        EXPECT_TRUE(run.imageClosed);
        EXPECT_EQ(device.checksumsReceived(), 0u);
    }
}

TEST_F(BadInput, OversizedRepliesAreCutAtTheBufferAndStillServe) {
    for (emu::Protocol protocol : {emu::Protocol::Standard, emu::Protocol::TL8}) {
        SCOPED_TRACE(protocol == emu::Protocol::TL8 ? "TL8" : "standard");
        SimWorld local;
        platform::current().log = &quietLog;
        emu::EmulatedDevice& device = local.addDevice(protocol);
        local.writeSingleModelBundle(protocol, image);
        emu::FaultPlan plan;
        plan.oversizedReplies = true;  // 2064 data bytes before the 0xF7
        device.setFaults(plan);
        const UpdaterRunOutcome run = RunWholeUpdate(local);
        // The reply is cut at the buffer, and the update still succeeds for both protocols.
        EXPECT_TRUE(run.succeeded()) << run.describe();
    }
}

// ---- Names ------------------------------------------------------------------------------

TEST_F(BadInput, AModelNameLongerThanTheNameBufferIsCutNotOverrun) {
    emu::Identity id;
    // A 603-character model name; the found name must be shorter than 600 and all 'M', so the cut
    // keeps a prefix and the " Q5" at the end is lost.
    id.model = std::string(600, 'M') + " Q5";
    id.name = id.model;
    emu::EmulatedDevice& device = addDevice(emu::Protocol::Standard, id);
    const UpdaterRunOutcome run = RunWholeUpdate(world);
    EXPECT_TRUE(run.succeeded()) << run.describe();
    EXPECT_FALSE(run.foundName.empty());
    EXPECT_LT(run.foundName.size(), 600u) << "the name is cut to its buffer";
    EXPECT_EQ(run.foundName, std::string(run.foundName.size(), 'M'));
    (void)device;
}

}  // namespace
}  // namespace orva::test
