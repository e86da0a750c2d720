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

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// kUpdater and kBundle come from paths given at build time. The other constants are texts the
// programs print, matched as substrings below, so if the programs' wording changes, these must
// change with it.
const std::string kUpdater = ORVA_UPDATER_PATH;
const std::string kBundle = ORVA_BUNDLE_DIR;
const std::string kSuccess = "Your Q5 Firmware has been successfully updated";
const std::string kCannotRead = "Upload failed - Cannot read update file";
const std::string kProgrammerFailed = "There was an error during the firmware update.";
const std::string kLeftInBootloader = "The device is left in its bootloader";
const std::string kRestarting = "The device is restarting";

// Reads the whole file as bytes through the stream buffer. A file that is missing or cannot be
// opened gives an empty string, so a log that was never created reads the same as an empty one.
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
    // Copies both files into the member folder, which already exists because members are built
    // before the constructor body runs. Each object has a fresh folder, so copy_file never finds
    // its target already there. The tests that truncate, remove or replace the image harm only
    // this copy and never the bundle's sample.
    ProgrammerFolder() {
        fs::copy_file(Q5_PROGRAMMER_PATH, program());
        fs::copy_file(kBundle + "/OrvaQ5.bvu", image());
    }
    // Both paths are worked out again from the folder on each call, so a test may delete or
    // replace the file and still get the same path.
    std::string program() const { return folder.file("q5-programmer"); }
    std::string image() const { return folder.file("OrvaQ5.bvu"); }
    TempFolder folder;
};

// The first list is taken by value, so the shared base list of a test stays as it was while each
// case adds its own flags.
std::vector<std::string> Joined(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Appends --log with the given file. A run without --log sends its log lines to the system log, as
// the system log test shows, so this keeps each run's lines in the test's folder.
std::vector<std::string> Args(std::vector<std::string> args, const std::string& log) {
    args.push_back("--log");
    args.push_back(log);
    return args;
}

// The variable for the programs started while it lives.
class ScopedEnv {
public:
    // The variable is set with overwrite in this process. Children inherit the environment when
    // they start, so only children started while this object lives see it. The destructor unsets
    // the variable rather than restoring an earlier value. Only the name pointer is kept, so the
    // name must outlive the object; every caller passes a literal.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

// ---- 1. A reader that goes away -------------------------------------------

TEST(Process, AReaderThatGoesAwayNeverStopsTheUpdate) {
    TempFolder folder;
    ProgrammerFolder programmer;
    // The expected statuses differ by program. The updater ends with 0 after a whole update on
    // simulated time. The programmer ends with 1, which its help gives as the status for an
    // updated firmware.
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
        // Once the first line has arrived, standard output loses its reader. Everything the
        // program writes after that has nowhere to go, yet it must still reach its normal end and
        // exit status.
        ASSERT_TRUE(child.waitFor("\n"));  // as `| head -1` does
        child.closeOutput();
        EXPECT_EQ(child.finish(), c.status) << child.err();
    }
}

// ---- 2. Signals ---------------------------------------------------------------

struct StopCase {
    // The case name is used both as the test's name and in its printout.
    const char* name;
    // When true, the case starts q5-programmer from its own folder with args as given. When false,
    // it starts the updater with a --log into the test folder added.
    bool programmer;
    // Copied into ChildOptions::terminal. Every case whose signals include 0 sets this, because
    // typing Ctrl-C needs a terminal to turn it into a signal.
    bool terminal;
    std::vector<std::string> args;
    std::string waitFor;       // on standard output, before the signals
    std::vector<int> signals;  // 0: Ctrl-C typed at the terminal
    // 3 is the status of a run that was stopped. OneCtrlCOnlyWarns expects 0, because its single
    // Ctrl-C does not end the update.
    int status;
    std::string err;  // on standard error
};

// Gives gtest the case's name for failure output, instead of a dump of the struct's bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, EndsWithThreeAndSaysHowTheDeviceIsLeft) {
    const StopCase& c = GetParam();
    TempFolder folder;
    ProgrammerFolder programmer;
    ChildOptions options;
    options.terminal = c.terminal;
    // The chosen program is started with the case's terminal option.
    Child child(c.programmer ? programmer.program() : kUpdater,
                c.programmer ? c.args : Args(c.args, folder.file("log")), options);
    // The text shows the run has reached the phase the case is about, so the signal lands there
    // and not earlier.
    ASSERT_TRUE(child.waitFor(c.waitFor)) << child.out() << child.err();
    for (size_t i = 0; i < c.signals.size(); ++i) {
        // Two signals of one kind sent before the first is taken count as one:
        // the next signal goes once the first Ctrl-C's warning is out.
        if (i > 0 && c.signals[i - 1] == 0) {
            ASSERT_TRUE(child.waitForError("Press Ctrl-C again")) << child.err();
        }
        // A 0 is typed as the byte 0x03 for the terminal to turn into a signal. Any other value is
        // sent directly as that signal number.
        if (c.signals[i] == 0) {
            child.type("\x03");
        } else {
            child.signal(c.signals[i]);
        }
    }
    // A child that ignores the signals would run to its normal end and fail this check on the
    // status.
    EXPECT_EQ(child.finish(), c.status) << child.out() << child.err();
    EXPECT_THAT(child.err(), HasSubstr(c.err));
    // Only updater runs on a terminal that were stopped get this check. These are CtrlCAtAPrompt,
    // TwoCtrlCDuringTheUpload and CtrlCAfterTheReset.
    if (c.terminal && c.status == 3 && !c.programmer) {
        // The terminal as it was: colours reset, after the bar's line has ended.
        EXPECT_THAT(child.out(), ::testing::EndsWith("\x1b[0m"));
        // A bar line cut off in the middle ends in its percent sign. A percent sign right before
        // the reset would mean the reset came before the bar's line was ended.
        EXPECT_THAT(child.out(), Not(::testing::EndsWith("%\x1b[0m")));
        // A cursor hidden for the bar is shown again.
        const size_t hidden = child.out().rfind("\x1b[?25l");
        if (hidden != std::string::npos) {
            EXPECT_NE(child.out().find("\x1b[?25h", hidden), std::string::npos);
        }
    }
}

