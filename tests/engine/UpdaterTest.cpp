// The Updater on the simulated world: life cycle, configuration, device search,
// driver check, image file, connection and bootloader entry, and its reports.
#include "Common/Update/Midi.h"
#include "Common/Update/Updater.h"
#include "Common/Update/protocol/Protocol.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <filesystem>

using namespace orva;
using namespace orva::update;
namespace pm = orva::platform::midi;
using M = iUpdate::Method;
using Bytes = std::vector<uint8_t>;

namespace {

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds, so the total is off by a constant; tests only compare two counts, so the offset
// cancels. If the directory cannot be opened, it returns 0.
size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Builds a complete entry from a PID string and a short name. For example, entry("0001", "Q5")
// gives expectedName "Orva Q5", binfile "Q5.bvu", version "2.0.0" and model "Q5"; the FindOrva
// table expects texts such as "Orva A" built this way.
test::ConfigEntry entry(const char* pid, const char* name) {
    test::ConfigEntry e;
    e.pid = pid;
    e.expectedName = std::string("Orva ") + name;
    e.binfile = std::string(name) + ".bvu";
    e.version = "2.0.0";
    e.model = name;
    return e;
}

// Wraps key/value XML in a plist root dictionary. An empty body gives an empty dictionary, which
// is how the driver table produces an Info.plist with no readable version.
std::string plistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

// Builds the bytes the Updater is expected to send for a payload-free standard command; n is the
// length BuildStandardFrame reports, so the vector holds only the used part of the buffer.
Bytes standardFrame(uint8_t command) {
    uint8_t frame[protocol::kStandardFrameMax];
    const size_t n = protocol::BuildStandardFrame(command, 0, nullptr, 0, frame, sizeof frame);
    return Bytes(frame, frame + n);
}

// Same for TL8: the command byte is the whole payload of the message.
Bytes tl8Message(uint8_t command) {
    uint8_t msg[protocol::kTl8MaxMessage];
    const size_t n = protocol::BuildTl8Message(&command, 1, msg, sizeof msg);
    return Bytes(msg, msg + n);
}

// Each test starts with the world made by the base fixture and an Updater that is already started
// with a new recording delegate.
class UpdaterTest : public test::SimWorldTest {
protected:
    void SetUp() override {
        test::SimWorldTest::SetUp();
        makeUpdater();
    }
    // The Updater is destroyed before the base fixture tears down the world, so it never outlives
    // the services it was started against.
    void TearDown() override {
        updater.reset();
        test::SimWorldTest::TearDown();
    }
    // A new delegate each time gives every case report counts that start at zero; it is set before
    // start() so nothing start() reports can be missed.
    void makeUpdater() {
        delegate = std::make_shared<test::RecordingDelegate>();
        updater = std::make_unique<Updater>();
        updater->setDelegate(delegate);
        updater->start();
    }
    // A new world and a new Updater (for tables of cases).
    void fresh() {
        // The order matters: the old Updater goes before the world it was started in, and the new
        // Updater is made only once the new world exists.
        updater.reset();
        world.reset();
        world = std::make_unique<test::SimWorld>();
        makeUpdater();
    }
    // Registers only a MIDI device entry, with no emulated protocol behind it, so it can be found
    // but not talked to.
    pm::Ref addPlain(uint16_t pid, int32_t uniqueID, const std::string& model, bool offline = false) {
        pm::VirtualMidiServices::DeviceInfo info;
        // Vendor 0x1F3A sits in the high 16 bits and the PID in the low 16 bits; for example, pid
        // 1 gives 0x1F3A0001.
        info.usbVendorProduct = static_cast<int32_t>(0x1F3Au << 16 | pid);
        info.uniqueID = uniqueID;
        info.model = model;
        info.offline = offline;
        return world->midi.addDevice(info);
    }
    // Writes a configuration with one entry (PID 0001, image "Q5.bvu") and the image.
    void configureOne(bool tl8, const std::string& version = "2.0.0", bool writeImage = true) {
        // The version is written into the entry and later reported as the image version;
        // writeImage false leaves the configured image absent, which is how the connect table
        // produces its missing-image cases.
        test::ConfigEntry e = entry("0001", "Q5");
        e.version = version;
        e.tl8 = tl8;
        world->writeConfig(test::Config{"0x1F3A", std::nullopt, true, {e}});
        if (writeImage) world->writeResource("Q5.bvu", Bytes(300, 0x5A));
    }

    // Log lines that are exactly the text.
    size_t wholeLines(const std::string& text) const {
        // std::count compares whole strings, so a line carrying any extra prefix or suffix is not
        // counted, unlike log.count.
        const auto lines = world->log.lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }

    // Only the fixture owns the delegate; after it is reset in
    // DelegatesWithoutMethodsReceiveNothing, the Updater is expected to drop reports rather than
    // keep the delegate alive.
    std::shared_ptr<test::RecordingDelegate> delegate;
    std::unique_ptr<Updater> updater;
};

}  // namespace

