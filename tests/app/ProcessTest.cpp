// Both programs as Unix processes: a reader that goes away, signals from a
// terminal and from kill, logs that would clobber the image, an image cut
// short while it is sent, closed standard descriptors, a full disk, a log in
// use, what is typed at the prompts and what reaches the terminal. The runs
// on real time stop early or use the sample images, which need no checksum
// fill steps; the others run on simulated time.
#include "tests/support/ProcessRunner.h"
#include "tests/support/SimWorld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUpdater = ORVA_UPDATER_PATH;
const std::string kBundle = ORVA_BUNDLE_DIR;
const std::string kSuccess = "Your Q5 Firmware has been successfully updated";
const std::string kCannotRead = "Upload failed - Cannot read update file";
const std::string kProgrammerFailed = "There was an error during the firmware update.";
const std::string kLeftInBootloader = "The device is left in its bootloader";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of its own with the programmer and the sample image beside it, as
// the program expects to find it.
class ProgrammerFolder {
public:
    ProgrammerFolder() {
        fs::copy_file(Q5_PROGRAMMER_PATH, program());
        fs::copy_file(kBundle + "/OrvaQ5.bvu", image());
    }
    std::string program() const { return folder.file("q5-programmer"); }
    std::string image() const { return folder.file("OrvaQ5.bvu"); }
    TempFolder folder;
};

std::vector<std::string> Args(std::vector<std::string> args, const std::string& log) {
    args.push_back("--log");
    args.push_back(log);
    return args;
}

// ---- 1. A reader that goes away -------------------------------------------

TEST(Process, AReaderThatGoesAwayNeverStopsTheUpdate) {
    TempFolder folder;
    ProgrammerFolder programmer;
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"updater", kUpdater, Args({"--emulate", "standard", "--yes", "--simulated-time"}, folder.file("log")), 0},
        {"programmer", programmer.program(), {"--yes", "--emulate"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        ASSERT_TRUE(child.waitFor("\n"));  // as `| head -1` does
        child.closeOutput();
        EXPECT_EQ(child.finish(), c.status) << child.err();
    }
}

// ---- 2. Signals ---------------------------------------------------------------

struct StopCase {
    const char* name;
    bool programmer;
    bool terminal;
    std::vector<std::string> args;
    std::string waitFor;       // on standard output, before the signals
    std::vector<int> signals;  // 0: Ctrl-C typed at the terminal
    int status;
    std::string err;           // on standard error
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, EndsWithThreeAndSaysHowTheDeviceIsLeft) {
    const StopCase& c = GetParam();
    TempFolder folder;
    ProgrammerFolder programmer;
    ChildOptions options;
    options.terminal = c.terminal;
    Child child(c.programmer ? programmer.program() : kUpdater,
                c.programmer ? c.args : Args(c.args, folder.file("log")), options);
    ASSERT_TRUE(child.waitFor(c.waitFor)) << child.out() << child.err();
    for (size_t i = 0; i < c.signals.size(); ++i) {
        // Two signals of one kind sent before the first is taken count as one:
        // the next signal goes once the first Ctrl-C's warning is out.
        if (i > 0 && c.signals[i - 1] == 0) {
            ASSERT_TRUE(child.waitForError("Press Ctrl-C again")) << child.err();
        }
        if (c.signals[i] == 0) {
            child.type("\x03");
        } else {
            child.signal(c.signals[i]);
        }
    }
    EXPECT_EQ(child.finish(), c.status) << child.out() << child.err();
    EXPECT_THAT(child.err(), HasSubstr(c.err));
    if (c.terminal && c.status == 3 && !c.programmer) {
        // The terminal as it was: colours reset, after the bar's line has ended.
        EXPECT_THAT(child.out(), ::testing::EndsWith("\x1b[0m"));
        EXPECT_THAT(child.out(), Not(::testing::EndsWith("%\x1b[0m")));
        // A cursor hidden for the bar is shown again.
        const size_t hidden = child.out().rfind("\x1b[?25l");
        if (hidden != std::string::npos) {
            EXPECT_NE(child.out().find("\x1b[?25h", hidden), std::string::npos);
        }
    }
}

const std::vector<std::string> kUpdate = {"--emulate", "standard", "--yes", "--terminal"};