// Without --simulated-time these runs go on real time. Each case stops them early, after its wait
// text.
const std::vector<std::string> kUpdate = {"--emulate", "standard", "--yes", "--terminal"};

// The name generator makes each case's name the test's name, so names must stay unique and be
// valid identifiers. The wait text "] 5" is the terminal bar at five percent, where the plain
// output would say "Progress: 5%".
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
        // Once the reset is sent the device is restarting: one Ctrl-C stops, and says so.
        StopCase{"TermAfterTheReset", false, false, kUpdate, "Reset sent", {SIGTERM}, 3, kRestarting},
        StopCase{"CtrlCAfterTheReset", false, true, kUpdate, "Reset sent", {0}, 3, kRestarting},
        StopCase{"ProgrammerCtrlCAtABox", true, true, {"--emulate"}, "Enter = OK]", {0}, 3, "q5-programmer: stopped"},
        StopCase{"ProgrammerTermDuringTheUpload",
                 true,
                 false,
                 {"--yes", "--emulate"},
                 "5%  Firmware update in progress",
                 {SIGTERM},
                 3,
                 kLeftInBootloader},
        // The closing wait runs the bar from 90 to 100 while the device restarts.
        StopCase{"ProgrammerTermAfterTheReset",
                 true,
                 false,
                 {"--yes", "--emulate"},
                 "91%  Firmware update in progress",
                 {SIGTERM},
                 3,
                 kRestarting}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- 3, 10. Logs that would clobber a file, or are in use ----------------------