// A fresh Updater has a started client but no configuration data: the model falls back to "Orva",
// and no paths, ports or readiness flags are set.
TEST_F(UpdaterTest, FreshObjectAndItsStops) {
    EXPECT_TRUE(updater->bMidiClientStarted());
    EXPECT_EQ(updater->driverVersion(), "Not checked");
    EXPECT_EQ(updater->model(), "Orva");
    EXPECT_FALSE(updater->usesTL8Protocol() || updater->bMidiIOStarted() || updater->bReadyForConnection() ||
                 updater->bReadyForUpgrade());
    EXPECT_EQ(updater->binPath(), std::nullopt);
    EXPECT_EQ(updater->getUpgradeFileName(), std::nullopt);

    // stopMidiIO on a closed port pair is a no-op, and shutdown returns true both the first and
    // the second time; none of these steps reports to the delegate.
    updater->stopMidiIO();  // nothing open: nothing happens
    EXPECT_TRUE(updater->shutdown());
    EXPECT_FALSE(updater->bMidiClientStarted());
    EXPECT_TRUE(updater->shutdown());
    EXPECT_TRUE(delegate->events().empty());
}

// The fixture's Updater is released and the MIDI module reset first, so that the next client
// creation goes through the failure the world is told to produce.
TEST_F(UpdaterTest, MidiClientThatCannotStartIsOnlyLogged) {
    updater.reset();
    // A failed client start is only logged; no report reaches the delegate, and a later shutdown
    // has nothing to stop.
    ResetMidiModule();
    world->midi.failClientCreate(true);
    makeUpdater();
    EXPECT_FALSE(updater->bMidiClientStarted());
    EXPECT_TRUE(world->log.contains("ERROR: Unable to start MIDI client\t(Common/Update/Updater:113)"));
    EXPECT_TRUE(delegate->events().empty());
    updater->shutdown();  // nothing to stop
    EXPECT_FALSE(updater->bMidiClientStarted());
}

// appTitle reports through searchEnded, using ORVA_PLIST_READ_FAIL, only when the configuration is
// missing or AppTitle has the wrong type. A configuration that simply lacks AppTitle returns
// nullopt silently.
TEST_F(UpdaterTest, AppTitle) {
    struct Case {
        std::optional<std::string> xml;  // nullopt: no configuration
        std::optional<std::string> title;
        std::optional<std::string> reported;  // text reported with 11
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, std::nullopt, "orva.plist not found"},
        {plistXml("<key>VID</key><string>1F3A</string>"), std::nullopt, std::nullopt},
        {plistXml("<key>AppTitle</key><string>Orva Updater</string>"), "Orva Updater", std::nullopt},
        {plistXml("<key>AppTitle</key><integer>5</integer>"), std::nullopt, "AppTitle is not a string"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each row needs its own world, so the absence of a file in the first row is not undone by
        // an earlier write.
        fresh();
        if (c.xml) world->writeConfigXml(*c.xml);
        EXPECT_EQ(updater->appTitle(), c.title);
        // Reported rows expect exactly one searchEnded; silent rows expect no event at all.
        if (c.reported) {
            ASSERT_EQ(delegate->count(M::searchEnded), 1u);
            EXPECT_EQ(delegate->last(M::searchEnded).result, ORVA_PLIST_READ_FAIL);
            EXPECT_EQ(delegate->last(M::searchEnded).text, c.reported);
        } else {
            EXPECT_TRUE(delegate->events().empty());
        }
    }
}