INSTANTIATE_TEST_SUITE_P(
    Process, Stop,
    ::testing::Values(
        StopCase{"CtrlCAtAPrompt",
                 false,
                 true,
                 {"--emulate", "standard", "--terminal"},
                 "Connect? [Enter]",
                 {0},
                 3,
                 "orva-updater: stopped"},
        StopCase{"TermDuringTheUpload", false, false, kUpdate, "Progress: 5%", {SIGTERM}, 3, kLeftInBootloader},
        StopCase{"HupDuringTheUpload", false, false, kUpdate, "Progress: 5%", {SIGHUP}, 3, kLeftInBootloader},
        StopCase{"TwoCtrlCDuringTheUpload", false, true, kUpdate, "] 5", {0, 0}, 3, kLeftInBootloader},
        StopCase{"OneCtrlCOnlyWarns", false, true, kUpdate, "] 5", {0}, 0, "Press Ctrl-C again"},
        StopCase{"ProgrammerCtrlCAtABox", true, true, {"--emulate"}, "Enter = OK]", {0}, 3, "q5-programmer: stopped"},
        StopCase{"ProgrammerTermDuringTheUpload",
                 true,
                 false,
                 {"--yes", "--emulate"},
                 "5%  Firmware update in progress",
                 {SIGTERM},
                 3,
                 kLeftInBootloader}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- 3, 10. Logs that would clobber a file, or are in use ----------------------

TEST(Process, ALogThatIsAFileOfTheRunIsRefusedBeforeAnythingIsWritten) {
    TempFolder folder;
    ProgrammerFolder programmer;
    const std::string image = folder.write("img.bvu", ReadAll(kBundle + "/OrvaQ5.bvu"));
    const std::string imageBytes = ReadAll(image);
    fs::create_symlink(image, folder.file("link.txt"));
    const std::string bundlePlist = kBundle + "/orva.plist";
    const std::string plistBytes = ReadAll(bundlePlist);
    const std::string both = folder.file("both.txt");
    const std::vector<std::string> sim = {"--emulate", "standard", "--yes", "--simulated-time"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = sim;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"WireLogIsTheImage", kUpdater, with({"--service-image", image, "--wire-log", image})},
        {"LogIsTheImage", kUpdater, with({"--service-image", image, "--log", image})},
        {"WireLogIsALinkToTheImage", kUpdater, with({"--service-image", image, "--wire-log", folder.file("link.txt")})},
        {"LogIsABundleFile", kUpdater, with({"--log", bundlePlist})},
        {"BothLogsInOneFile", kUpdater, with({"--log", both, "--wire-log", both})},
        {"ProgrammerWireLogIsItsImage", programmer.program(), {"--yes", "--emulate", "--wire-log", programmer.image()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        EXPECT_EQ(child.finish(), 2) << child.out();
        EXPECT_THAT(child.err(), HasSubstr("is the same file as"));
        EXPECT_THAT(child.out(), Not(HasSubstr("Connecting")));
    }
    EXPECT_EQ(ReadAll(image), imageBytes);
    EXPECT_EQ(ReadAll(bundlePlist), plistBytes);
    EXPECT_EQ(ReadAll(programmer.image()), ReadAll(kBundle + "/OrvaQ5.bvu"));
}

TEST(Process, ALogIsAppendedToAndALogInUseIsRefused) {
    TempFolder folder;
    const std::string wire = folder.write("wire.txt", std::string("earlier run\n"));
    const std::vector<std::string> args = {"--emulate", "standard", "--yes", "--simulated-time", "--wire-log", wire,
                                           "--log", folder.file("log")};
    {
        // Another run holds it.
        const int held = open(wire.c_str(), O_RDONLY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Child child(kUpdater, args);
        EXPECT_EQ(child.finish(), 2);
        EXPECT_THAT(child.err(), HasSubstr("in use by another run"));
        close(held);
    }
    Child child(kUpdater, args);
    EXPECT_EQ(child.finish(), 0) << child.err();
    const std::string text = ReadAll(wire);
    EXPECT_EQ(text.rfind("earlier run\nsent: F0 00 06", 0), 0u);
}

// ---- 4. An image cut short while it is sent ------------------------------------

TEST(Process, AnImageCutShortDuringTheUpdateIsAReadError) {
    TempFolder folder;
    ProgrammerFolder programmer;
    const std::string standard = folder.write("q5.bvu", ReadAll(kBundle + "/OrvaQ5.bvu"));
    const std::string tl8 = folder.write("k8.bvu", ReadAll(kBundle + "/OrvaK8.bvu"));
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string image;
        std::string waitFor;
        int status;
        std::string lastWords;
    } cases[] = {
        {"Standard", kUpdater, Args({"--emulate", "standard", "--yes", "--service-image", standard}, folder.file("l1")),
         standard, "Progress: 5%", 1, kCannotRead},
        {"Tl8", kUpdater, Args({"--emulate", "tl8", "--yes", "--service-image", tl8}, folder.file("l2")), tl8,
         "Progress: 5%", 1, kCannotRead},
        {"Programmer",
         programmer.program(),
         {"--yes", "--emulate"},
         programmer.image(),
         "5%  Firmware update in progress",
         0,
         kProgrammerFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        ASSERT_TRUE(child.waitFor(c.waitFor)) << child.out();
        ASSERT_EQ(truncate(c.image.c_str(), 0), 0);
        EXPECT_EQ(child.finish(), c.status) << child.out();
        EXPECT_THAT(child.out(), HasSubstr(c.lastWords));
        EXPECT_THAT(child.out(), Not(HasSubstr("successfully")));
    }
}

// ---- 8, 9. Closed descriptors and a full disk ---------------------------------

TEST(Process, ClosedStandardOutputNeverLandsInALog) {
    TempFolder folder;
    ProgrammerFolder programmer;
    ChildOptions closed;
    closed.closed = {1};
    {
        Child child(kUpdater,
                    {"--emulate", "standard", "--yes", "--simulated-time", "--log", folder.file("log"), "--wire-log",
                     folder.file("wire")},
                    closed);
        EXPECT_EQ(child.finish(), 0) << child.err();
    }
    {
        Child child(programmer.program(), {"--emulate", "--wire-log", folder.file("q5wire")}, closed);
        child.type("\n\nn\n");  // declined at the version question
        EXPECT_EQ(child.finish(), 1) << child.err();
    }
    // Lines of the screen, as each front writes them.
    for (const char* name : {"log", "wire", "q5wire"}) {
        const std::string text = ReadAll(folder.file(name));
        for (const char* screen : {"Orva Updater\n====", "[Enter]", "Found: Orva", "=== Orva:Q5", "[ Yes ]"}) {
            EXPECT_THAT(text, Not(HasSubstr(screen))) << name;
        }
    }
    EXPECT_THAT(ReadAll(folder.file("wire")), HasSubstr("F0 00 06"));
    EXPECT_THAT(ReadAll(folder.file("q5wire")), HasSubstr("F0 00 06"));
}

TEST(Process, AFullDiskIsSaidOnceAndTheUpdateGoesOn) {
    ProgrammerFolder programmer;
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string said;
    } cases[] = {
        {"Log", kUpdater, {"--emulate", "standard", "--yes", "--simulated-time", "--log", "/dev/full"}, "", 0,
         "orva-updater: the log /dev/full is incomplete"},
        {"WireLog", kUpdater,
         {"--emulate", "standard", "--yes", "--simulated-time", "--log", "/dev/null", "--wire-log", "/dev/full"}, "",
         0, "orva-updater: the wire log /dev/full is incomplete"},
        {"ProgrammerWireLog", programmer.program(), {"--emulate", "--wire-log", "/dev/full"}, "\n\nn\n", 1,
         "q5-programmer: the wire log /dev/full is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        child.type(c.input);
        EXPECT_EQ(child.finish(), c.status) << child.err();
        const std::string& err = child.err();
        const size_t at = err.find(c.said);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find("incomplete", at + c.said.size()), std::string::npos) << "said more than once";
    }
}

// ---- 11, 12. The terminal front -------------------------------------------------

TEST(Process, AnAnswerIsOneWholeLineAndOneNotUnderstoodIsAskedAgain) {
    TempFolder folder;
    const struct {
        const char* name;
        std::string input;
        int status;
        int connectAsked;
    } cases[] = {
        {"RunOnLetters", std::string(200, 'y') + "\n", 3, 2},   // not an answer; nothing more typed
        {"Unclear", "maybe\ny\nn\n", 3, 2},                     // asked again, then connected and declined
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(kUpdater, Args({"--emulate", "standard", "--simulated-time", "--terminal"}, folder.file("log")));
        child.type(c.input);
        EXPECT_EQ(child.finish(), c.status);
        EXPECT_THAT(child.out(), Not(HasSubstr("Erasing")));
        size_t asked = 0;
        for (size_t at = 0; (at = child.out().find("Connect? [Enter]", at)) != std::string::npos; ++at) ++asked;
        EXPECT_EQ(asked, static_cast<size_t>(c.connectAsked));
    }
}

TEST(Process, ControlCharactersInTextsAreShownNotObeyed) {
    TempFolder folder;
    const std::string name = "fake\ninfo: " + kSuccess + "\x1b[2J.bvu";
    const std::string image = folder.write(name, ReadAll(kBundle + "/OrvaK8.bvu"));
    Child child(kUpdater,
                Args({"--emulate", "tl8", "--simulated-time", "--terminal", "--service-image", image},
                     folder.file("log")));
    child.type("n\n");
    EXPECT_EQ(child.finish(), 3);
    EXPECT_THAT(child.out(), HasSubstr("\\e[2J"));
    EXPECT_THAT(child.out(), Not(HasSubstr("\x1b")));
    for (const auto& line : Lines(child.out())) EXPECT_NE(line, kSuccess);
}

// ---- 13. The programmer's image and its help -------------------------------------

TEST(Process, TheProgrammerSaysWhichImageItCannotReadAndWhy) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string reason;
    } cases[] = {
        {"Missing", [](const std::string& p) { fs::remove(p); }, "No such file or directory"},
        {"Folder", [](const std::string& p) { fs::remove(p); fs::create_directory(p); }, "it is a folder"},
        {"Fifo", [](const std::string& p) { fs::remove(p); mkfifo(p.c_str(), 0600); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFolder programmer;
        c.make(programmer.image());
        Child child(programmer.program(), {"--yes", "--emulate"});
        EXPECT_EQ(child.finish(), 0);
        EXPECT_THAT(child.out(), HasSubstr(kProgrammerFailed));
        EXPECT_THAT(child.err(), HasSubstr("q5-programmer: cannot read the image " + programmer.image() + ": " +
                                           c.reason + "\n"));
    }
    ProgrammerFolder programmer;
    Child help(programmer.program(), {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.out(), HasSubstr("Exit status: 1 when the firmware was updated"));
}

} // namespace
} // namespace orva::test