TEST(Process, ALogThatIsAFileOfTheRunIsRefusedBeforeAnythingIsWritten) {
    TempFolder folder;
    ProgrammerFolder programmer;
    // A copy of the sample image is used as the service image, so a run that wrote into it would
    // damage only this copy. imageBytes holds its contents to compare after every case.
    const std::string image = folder.write("img.bvu", ReadAll(kBundle + "/OrvaQ5.bvu"));
    const std::string imageBytes = ReadAll(image);
    // The link gives the image another name, so the check must follow symbolic links and not only
    // compare paths as strings.
    fs::create_symlink(image, folder.file("link.txt"));
    // A file of the bundle folder itself is kept aside to be compared once all the cases have run.
    const std::string bundlePlist = kBundle + "/orva.plist";
    const std::string plistBytes = ReadAll(bundlePlist);
    // Named only here. Both logs point at this one path in the case that uses it.
    const std::string both = folder.file("both.txt");
    // A MIDI port's device node, as the kernel's folder of them shows it: a
    // pseudo-terminal here, so that what would be written into it can be seen.
    const int port = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // grantpt and unlockpt make the terminal's other end usable, and ptsname gives its path. The
    // master was opened without blocking, so the read at the end returns at once.
    ASSERT_GE(port, 0);
    ASSERT_EQ(grantpt(port), 0);
    ASSERT_EQ(unlockpt(port), 0);
    const std::string node = ptsname(port);
    fs::create_directories(folder.file("snd"));
    // The link takes a MIDI port's name inside the fake folder, and ORVA_DEV_DIR points the
    // programs there. The cases therefore name the node either by this link or by its real path.
    fs::create_symlink(node, folder.file("snd/midiC1D0"));
    const ScopedEnv devices("ORVA_DEV_DIR", folder.file("snd"));
    const std::vector<std::string> sim = {"--emulate", "standard", "--yes", "--simulated-time"};
    auto with = [&](const std::vector<std::string>& more) { return Joined(sim, more); };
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
        {"LogIsAPortsNode", kUpdater, with({"--log", folder.file("snd/midiC1D0")})},
        {"WireLogIsAPortsNode", kUpdater, with({"--log", folder.file("log"), "--wire-log", node})},
        {"ProgrammerWireLogIsAPortsNode", programmer.program(), {"--yes", "--emulate", "--wire-log", node}},
        {"ProgrammerLogIsAPortsNode", programmer.program(), {"--yes", "--log", folder.file("snd/midiC1D0")}},
    };
    // Every case must be refused with status 2 and the same-file message. No "Connecting" line may
    // appear, so the refusal happens before any device is approached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        EXPECT_EQ(child.finish(), 2) << child.out();
        EXPECT_THAT(child.err(), HasSubstr("is the same file as"));
        EXPECT_THAT(child.out(), Not(HasSubstr("Connecting")));
    }
    // After all the cases, every file a log was pointed at still holds exactly its old bytes.
    EXPECT_EQ(ReadAll(image), imageBytes);
    EXPECT_EQ(ReadAll(bundlePlist), plistBytes);
    EXPECT_EQ(ReadAll(programmer.image()), ReadAll(kBundle + "/OrvaQ5.bvu"));
    char written[64];
    // With no blocking, -1 means nothing is waiting on the master. Any byte a program had written
    // to the node would be read here. The message uses got only when it is positive.
    const ssize_t got = read(port, written, sizeof written);
    EXPECT_EQ(got, -1) << "the device node was written to: " << std::string(written, got > 0 ? size_t(got) : 0);
    close(port);
}

TEST(Process, ALogIsAppendedToAndALogInUseIsRefused) {
    TempFolder folder;
    // The earlier line is written first so that appending can be told apart from overwriting.
    const std::string wire = folder.write("wire.txt", std::string("earlier run\n"));
    const std::vector<std::string> args = {"--emulate",  "standard", "--yes", "--simulated-time",
                                           "--wire-log", wire,       "--log", folder.file("log")};
    {
        // Another run holds it.
        const int held = open(wire.c_str(), O_RDONLY);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        Child child(kUpdater, args);
        EXPECT_EQ(child.finish(), 2);
        EXPECT_THAT(child.err(), HasSubstr("in use by another run"));
        // Closing the descriptor releases the lock, so the second run with the same arguments can
        // take the file.
        close(held);
    }
    Child child(kUpdater, args);
    EXPECT_EQ(child.finish(), 0) << child.err();
    const std::string text = ReadAll(wire);
    // rfind with position 0 matches only at the start of the text. So the earlier line must still
    // come first, with the new run's first sent bytes directly after it.
    EXPECT_EQ(text.rfind("earlier run\nsent: F0 00 06", 0), 0u);
}