// Each row fixes the search result code, its text, whether findOrva returns true, and how many
// entries reached the PID matcher. For example, in "one device of each of two models" device 0 has
// PID 2 and device 1 has PID 1; both entries match, the search fails, yet the fields hold entry A
// and device 1 (unique ID 0x501, name "Dev1").
TEST_F(UpdaterTest, FindOrvaOutcomes) {
    struct Device {
        uint16_t pid;
        bool offline = false;
    };
    struct Case {
        const char* name;
        std::optional<test::Config> config;  // nullopt: the raw XML below
        std::string xml;                     // "" with no config: no file at all
        std::vector<Device> devices;
        int result;
        std::optional<std::string> text;
        bool returns;
        int matcherCalls;
        // -1 means the row checks only the fallback model and the absent expected name, not
        // matched data.
        int accepted = -1;        // entry whose data the fields hold
        int acceptedDevice = -1;  // device whose unique ID and name they hold
        bool oldLoadedDriver = false;
    };
    // B's PID is written with a 0x prefix and A's without; mPID still comes out as 2 and 1, so
    // both spellings parse.
    const test::ConfigEntry A = entry("0001", "A"), B = entry("0x0002", "B");
    test::ConfigEntry noPid;
    noPid.expectedName = "Orva X";
    // With no Binfile, binPath stays nullopt and the log prints "(null)"; with no Model, model()
    // falls back to "Orva".
    test::ConfigEntry noBinfile = A;
    noBinfile.binfile.reset();
    noBinfile.model.reset();
    auto cfg = [](std::vector<test::ConfigEntry> entries) {
        return test::Config{"0x1F3A", std::nullopt, true, std::move(entries)};
    };
    test::Config noVid = cfg({A});
    noVid.vid.reset();
    // hasPIDs false omits the PIDs key entirely, which differs from the "empty list" row, where
    // the key holds an empty array.
    test::Config noPids = cfg({});
    noPids.hasPIDs = false;
    // The VID here has no 0x prefix, while configureOne's configuration uses "0x1F3A"; both read
    // as 0x1F3A.
    const std::string vidKey = "<key>VID</key><string>1F3A</string>";

    // clang-format off
    const Case cases[] = {
        {"no configuration", std::nullopt, "", {{1}}, 11, "orva.plist not found", false, 0},
        {"unreadable configuration", std::nullopt, "not a plist", {{1}}, 11, "orva.plist not found", false, 0},
        {"VID missing", noVid, "", {{1}}, 11, "VID not found", false, 0},
        {"PIDs missing", noPids, "", {{1}}, 11, "PIDs key not found", false, 0},
        {"first entry lacks PID", cfg({noPid, A}), "", {{1}}, 11, "PID not found", false, 0},
        {"accepted entry then one without PID", cfg({A, noPid}), "", {{1}}, 11, "PID not found", false, 1, 0, 0},
        {"empty list", cfg({}), "", {{1}}, 1, std::nullopt, false, 0},
        {"two devices of one model", cfg({A, B}), "", {{1}, {1}}, 1, std::nullopt, false, 2},
        {"one device of each of two models", cfg({A, B}), "", {{2}, {1}}, 2, std::nullopt, false, 2, 0, 1},
        {"only the second model online", cfg({A, B}), "", {{2}}, 0, "Orva B", true, 2, 1, 0},
        {"entry without Binfile or Model", cfg({noBinfile}), "", {{1}}, 0, "Orva A", true, 1, 0, 0},
        {"device present but offline", cfg({A}), "", {{1, true}}, 1, std::nullopt, false, 1},
        {"driver too old and loaded", cfg({A}), "", {{1}}, 10, "Orva A", true, 1, 0, 0, true},
        {"VID not a string", std::nullopt, plistXml("<key>VID</key><integer>7994</integer>"), {{1}}, 11,
         "VID is not a string", false, 0},
        {"VID without hexadecimal digits", std::nullopt,
         plistXml("<key>VID</key><string>zz</string><key>PIDs</key><array/>"), {{1}}, 11,
         "VID is not a hexadecimal number", false, 0},
        {"PIDs not an array", std::nullopt, plistXml(vidKey + "<key>PIDs</key><dict/>"), {{1}}, 11,
         "PIDs is not an array", false, 0},
        {"entry not a dictionary", std::nullopt,
         plistXml(vidKey + "<key>PIDs</key><array><string>0001</string></array>"), {{1}}, 11,
         "PIDs entry is not a dictionary", false, 0},
        {"PID not a string", std::nullopt,
         plistXml(vidKey + "<key>PIDs</key><array><dict><key>PID</key><integer>1</integer></dict></array>"),
         {{1}}, 11, "PID is not a string", false, 0},
        {"ExpectedName not a string", std::nullopt,
         plistXml(vidKey + "<key>PIDs</key><array><dict><key>PID</key><string>1</string>"
                           "<key>ExpectedName</key><integer>1</integer></dict></array>"),
         {{1}}, 11, "ExpectedName is not a string", false, 1},
        {"TL8Protocol without a boolean reading", std::nullopt,
         plistXml(vidKey + "<key>PIDs</key><array><dict><key>PID</key><string>1</string>"
                           "<key>TL8Protocol</key><dict/></dict></array>"),
         {{1}}, 11, "TL8Protocol is not a boolean", false, 1},
    };
    // clang-format on

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.config) {
            world->writeConfig(*c.config);
        } else if (!c.xml.empty()) {
            world->writeConfigXml(c.xml);
        }
        // Both images are always written, so no row fails on a missing image file.
        world->writeResource("A.bvu", Bytes(10, 1));
        world->writeResource("B.bvu", Bytes(10, 2));
        // Device i gets unique ID 0x500 + i and name "Dev" + i, which the accepted-device checks
        // below rebuild from acceptedDevice.
        for (size_t i = 0; i < c.devices.size(); ++i) {
            addPlain(c.devices[i].pid, static_cast<int32_t>(0x500 + i), "Dev" + std::to_string(i),
                     c.devices[i].offline);
        }
        // Version 1.9 is below the minimum 1.10, and the driver is marked loaded, which is the one
        // combination the driver table treats as failing; findOrva still returns true and keeps
        // the device.
        if (c.oldLoadedDriver) {
            const std::string kext = world->folder.file("Orva.kext");
            std::filesystem::create_directories(kext + "/Contents");
            world->folder.write("Orva.kext/Contents/Info.plist",
                                plistXml("<key>CFBundleVersion</key><string>1.9</string>"));
            world->drivers.install("com.orva.driver", kext, true);
            updater->setBundleID("com.orva.driver");
            updater->setMinDriverVersion("1.10");
        }

        // The return value and bReadyForConnection always agree, and each search ends with exactly
        // one searchEnded and no other report.
        EXPECT_EQ(updater->findOrva(), c.returns);
        EXPECT_EQ(updater->bReadyForConnection(), c.returns);
        ASSERT_EQ(delegate->count(M::searchEnded), 1u);
        EXPECT_EQ(delegate->events().size(), 1u);
        EXPECT_EQ(delegate->last(M::searchEnded).result, c.result);
        EXPECT_EQ(delegate->last(M::searchEnded).text, c.text);
        // The matcher count shows how far the search got. In "ExpectedName not a string" and
        // "TL8Protocol without a boolean reading" it is 1, so the PID is matched before those keys
        // are type-checked.
        EXPECT_EQ(world->log.count("MidiDeviceMatchingVidPid()->"), static_cast<size_t>(c.matcherCalls));

        // These fields are kept even when a later entry fails the search, as in "accepted entry
        // then one without PID".
        if (c.accepted >= 0) {
            const test::ConfigEntry& e = c.config->entries[static_cast<size_t>(c.accepted)];
            // Every table entry leaves tl8 unset, so usesTL8Protocol stays false here.
            EXPECT_EQ(updater->mPID(), e.pid == "0001" ? 1 : 2);
            EXPECT_EQ(updater->mVID(), 0x1F3A);
            EXPECT_EQ(updater->mUniqueID(), 0x500 + c.acceptedDevice);
            EXPECT_EQ(updater->foundName(), "Dev" + std::to_string(c.acceptedDevice));
            EXPECT_EQ(updater->expectedName(), e.expectedName);
            EXPECT_EQ(updater->binPath(),
                      e.binfile ? std::optional<std::string>(world->resourcePath(*e.binfile)) : std::nullopt);
            EXPECT_EQ(updater->binFileVersion(), e.version);
            EXPECT_EQ(updater->model(), e.model ? *e.model : "Orva");
            EXPECT_FALSE(updater->usesTL8Protocol());
        } else {
            EXPECT_EQ(updater->model(), "Orva");
            EXPECT_EQ(updater->expectedName(), std::nullopt);
        }
        // Only rows whose result is success or a driver-version failure are checked for the full
        // trace of a search that got as far as accepting a device.
        if (c.result == ORVA_SUCCESS || c.result == ORVA_DRIVER_VERSION_FAIL) {
            const test::ConfigEntry& e = c.config->entries[static_cast<size_t>(c.accepted)];
            // The log prints the PID in decimal without leading zeros ("0001" becomes "1"), and
            // the VID in hex without a prefix.
            const std::string pid = e.pid == "0001" ? "1" : "2";
            const std::string path = e.binfile ? world->resourcePath(*e.binfile) : "(null)";
            for (const std::string& line :
                 {std::string("-[Updater findOrva] Vid: 1F3A"),
                  "-[Updater findOrva] Pid: " + pid + " MidiDeviceMatchingVidPid()->0",
                  "-[Updater findOrva] mVID: 1F3A mPID: " + pid + " foundName: Dev" + std::to_string(c.acceptedDevice),
                  "-[Updater findOrva] binPath: " + path, std::string("-[Updater findOrva] binFileVersion: 2.0.0")}) {
                EXPECT_EQ(wholeLines(line), 1u) << line;
            }
        }
    }
}