// ---- 4. An image cut short while it is sent ------------------------------------

TEST(Process, AnImageCutShortDuringTheUpdateIsAReadError) {
    // These runs use real time and the sample images. By the time the bar shows five percent, the
    // upload is well under way when the truncation comes.
    TempFolder folder;
    ProgrammerFolder programmer;
    // Copies are truncated, not the bundle's images. The TL8 kind takes the K8 sample.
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
        // The file is cut to zero bytes while it is being sent. The updater then ends with 1 and
        // the read error. The programmer ends with 0, which is not its updated status, and prints
        // its failure text.
        ASSERT_EQ(truncate(c.image.c_str(), 0), 0);
        EXPECT_EQ(child.finish(), c.status) << child.out();
        EXPECT_THAT(child.out(), HasSubstr(c.lastWords));
        EXPECT_THAT(child.out(), Not(HasSubstr("successfully")));
    }
}

// An empty image (a download that failed) would have the device erased and
// left with one block of fill: it is refused when it is opened, before
// anything is sent, as an image that cannot be read.
TEST(Process, AnEmptyImageIsRefusedBeforeAnythingIsSent) {
    TempFolder folder;
    ProgrammerFolder programmer;
    // The updater gets an empty file by path. The programmer has its own image beside it emptied,
    // because it takes the image from its folder.
    const std::string empty = folder.write("empty.bvu", std::string());
    fs::resize_file(programmer.image(), 0);
    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {"Standard", kUpdater,
         Args({"--emulate", "standard", "--yes", "--simulated-time", "--service-image", empty, "--wire-log",
               folder.file("w1")},
              folder.file("l1")),
         1, "Could not open file: "},
        {"Tl8", kUpdater,
         Args({"--emulate", "tl8", "--yes", "--simulated-time", "--service-image", empty, "--wire-log",
               folder.file("w2")},
              folder.file("l2")),
         1, "Could not open file: "},
        {"Programmer",
         programmer.program(),
         {"--yes", "--emulate", "--wire-log", folder.file("w3")},
         0,
         kProgrammerFailed},
    };
    // An index loop, because the wire log names w1 to w3 are built from the position. The order of
    // the cases must match the wire log names in the table.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        EXPECT_EQ(child.finish(), c.status) << child.out() << child.err();
        EXPECT_THAT(child.out(), HasSubstr(c.said));
        EXPECT_THAT(child.out(), Not(HasSubstr("successfully")));
        // No "Erasing" line shows that the refusal came before the device was erased.
        EXPECT_THAT(child.out(), Not(HasSubstr("Erasing")));
        std::string wireLog = "w";
        wireLog += std::to_string(i + 1);
        // Through ReadAll, a wire log that was never created also reads as empty, so this passes
        // whether the file is missing or left empty.
        EXPECT_EQ(ReadAll(folder.file(wireLog)), "") << "nothing was sent";
    }
    // Only the first updater run's log is checked for the empty-file line.
    EXPECT_THAT(ReadAll(folder.file("l1")), HasSubstr("This is an empty file, nothing to write [" + empty + "]"));
}

// ---- 8, 9. Closed descriptors and a full disk ---------------------------------

TEST(Process, ClosedStandardOutputNeverLandsInALog) {
    TempFolder folder;
    ProgrammerFolder programmer;
    ChildOptions closed;
    // Descriptor 1 is closed in the child. The next file the program opens takes the lowest free
    // descriptor, which is 1, so a log could catch what was meant for the screen. The checks below
    // look for screen lines in every log.
    closed.closed = {1};
    {
        Child child(kUpdater,
                    {"--emulate", "standard", "--yes", "--simulated-time", "--log", folder.file("log"), "--wire-log",
                     folder.file("wire")},
                    closed);
        EXPECT_EQ(child.finish(), 0) << child.err();
    }
    {
        // Without --yes the programmer waits for typed answers, so the input is typed in. The run
        // is expected to end with status 1 after declining.
        Child child(programmer.program(), {"--emulate", "--wire-log", folder.file("q5wire")}, closed);
        child.type("\n\nn\n");  // declined at the version question
        EXPECT_EQ(child.finish(), 1) << child.err();
    }
    // Lines of the screen, as each front writes them.
    for (const char* name : {"log", "wire", "q5wire"}) {
        const std::string text = ReadAll(folder.file(name));
        // These are lines that only the screen should show. One of them appearing in any log means
        // standard output wrote into that log.
        for (const char* screen : {"Orva Updater\n====", "[Enter]", "Found: Orva", "=== Orva:Q5", "[ Yes ]"}) {
            EXPECT_THAT(text, Not(HasSubstr(screen))) << name;
        }
    }
    // The logs must still hold the traffic, so the logs themselves were written while screen text
    // was kept out of them.
    EXPECT_THAT(ReadAll(folder.file("wire")), HasSubstr("F0 00 06"));
    EXPECT_THAT(ReadAll(folder.file("q5wire")), HasSubstr("F0 00 06"));
}