// A TL8Protocol string "YES" counts as true. Because no bundle identifier is set, the driver check
// inside findOrva leaves the driver version at "Not found".
TEST_F(UpdaterTest, FindOrvaReadsTheBooleanOfTL8ProtocolAndClosesEarlierPorts) {
    world->writeConfigXml(
        plistXml("<key>VID</key><string>0x1F3A</string><key>PIDs</key><array><dict>"
                 "<key>PID</key><string>0001</string><key>TL8Protocol</key><string>YES</string>"
                 "</dict></array>"));
    addPlain(1, 0x77, "Q5");
    ASSERT_TRUE(updater->findOrva());
    EXPECT_TRUE(updater->usesTL8Protocol());
    EXPECT_EQ(updater->driverVersion(), "Not found");
    ASSERT_TRUE(updater->startMidiIOWithUniqueID());
    EXPECT_TRUE(updater->bMidiIOStarted());
    // A new search starts from a closed port pair.
    ASSERT_TRUE(updater->findOrva());
    EXPECT_FALSE(updater->bMidiIOStarted());
    EXPECT_EQ(delegate->count(M::searchEnded), 2u);
}

// printDeviceDictionary is static and only logs: one line per key, with the TL8 boolean shown as
// 1, plus the resolved image path. Its failures return false and log an error without reaching any
// delegate.
TEST_F(UpdaterTest, PrintDeviceDictionary) {
    test::ConfigEntry a = entry("0001", "A");
    a.tl8 = true;
    world->writeConfig(test::Config{"0x1F3A", std::nullopt, true, {a}});
    world->writeResource("A.bvu", Bytes(4, 0));
    EXPECT_TRUE(Updater::printDeviceDictionary());
    for (const std::string& line :
         {std::string("+[Updater printDeviceDictionary] Vid: 1F3A"), std::string("dict[PID] = 0001"),
          std::string("dict[ExpectedName] = Orva A"), std::string("dict[TL8Protocol] = 1"),
          std::string("dict[Binfile] = A.bvu"), "binPath:" + world->resourcePath("A.bvu")}) {
        EXPECT_EQ(world->log.count(line), 1u) << line;
    }
    world->removeConfig();
    EXPECT_FALSE(Updater::printDeviceDictionary());
    EXPECT_TRUE(world->log.contains("ERROR: orva.plist not found\t(Common/Update/Updater:"));
    // The fields are VID, a second optional field, whether PIDs is present, and the entries.
    test::Config noVid{std::nullopt, std::nullopt, true, {a}}, noPids{"0x1F3A", std::nullopt, false, {}};
    world->writeConfig(noVid);
    EXPECT_FALSE(Updater::printDeviceDictionary());
    EXPECT_EQ(wholeLines("ERROR: VID key not found\t(Common/Update/Updater:212)"), 1u);
    world->writeConfig(noPids);
    EXPECT_FALSE(Updater::printDeviceDictionary());
    EXPECT_EQ(wholeLines("ERROR: PIDs key not found\t(Common/Update/Updater:220)"), 1u);
    EXPECT_TRUE(delegate->events().empty());
}