// Every write to /dev/full fails as if the disk were full. The run must still end with its usual
// status and report the incomplete log on standard error.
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
        {"Log",
         kUpdater,
         {"--emulate", "standard", "--yes", "--simulated-time", "--log", "/dev/full"},
         "",
         0,
         "orva-updater: the log /dev/full is incomplete"},
        {"WireLog",
         kUpdater,
         {"--emulate", "standard", "--yes", "--simulated-time", "--log", "/dev/null", "--wire-log", "/dev/full"},
         "",
         0,
         "orva-updater: the wire log /dev/full is incomplete"},
        {"ProgrammerWireLog",
         programmer.program(),
         {"--emulate", "--wire-log", "/dev/full"},
         "\n\nn\n",
         1,
         "q5-programmer: the wire log /dev/full is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(c.program, c.args);
        child.type(c.input);
        EXPECT_EQ(child.finish(), c.status) << child.err();
        const std::string& err = child.err();
        // The first report is found, and any later "incomplete" after it would mean the report was
        // repeated. This checks that it is said only once.
        const size_t at = err.find(c.said);
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find("incomplete", at + c.said.size()), std::string::npos) << "said more than once";
    }
}

// ---- 11, 12. The terminal front -------------------------------------------------

TEST(Process, AnAnswerIsOneWholeLineAndOneNotUnderstoodIsAskedAgain) {
    // Both cases expect the connect prompt twice and a stop with 3. The 200 letters form one line
    // that is no answer, after which input ends. In the other case "maybe" is asked again, "y"
    // connects and "n" declines the later question.
    TempFolder folder;
    const struct {
        const char* name;
        std::string input;
        int status;
        int connectAsked;
    } cases[] = {
        {"RunOnLetters", std::string(200, 'y') + "\n", 3, 2},  // not an answer; nothing more typed
        {"Unclear", "maybe\ny\nn\n", 3, 2},                    // asked again, then connected and declined
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(kUpdater, Args({"--emulate", "standard", "--simulated-time", "--terminal"}, folder.file("log")));
        child.type(c.input);
        EXPECT_EQ(child.finish(), c.status);
        EXPECT_THAT(child.out(), Not(HasSubstr("Erasing")));
        size_t asked = 0;
        // at moves one past each match before the next search, so each prompt is counted once.
        for (size_t at = 0; (at = child.out().find("Connect? [Enter]", at)) != std::string::npos; ++at) ++asked;
        EXPECT_EQ(asked, static_cast<size_t>(c.connectAsked));
    }
}

// Every run is given --terminal; only ChildOptions::terminal changes between cases. With it the
// bar is redrawn after "\r[", and without it the bar writes "Progress: " lines.
TEST(Process, TheBarEndsItsPhaseBeforeTheUploadsNextLine) {
    TempFolder folder;
    const struct {
        const char* name;
        const char* kind;
        bool terminal;
        std::string before;  // the last of the bar before "Finished"
    } cases[] = {
        {"Standard", "standard", false, "Progress: 90%\n"},
        {"Tl8", "tl8", false, "Progress: 99%\n"},
        {"StandardOnATerminal", "standard", true, "] 90.0 %"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options;
        options.terminal = c.terminal;
        Child child(kUpdater,
                    Args({"--emulate", c.kind, "--yes", "--simulated-time", "--terminal"}, folder.file("log")),
                    options);
        EXPECT_EQ(child.finish(), 0) << child.out();
        const std::string& out = child.out();
        const size_t finished = out.find("Finished");
        ASSERT_NE(finished, std::string::npos) << out;
        // This finds the start of the last bar before "Finished". The text from there up to
        // "Finished" must hold the value that ends the phase, such as 90% for the standard kind.
        const size_t barStart = out.rfind(c.terminal ? "\r[" : "Progress: ", finished);
        ASSERT_NE(barStart, std::string::npos) << out;
        EXPECT_THAT(out.substr(barStart, finished - barStart), HasSubstr(c.before));
    }
}

TEST(Process, ControlCharactersInTextsAreShownNotObeyed) {
    TempFolder folder;
    // The name holds a newline followed by a forged success line, and a clear-screen sequence. It
    // is written as the image's file name, which the updater shows in its version question.
    const std::string name = "fake\ninfo: " + kSuccess + "\x1b[2J.bvu";
    const std::string image = folder.write(name, ReadAll(kBundle + "/OrvaK8.bvu"));
    Child child(kUpdater, Args({"--emulate", "tl8", "--simulated-time", "--terminal", "--service-image", image},
                               folder.file("log")));
    child.type("n\n");
    EXPECT_EQ(child.finish(), 3);
    // The escape byte must be shown as the two characters \e. No raw escape byte may reach the
    // output, and no line may equal the success text on its own.
    EXPECT_THAT(child.out(), HasSubstr("\\e[2J"));
    EXPECT_THAT(child.out(), Not(HasSubstr("\x1b")));
    for (const auto& line : Lines(child.out())) EXPECT_NE(line, kSuccess);
}

// ---- 14. The system log ---------------------------------------------------------

// A system log socket of the test's own, at a path that ORVA_SYSLOG_SOCKET
// gives the programs it starts; a thread takes every datagram as it comes, as
// a log daemon would, so that no sender waits.
class LogSocket {
public:
    // SOCK_CLOEXEC keeps the socket out of the children the test starts. bound_ records whether
    // bind worked, so the tests can stop at once when it did not.
    explicit LogSocket(std::string path) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Each poll waits at most 20 ms, so the thread checks stop_ at least that often. recv on a
        // datagram socket cuts a longer datagram to the 4096 bytes of the buffer.
        reader_ = std::thread([this] {
            char datagram[4096];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lines_.emplace_back(datagram, static_cast<size_t>(n));
                }
            }
        });
    }
    // stop_ is set and the thread is joined before the descriptor is closed. This way the thread
    // never polls or receives on a closed descriptor.
    ~LogSocket() {
        stop_ = true;
        reader_.join();
        close(fd_);
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // Returns a copy taken under the lock, so a caller can go through it while the thread keeps
    // appending.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// Each case counts only the datagrams that arrive after its own start. Only the socket case
// expects log lines there. A missing socket gives exactly one warning line. "--log -" puts the
// lines on standard error, and a log file keeps them from both.
TEST(Process, TheLogGoesToTheSystemLogAndNeverFloodsTheTerminal) {
    TempFolder folder;
    LogSocket socket(folder.file("log.sock"));
    ASSERT_TRUE(socket.bound());
    const std::vector<std::string> run = {"--terminal", "--emulate", "standard", "--yes", "--simulated-time"};
    auto with = [&](const std::vector<std::string>& more) { return Joined(run, more); };
    const struct {
        const char* name;
        std::string socket;  // ORVA_SYSLOG_SOCKET
        std::vector<std::string> args;
        bool toSystemLog;  // the lines reach the socket
        std::string err;   // all of standard error ("*": the log's lines)
    } cases[] = {
        {"SystemLog", socket.path(), run, true, ""},
        {"NoSystemLog", folder.file("none.sock"), run, false,
         "orva-updater: no system log at " + folder.file("none.sock") +
             " (No such file or directory): its lines are not kept; --log FILE writes them to a file\n"},
        {"StandardErrorAsked", socket.path(), with({"--log", "-"}), false, "*"},
        {"FileAsked", socket.path(), with({"--log", folder.file("log")}), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The socket outlives all the cases, so this count marks where this case's datagrams
        // begin.
        const size_t before = socket.lines().size();
        const ScopedEnv env("ORVA_SYSLOG_SOCKET", c.socket);
        Child child(kUpdater, c.args);
        EXPECT_EQ(child.finish(), 0) << child.err();
        // Only what a person reads, on standard output.
        EXPECT_THAT(child.out(), HasSubstr("Found: Orva Q5\n"));
        EXPECT_THAT(child.out(), HasSubstr(kSuccess));
        EXPECT_THAT(child.out(), Not(HasSubstr("-[Updater")));
        if (c.err == "*") {
            EXPECT_THAT(child.err(), ::testing::ContainsRegex("orva-updater\\[[0-9]+\\]: -\\[Updater findOrva\\]"));
        } else {
            EXPECT_EQ(child.err(), c.err);
        }
        const std::vector<std::string> lines = socket.lines();
        // This slice holds only the datagrams sent by this case's run.
        const std::vector<std::string> sent(lines.begin() + static_cast<long>(before), lines.end());
        if (!c.toSystemLog) {
            // The message is streamed only when the check fails, which is when sent is not empty.
            EXPECT_TRUE(sent.empty()) << sent.front();
            continue;
        }
        // As the C library's syslog(3) sends them: priority, time, name and process.
        ASSERT_GT(sent.size(), 100u);
        const std::regex shape(
            "<13>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} orva-updater\\[[0-9]+\\]: [\\s\\S]+");
        for (const auto& line : sent) ASSERT_TRUE(std::regex_match(line, shape)) << line;
        size_t found = 0;
        // At least one line must come from the updater's search, tagged as in the standard error
        // case.
        for (const auto& line : sent) found += line.find("]: -[Updater findOrva]") != std::string::npos ? 1u : 0u;
        EXPECT_GT(found, 0u);
    }
}

// The programmer's ports' own lines: to the system log, not the person, unless
// asked for on standard error. A sound entry whose link leads nowhere is
// passed over with a line of the raw MIDI ports.
TEST(Process, TheProgrammersPortLinesGoToTheSystemLog) {
    TempFolder folder;
    ProgrammerFolder programmer;
    LogSocket socket(folder.file("log.sock"));
    ASSERT_TRUE(socket.bound());
    // The fake sysfs holds one sound entry whose link points at a path that is never created. The
    // dev and proc folders are not created at all, so no device is found and the entry cannot be
    // resolved.
    fs::create_directories(folder.file("sys/devices"));
    fs::create_directories(folder.file("sys/class/sound"));
    fs::create_symlink(folder.file("nowhere"), folder.file("sys/class/sound/midiC9D0"));
    const ScopedEnv sysfs("ORVA_SYSFS_ROOT", folder.file("sys"));
    const ScopedEnv dev("ORVA_DEV_DIR", folder.file("dev"));
    const ScopedEnv proc("ORVA_PROC_ROOT", folder.file("proc"));
    const ScopedEnv log("ORVA_SYSLOG_SOCKET", socket.path());
    const std::string passedOver = "]: Raw MIDI: passed over midiC9D0: cannot resolve its link";
    for (const bool toStandardError : {false, true}) {
        SCOPED_TRACE(toStandardError ? "--log -" : "system log");
        // Both runs share one socket, so this count separates the second run's datagrams from the
        // first.
        const size_t before = socket.lines().size();
        Child child(programmer.program(), toStandardError ? std::vector<std::string>{"--yes", "--log", "-"}
                                                          : std::vector<std::string>{"--yes"});
        EXPECT_EQ(child.finish(), 0) << child.err();
        EXPECT_THAT(child.out(), HasSubstr("No Orva devices are currently active on your system."));
        EXPECT_THAT(child.out(), Not(HasSubstr("passed over")));
        size_t sent = 0;
        const std::vector<std::string> lines = socket.lines();
        for (size_t i = before; i < lines.size(); ++i) {
            // Each datagram of this run must carry the syslog priority and the programmer's name
            // and process.
            EXPECT_THAT(lines[i], ::testing::ContainsRegex("^<13>.* q5-programmer\\[[0-9]+\\]: "));
            sent += lines[i].find(passedOver) != std::string::npos ? 1u : 0u;
        }
        // With "--log -" the passed-over line goes to standard error and nothing to the socket.
        // Otherwise standard error stays empty and the socket gets the line exactly once.
        if (toStandardError) {
            EXPECT_THAT(child.err(), ::testing::ContainsRegex("q5-programmer\\[[0-9]+\\]: Raw MIDI: passed over"));
            EXPECT_EQ(sent, 0u);
        } else {
            EXPECT_EQ(child.err(), "");
            EXPECT_EQ(sent, 1u);
        }
    }
}

// ---- 15. A display that is named but cannot be opened ---------------------------

TEST(Process, ADisplayThatCannotBeOpenedGivesTheTerminalAndSaysWhy) {
#ifndef ORVA_UPDATER_HAS_WINDOW
    // GTEST_SKIP returns from the test, so in such builds nothing below runs.
    GTEST_SKIP() << "orva-updater is built without its window: no display is tried";
#endif
    TempFolder folder;
    // Nothing is ever created at this path, so opening it fails with "No such file or directory".
    const std::string deadSocket = folder.file("wayland-0");
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::string>> set;
        std::string said;
    } cases[] = {
        {"X", {{"DISPLAY", ":4711"}}, "cannot open the display :4711"},
        {"Wayland",
         {{"WAYLAND_DISPLAY", deadSocket}},
         "cannot open the Wayland display " + deadSocket + " (No such file or directory)"},
        {"Both",
         {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", deadSocket}},
         "cannot open the display :4711 nor the Wayland display " + deadSocket + " (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every display variable is removed for the child except the ones the case sets. Each name
        // the case sets is taken off the removal list, and every name in the cases is on that
        // list.
        std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.set) {
            env.push_back(std::make_unique<ScopedEnv>(name, value));
            unset.erase(std::find(unset.begin(), unset.end(), name));
        }
        // The input "n\n" declines the connect question, so the run stops with 3. Standard error
        // must be exactly the one line saying why the terminal is used.
        const ProcessResult r =
            RunProcess(kUpdater, {"--emulate", "standard", "--log", folder.file("log")}, "n\n", unset);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "orva-updater: " + c.said + "; running in the terminal\n");
        EXPECT_THAT(r.out, HasSubstr("Found: Orva Q5\n"));
        EXPECT_THAT(r.out, HasSubstr("Connect? [Enter] n\n"));
    }
}

// ---- 13. The programmer's image and its help -------------------------------------

TEST(Process, TheProgrammerSaysWhichImageItCannotReadAndWhy) {
    // Each case damages the image in a fresh ProgrammerFolder. Every run ends with 0, which is not
    // the updated status, prints the failure text, and gives one reason line on standard error.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string reason;
    } cases[] = {
        {"Missing", [](const std::string& p) { fs::remove(p); }, "No such file or directory"},
        {"Folder",
         [](const std::string& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "it is a folder"},
        {"Fifo",
         [](const std::string& p) {
             fs::remove(p);
             // The run must return and give its reason, rather than wait on a FIFO that has no
             // writer.
             mkfifo(p.c_str(), 0600);
         },
         "it is not a regular file"},
        {"Empty", [](const std::string& p) { fs::resize_file(p, 0); }, "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFolder programmer;
        c.make(programmer.image());
        Child child(programmer.program(), {"--yes", "--emulate"});
        EXPECT_EQ(child.finish(), 0);
        EXPECT_THAT(child.out(), HasSubstr(kProgrammerFailed));
        EXPECT_THAT(child.err(),
                    HasSubstr("q5-programmer: cannot read the image " + programmer.image() + ": " + c.reason + "\n"));
    }
    ProgrammerFolder programmer;
    // The help text has to state that status 1 means an update, which is the status the other
    // programmer tests expect after a whole update.
    Child help(programmer.program(), {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.out(), HasSubstr("Exit status: 1 when the firmware was updated"));
}

}  // namespace
}  // namespace orva::test