// Driver rules traced by the rows: 2.0.10 passes against 2.0.9, so versions compare by number per
// component rather than as text. 1.9 fails against 1.10 only while loaded, an unreadable version
// becomes "Unknown" and counts as too low, and no minimum passes anything.
TEST_F(UpdaterTest, DriverCheck) {
    struct Case {
        const char* name;
        const char* bundleID;
        bool installed;
        const char* infoBody;  // Info.plist contents inside <dict>
        const char* minimum;
        bool loaded;
        const char* driverVersion;
        bool passes;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {"no bundle identifier", nullptr, true, "", "1.0", true, "Not found", true, "No driver installed"},
        {"not installed", "com.orva.driver", false, "", "1.0", true, "Not found", true, "No driver installed"},
        {"2.0.10 against 2.0.9", "com.orva.driver", true, "<key>CFBundleVersion</key><string>2.0.10</string>",
         "2.0.9", true, "2.0.10", true, "version:2.0.10 is OK"},
        {"1.9 against 1.10, loaded", "com.orva.driver", true, "<key>CFBundleVersion</key><string>1.9</string>",
         "1.10", true, "1.9", false, "version:1.9 is too low"},
        {"1.9 against 1.10, not loaded", "com.orva.driver", true,
         "<key>CFBundleVersion</key><string>1.9</string>", "1.10", false, "1.9", true, "version:1.9 is too low"},
        {"equal versions", "com.orva.driver", true, "<key>CFBundleVersion</key><string>1.2.3</string>", "1.2.3",
         true, "1.2.3", true, "version:1.2.3 is OK"},
        {"no minimum", "com.orva.driver", true, "<key>CFBundleVersion</key><string>0.1</string>", nullptr, true,
         "0.1", true, "version:0.1 is OK"},
        {"version unreadable, loaded", "com.orva.driver", true, "<key>CFBundleName</key><string>x</string>",
         "1.0", true, "Unknown", false, "version:Unknown is too low"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // The kext folder and its Info.plist exist only for installed rows; the registry maps the
        // identifier to that folder with the row's loaded flag.
        const std::string kext = world->folder.file("Orva.kext");
        if (c.installed) {
            std::filesystem::create_directories(kext + "/Contents");
            world->folder.write("Orva.kext/Contents/Info.plist", plistXml(c.infoBody));
            world->drivers.install("com.orva.driver", kext, c.loaded);
        }
        // A null bundle identifier gives "Not found" even though a driver is installed.
        updater->setBundleID(c.bundleID);
        updater->setMinDriverVersion(c.minimum);
        EXPECT_EQ(updater->driverCheck(), c.passes);
        EXPECT_EQ(updater->driverVersion(), c.driverVersion);
        EXPECT_EQ(world->log.count(std::string("-[Updater driverCheck] ") + c.line), 1u);
        // The Info.plist path and the loaded state are logged only once a driver has been found.
        if (std::string(c.driverVersion) != "Not found") {
            EXPECT_TRUE(world->log.contains("-[Updater getDriverInfoPath:] [path UTF8String]:" + kext +
                                            "/Contents/Info.plist"));
            EXPECT_TRUE(world->log.contains(std::string("-[Updater driverIsLoaded:] Driver Loaded? ") +
                                            (c.loaded ? "YES" : "NO")));
        }
    }
}

// Every bad path must return ORVA_FILE_FAIL, log exactly one error, leave no stream open and leak
// no descriptor. The pipe and /dev/null rows show that only regular files are accepted, and a
// directory has its own message.
TEST_F(UpdaterTest, OpenBinFileFailures) {
    const std::string good = world->writeResource("good.bvu", Bytes(100, 1));
    const std::string dir = world->folder.file("folder.bvu");
    std::filesystem::create_directories(dir);
    const std::string fifo = world->folder.file("pipe.bvu");
    // The FIFO exists on disk but is not a regular file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = world->folder.file("missing.bvu");
    const std::string empty = world->writeResource("empty.bvu", Bytes());

    struct Case {
        const char* name;
        std::optional<std::string> binPath, custom;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {"missing file", missing, std::nullopt, "ERROR: Failed to open " + missing},
        {"directory", dir, std::nullopt, "ERROR: This is a directory path, no file found [" + dir + "]"},
        {"pipe", fifo, std::nullopt, "ERROR: Invalid path, no file found [" + fifo + "]"},
        {"device node", std::string("/dev/null"), std::nullopt,
         "ERROR: Invalid path, no file found [/dev/null]"},
        {"custom path wins even when missing", good, missing, "ERROR: Failed to open " + missing},
        // Refused before anything is sent: it would leave the device erased.
        {"empty file", empty, std::nullopt, "ERROR: This is an empty file, nothing to write [" + empty + "]"},
        {"empty custom file", good, empty, "ERROR: This is an empty file, nothing to write [" + empty + "]"},
        {"no path at all", std::nullopt, std::nullopt, "ERROR: Failed to open (null)"},
    };
    // clang-format on
    const size_t descriptors = openDescriptors();
    // The descriptor baseline is taken once before the loop, so a stream leaked by any row shows
    // up in that row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log makes the single-error count apply to this row alone.
        world->log.clear();
        // Passing nullptr clears any path set by an earlier row; with both cleared, the message
        // prints "(null)".
        updater->setBinPath(c.binPath ? c.binPath->c_str() : nullptr);
        updater->setCustomBinPath(c.custom ? c.custom->c_str() : nullptr);
        EXPECT_EQ(updater->openBinFile(), ORVA_FILE_FAIL);
        EXPECT_FALSE(updater->binFileIsOpen());
        EXPECT_EQ(world->log.count("ERROR: "), 1u);
        EXPECT_EQ(world->log.count(c.error + "\t(Common/Update/Updater:"), 1u);
        EXPECT_FALSE(world->log.contains("Opened"));
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

// Opening for the standard protocol resets both address counts (set to 99 here) to 0 and leaves
// fileSize at 0. Only the TL8 open below measures the file, 300 bytes for custom.bvu.
TEST_F(UpdaterTest, OpenBinFileOpensAtTheStartAndMeasuresOnlyForTL8) {
    const std::string standard = world->writeResource("std.bvu", Bytes(100, 1));
    const std::string custom = world->writeResource("custom.bvu", Bytes(300, 2));
    updater->setBinPath(standard.c_str());
    updater->setFileAddressCount(99);
    updater->setRomAddressCount(99);
    EXPECT_EQ(updater->openBinFile(), ORVA_SUCCESS);
    EXPECT_TRUE(updater->binFileIsOpen());
    EXPECT_EQ(updater->fileSize(), 0);
    EXPECT_EQ(updater->fileAddressCount(), 0);
    EXPECT_EQ(updater->romAddressCount(), 0);
    EXPECT_TRUE(world->log.contains("-[Updater openBinFile] Opened " + standard));
    EXPECT_TRUE(world->log.contains("-[Updater openBinFile] fstat 81"));

    // TL8, with a custom file that wins over binPath; reopening leaves one stream.
    const size_t descriptors = openDescriptors();
    // The reopen happens while the standard stream is still open; an unchanged descriptor count
    // means the old stream is closed first.
    updater->setUsesTL8Protocol(true);
    updater->setCustomBinPath(custom.c_str());
    EXPECT_EQ(updater->openBinFile(), ORVA_SUCCESS);
    EXPECT_EQ(updater->fileSize(), 300);
    EXPECT_EQ(openDescriptors(), descriptors);
    // The upgrade file name stays binPath even though the custom file was the one opened.
    EXPECT_EQ(updater->getUpgradeFileName(), standard);
    updater->closeBinFile();
    EXPECT_FALSE(updater->binFileIsOpen());
}

// Rows withhold or corrupt replies to one command and check the result, the retries logged, and
// how many messages reached the device. For example, bootloader replies withheld 4 times give 4
// retries and 5 bootloader requests plus 1 version request, 6 messages. Withheld 100 times, the
// bootloader phase gives up after 5 sends with result 7, and no version request follows.
TEST_F(UpdaterTest, ConnectAgainstTheEmulatedDevice) {
    struct Case {
        const char* name;
        emu::Protocol protocol;
        int silentCommand;  // code whose replies are withheld; -1: none
        uint32_t silentCount;
        bool imageMissing;
        int result;
        size_t retries;
        const char* timeoutLine;
        size_t messages;
        bool wrongCode = false;  // TL8: the silent command's answers carry another code instead
    };
    // The two protocols name the same commands differently; TL8 rows use the codes without an
    // underscore.
    const uint8_t bootStd = protocol::CMD_BOOTLOADER, bootTl8 = protocol::CMDBOOTLOADER;
    // clang-format off
    const Case cases[] = {
        {"standard: success", emu::Protocol::Standard, -1, 0, false, 0, 0, nullptr, 2},
        {"standard: bootloader answers the fifth try", emu::Protocol::Standard, bootStd, 4, false, 0, 4, nullptr, 6},
        {"standard: bootloader silent", emu::Protocol::Standard, bootStd, 100, false, 7, 4,
         "Timeout waiting for CMD_BOOTLOADER midi reply", 5},
        {"standard: version silent", emu::Protocol::Standard, protocol::CMD_VERSION, 100, false, 8, 4,
         "Timeout waiting for CMD_VERSION midi reply", 6},
        {"standard: image missing", emu::Protocol::Standard, -1, 0, true, 6, 0, nullptr, 0},
        {"TL8: success", emu::Protocol::TL8, -1, 0, false, 0, 0, nullptr, 2},
        {"TL8: bootloader answers the fifth try", emu::Protocol::TL8, bootTl8, 4, false, 0, 4, nullptr, 6},
        {"TL8: bootloader silent", emu::Protocol::TL8, bootTl8, 100, false, 7, 4,
         "Timeout waiting for CMD_BOOTLOADER midi reply", 5},
        {"TL8: bootloader answers with the wrong code", emu::Protocol::TL8, bootTl8, 100, false, 7, 4,
         "Timeout waiting for CMD_BOOTLOADER midi reply", 5, true},
        {"TL8: version silent", emu::Protocol::TL8, protocol::CMDVERSION, 100, false, 8, 4,
         "Timeout waiting for CMD_VERSION midi reply", 6},
        {"TL8: image missing", emu::Protocol::TL8, -1, 0, true, 6, 0, nullptr, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with its own world and device, so faults and received messages do not
        // carry over.
        fresh();
        const bool tl8 = c.protocol == emu::Protocol::TL8;
        configureOne(tl8, "2.0.0", !c.imageMissing);
        emu::EmulatedDevice& device = world->addDevice(c.protocol);
        ASSERT_TRUE(updater->findOrva());
        ASSERT_TRUE(updater->startMidiIOWithUniqueID());
        // The fault withholds, or for wrongCode re-codes, the replies to silentCommand silentCount
        // times.
        if (c.silentCommand >= 0) {
            emu::FaultPlan plan;
            (c.wrongCode ? plan.wrongAckCode : plan.noReply).push_back({c.silentCommand, 1, c.silentCount});
            device.setFaults(plan);
        }
        // The log and the start time are taken after search and port opening, so retries and
        // elapsed time belong to connect alone.
        world->log.clear();
        const uint64_t start = world->nowMs();

        // connect returns true, and the Updater becomes ready for upgrade, only for result 0; one
        // connectedVersion report arrives either way.
        EXPECT_EQ(updater->connect(), c.result == 0);
        const uint64_t elapsed = world->nowMs() - start;
        EXPECT_EQ(updater->bReadyForUpgrade(), c.result == 0);
        ASSERT_EQ(delegate->count(M::connectedVersion), 1u);
        const auto report = delegate->last(M::connectedVersion);
        EXPECT_EQ(report.result, c.result);
        // In the image-missing rows no message is received, because the image is opened before
        // anything is sent.
        const auto received = test::SimWorld::received(device);
        EXPECT_EQ(received.size(), c.messages);
        // Retries in both phases are logged under this one function prefix; the version-silent
        // rows also expect 4.
        const char* fn = tl8 ? "-[Updater initTL8Bootloader] " : "-[Updater initBootloader] ";
        EXPECT_EQ(world->log.count(std::string(fn) + "Retrying:"), c.retries);

        if (c.result == 0) {
            EXPECT_EQ(report.text, "1.0.3");
            EXPECT_EQ(report.text2, "2.0.0");
            EXPECT_EQ(updater->deviceFirmware(), "1.0.3");
            EXPECT_TRUE(updater->binFileIsOpen());
            EXPECT_TRUE(device.inBootloader());
            // After a TL8 connection the found PID reads "FFFF"; the standard protocol takes it
            // from the version reply.
            EXPECT_EQ(updater->getFoundPIDAsString(), tl8 ? "FFFF" : "0001");
            const Bytes boot = tl8 ? tl8Message(protocol::CMDBOOTLOADER) : standardFrame(protocol::CMD_BOOTLOADER);
            const Bytes version = tl8 ? tl8Message(protocol::CMDVERSION) : standardFrame(protocol::CMD_VERSION);
            ASSERT_GE(received.size(), 2u);
            // Every message but the last is the bootloader request, and the last is the version
            // request.
            for (size_t i = 0; i + 1 < received.size(); ++i) EXPECT_EQ(received[i], boot);
            EXPECT_EQ(received.back(), version);
            // The two protocols print the version in opposite forms in the "Found" line and in the
            // confirmation text.
            EXPECT_TRUE(world->log.contains(tl8 ? "-[Updater initTL8Bootloader] Found v49.48.51"
                                                : "-[Updater initBootloader] Found v1.0.3 PID:0001"));
            EXPECT_TRUE(world->log.contains(std::string(fn) + "\nConnected Device Firmware Version " +
                                            (tl8 ? "1.0.3" : "49.48.51") + "\nUpdate to Version 2.0.0?"));
        } else {
            EXPECT_EQ(report.text, std::nullopt);
            EXPECT_EQ(report.text2, std::nullopt);
            EXPECT_FALSE(updater->binFileIsOpen());
        }
        if (c.timeoutLine) {
            EXPECT_EQ(world->log.count(std::string(fn) + c.timeoutLine), 1u);
        }
        if (c.timeoutLine && !c.wrongCode) {
            // Five waits of 3000 ms for the phase that stayed silent.
            EXPECT_GE(elapsed, 5u * 3000u);
            // Bounds are five waits of 3000 ms plus 100 ms of slack, or six for version-silent
            // rows. For example, bootloader silent must take between 15000 and 15100 ms.
            EXPECT_LT(elapsed, (c.result == 8 ? 6u : 5u) * 3000u + 100u);
        }
        // A missing image stops connect before any bootloader request is logged.
        if (c.imageMissing) {
            EXPECT_FALSE(world->log.contains("Sending CMD_BOOTLOADER"));
        }
    }
}

// A product ID of 0x0042 in the version reply replaces the configured 0001 in getFoundPIDAsString,
// and a 300-character image version is reported and logged in full.
TEST_F(UpdaterTest, ConnectReportsAForeignProductIDAndTheWholeVersionText) {
    const std::string longVersion(300, 'V');
    configureOne(false, longVersion);
    emu::Identity identity;
    identity.productIDInVersionReply = 0x0042;
    world->addStandardDevice(identity);
    ASSERT_TRUE(updater->findOrva());
    ASSERT_TRUE(updater->startMidiIOWithUniqueID());
    EXPECT_TRUE(updater->connect());
    EXPECT_EQ(updater->getFoundPIDAsString(), "0042");
    EXPECT_EQ(delegate->last(M::connectedVersion).text2, longVersion);
    EXPECT_TRUE(world->log.contains("\nUpdate to Version " + longVersion + "?"));
}

// With no accepted device the port pair cannot open. Each attempt logs both prompts and reports
// connectedVersion with ORVA_MIDI_IO_FAIL and no texts, so two attempts give two of each.
TEST_F(UpdaterTest, PortPairThatCannotOpenReports12EveryTime) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(updater->startMidiIOWithUniqueID());  // no device was accepted
        EXPECT_FALSE(updater->bMidiIOStarted());
    }
    const auto reports = delegate->events();
    // Only the two failure reports arrive: a failed open produces no searchEnded.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.method, M::connectedVersion);
        EXPECT_EQ(r.result, ORVA_MIDI_IO_FAIL);
        EXPECT_EQ(r.text, std::nullopt);
        EXPECT_EQ(r.text2, std::nullopt);
    }
    EXPECT_EQ(world->log.count("-[Updater startMidiIOWithUniqueID] \n\nWe recommend that you close all Audio and "
                               "MIDI applications before proceeding.\nPress OK to continue."),
              2u);
    EXPECT_EQ(world->log.count("-[Updater startMidiIOWithUniqueID] \n\nYou are about to reprogram your Orva "
                               "firmware.\nThis will take 3-5 minutes.\nContinue?\n\n"),
              2u);
}

// The Updater must check which methods the delegate implements before calling it: implementNone
// yields no events and no unexpected calls, while the operations still succeed.
TEST_F(UpdaterTest, DelegatesWithoutMethodsReceiveNothing) {
    configureOne(false);
    world->addStandardDevice();

    delegate->implementNone();
    EXPECT_TRUE(updater->findOrva());
    EXPECT_TRUE(updater->startMidiIOWithUniqueID());
    EXPECT_TRUE(updater->connect());
    updater->failSearchWithResult(ORVA_FOUND_NONE, nullptr);
    updater->callDelegateShowWaitIndicator(true);
    updater->callDelegateUploadMessage("m");
    updater->callDelegateUploadProgress(5);
    updater->callDelegateUploadFinished("f", ORVA_SUCCESS);
    EXPECT_TRUE(delegate->events().empty());
    EXPECT_EQ(delegate->unexpectedCalls(), 0);

    // Only some methods: only those reports arrive.
    delegate->implementOnly({M::uploadProgress, M::searchEnded});
    // With only uploadProgress and searchEnded implemented, findOrva's searchEnded and the
    // progress value 5 arrive, and the upload message is dropped, giving 2 events.
    EXPECT_TRUE(updater->findOrva());
    updater->callDelegateUploadMessage("m");
    updater->callDelegateUploadProgress(5);
    EXPECT_EQ(delegate->events().size(), 2u);
    EXPECT_EQ(delegate->last(M::uploadProgress).value, 5);
    EXPECT_EQ(delegate->unexpectedCalls(), 0);

    // A delegate that is gone: reports are dropped, operations still complete.
    delegate.reset();
    // With the delegate gone and no configuration, findOrva still fails, appTitle still returns
    // nullopt, and the failure and upload reports are dropped without error.
    world->removeConfig();
    EXPECT_FALSE(updater->findOrva());
    EXPECT_EQ(updater->appTitle(), std::nullopt);
    updater->callDelegateUploadFinished("f", ORVA_SUCCESS);
}

// A successful connect leaves exactly one extra descriptor, the open image stream, and destroying
// the Updater closes it without an explicit closeBinFile.
TEST_F(UpdaterTest, DestroyingTheUpdaterClosesTheImageStream) {
    configureOne(false);
    world->addStandardDevice();
    const size_t before = openDescriptors();
    ASSERT_TRUE(updater->findOrva());
    ASSERT_TRUE(updater->startMidiIOWithUniqueID());
    ASSERT_TRUE(updater->connect());
    EXPECT_EQ(openDescriptors(), before + 1);
    updater.reset();
    EXPECT_EQ(openDescriptors(), before);
}
