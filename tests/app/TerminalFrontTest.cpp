// orva-updater's terminal front as a separate process against its built-in
// emulated devices, on simulated time: what a person sees (on a pipe and on a
// pseudo-terminal), the transcript of --trace-ui, answers at the prompts,
// failures, wrong options, the wire log and progress for scripts.
#include "tests/support/ProcessRunner.h"
#include "tests/support/SimWorld.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace orva::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUpdater = ORVA_UPDATER_PATH;

class TerminalFront : public ::testing::Test {
protected:
    // Runs orva-updater without a display, its system log in a file.
    ProcessResult run(std::vector<std::string> args, const std::string& input = "") {
        // Appending --log after the caller's arguments sends the system log of every run to the
        // fixture's folder, so stderr holds only what the program itself reports; the trace test
        // expects it to be empty.
        args.push_back("--log");
        args.push_back(folder.file("system.log"));
        // The input string is what the program reads at its prompts, and the listed names are
        // DISPLAY and WAYLAND_DISPLAY, so the run has no display, as the comment above says.
        return RunProcess(kUpdater, args, input, {"DISPLAY", "WAYLAND_DISPLAY"});
    }
    // Always pairs --emulate with --simulated-time, which on its own is a usage error; the extra
    // arguments come after, e.g. emulated("tl8", {"--yes"}) gives --emulate tl8 --simulated-time
    // --yes.
    static std::vector<std::string> emulated(const char* model, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--emulate", model, "--simulated-time"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The text of the last line with the given label ("info", "device").
    static std::string last(const std::string& out, const std::string& label) {
        // Empty when no line carries the label.
        std::string text;
        for (const auto& line : Lines(out)) {
            // A line counts with the plain label or the red one, so "info [red]: x" yields "x"
            // just as "info: x" does.
            for (const std::string& prefix : {label + ": ", label + " [red]: "}) {
                // No break: each later match overwrites text, so the last labelled line wins.
                if (line.rfind(prefix, 0) == 0) text = line.substr(prefix.size());
            }
        }
        return text;
    }
    TempFolder folder;
};

// Besides appearing in the window, this is the last info text when the person stops at Connect or
// gives no input at all.
const std::string kFound = "We recommend that you close all Audio and MIDI applications before proceeding.";

const std::string kQ5Success = "Your Q5 Firmware has been successfully updated";

TEST_F(TerminalFront, APersonSeesTheWindowNotItsControls) {
    const auto r = run(emulated("standard", {"--yes"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = Lines(r.out);
    // What the window shows, in its order.
    const std::vector<std::string> expected = {"Orva Updater",
                                               "============",
                                               "Searching...",
                                               "Found: Orva Q5",
                                               kFound,
                                               "  Press Connect to continue.",
                                               "Connect? [Enter] (--yes)",
                                               "Connecting...",
                                               "Connected Device Firmware Version 1.0.3",
                                               "  Update to Version 1.0.4? [Enter] (--yes)",
                                               "Updating...",
                                               "Erasing Firmware...",
                                               "Progress: 0%",
                                               "Progress: 100%",
                                               kQ5Success,
                                               "Close [Enter] (--yes)"};
    // An ordered search: each expected line is looked for only from where the previous one was
    // found, so other lines may come between, but a line out of order leaves at at the end and
    // fails.
    auto at = lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, lines.end(), line);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n" << r.out;
    }
    // The title must not be drawn again later in the run.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Orva Updater"), 1);
    // One line per whole percent, each once, in order.
    std::vector<std::string> progress;
    for (const auto& line : lines) {
        if (line.rfind("Progress: ", 0) == 0) progress.push_back(line);
    }
    // Progress from 0 to 100 in whole percents makes 101 lines; a skipped or repeated percent
    // changes the count or the text at some index.
    ASSERT_EQ(progress.size(), 101u) << r.out;
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], "Progress: " + std::to_string(i) + "%");
    // Hidden controls, enabled flags, titles of buttons and menus: none of it.
    for (const char* control : {"[", "hidden", "enabled", "now reads", "menu:", "Image file:", "waiting"}) {
        for (const auto& line : lines) {
            // Prompt lines are left out because "[Enter]" itself contains "[", one of the words
            // looked for.
            if (line.find("[Enter]") == std::string::npos) {
                EXPECT_THAT(line, Not(HasSubstr(control)));
            }
        }
    }
}

// One run with answers on stdin: input is every answer with its line end, status the exit status
// expected, and seen a stretch of output in which each answer stands after its prompt.
struct PersonAnswers {
    const char* name;
    std::string input;
    int status;
    std::string seen;
};

class PersonPrompts : public TerminalFront, public ::testing::WithParamInterface<PersonAnswers> {};

TEST_P(PersonPrompts, EachPressableButtonIsOfferedAtAPrompt) {
    const PersonAnswers& a = GetParam();
    // --terminal without --yes, so each button waits for a line of input.
    const auto r = run(emulated("standard", {"--terminal"}), a.input);
    EXPECT_EQ(r.status, a.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr(a.seen));
}

// Exit status 3 is a stop at a prompt. An answer other than Enter or n, like "maybe", prints the
// hint and asks again. Any text at Close, such as "ok", still ends with status 0.
INSTANTIATE_TEST_SUITE_P(
    Terminal, PersonPrompts,
    ::testing::Values(
        PersonAnswers{"EnterEverywhere", "\n\n\n", 0,
                      "  Press Connect to continue.\nConnect? [Enter] \nConnecting...\n"
                      "Connected Device Firmware Version 1.0.3\n\n  Update to Version 1.0.4? [Enter] \n"},
        PersonAnswers{"CloseAtTheEnd", "y\n\nok\n", 0, kQ5Success + "\nClose [Enter] ok\n"},
        PersonAnswers{"NoAtUpdate", "\nn\n", 3, "Update to Version 1.0.4? [Enter] n\n"},
        PersonAnswers{
            "UnclearIsAskedAgain", "maybe\nn\n", 3,
            "Connect? [Enter] maybe\nPress Enter to go on, or type n and Enter to stop.\nConnect? [Enter] n\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TerminalFront, TheImageFieldIsSeenOnceServiceModeShowsIt) {
    // A file name with a space, so the test sees it shown whole.
    const std::string path = folder.write("Custom Build.bvu", std::vector<uint8_t>(256, 0x5A));
    const auto r = run(emulated("tl8", {"--yes", "--service-image", path}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(Lines(r.out), Contains("Image file: Custom Build.bvu"));
    EXPECT_THAT(Lines(r.out), Contains("  Update to Custom Build.bvu? [Enter] (--yes)"));
}

TEST_F(TerminalFront, OnATerminalOneBarIsRedrawnInPlace) {
    ChildOptions options;
    // The child runs on a pseudo-terminal, where the bar is drawn in place instead of the
    // "Progress:" lines.
    options.terminal = true;
    Child child(kUpdater, {"--emulate", "standard", "--simulated-time", "--yes", "--log", folder.file("log")}, options);
    ASSERT_EQ(child.finish(), 0) << child.out() << child.err();
    const std::string& out = child.out();
    // Each stretch with the cursor hidden is the bar alone on one line,
    // drawn over itself, ended by the one line end (\r\n on a terminal)
    // before the next text.
    size_t shown = 0;
    std::string bars;
    // Each stretch runs from the escape that hides the cursor to the next one that shows it again.
    // The search goes on from the last show, and shown then marks where the last bar ended.
    for (size_t hidden = 0; (hidden = out.find("\x1b[?25l", shown)) != std::string::npos;) {
        shown = out.find("\x1b[?25h", hidden);
        ASSERT_NE(shown, std::string::npos) << "the cursor is left hidden";
        const std::string bar = out.substr(hidden, shown - hidden);
        // The first '\n' must be the last byte, so the bar spans exactly one line.
        EXPECT_EQ(bar.find('\n'), bar.size() - 1) << bar;
        bars += bar;
    }
    // Every redraw starts with '\r', and the line end adds one more; more than 480 means at least
    // as many draws as the 480 blocks the wire log test counts for this image.
    EXPECT_GT(std::count(bars.begin(), bars.end(), '\r'), 480);
    EXPECT_THAT(bars, HasSubstr("] 100.0 %"));
    EXPECT_THAT(bars, HasSubstr(" left"));
    EXPECT_THAT(out, Not(HasSubstr("Progress:")));
    // The success text comes after the last bar, not inside it.
    EXPECT_THAT(out.substr(shown), HasSubstr(kQ5Success));
}

TEST_F(TerminalFront, TraceUiKeepsTheTranscriptOfAStandardUpdate) {
    // No --terminal: without a display the terminal front is chosen by itself.
    const auto r = run(emulated("standard", {"--yes", "--trace-ui"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(last(r.out, "info"), "Your Q5 Firmware has been successfully updated");
    const auto lines = Lines(r.out);
    for (const char* expected :
         {"== Orva Updater ==", "device: Found: Orva Q5", "> Connect", "> Update", "Finished", "Reset sent",
          "progress: 100 %", "[Update] now reads \"Close\"", "> Close", "[Browse...] hidden", "[Connect] enabled"}) {
        EXPECT_THAT(lines, Contains(expected));
    }
    EXPECT_THAT(r.out, HasSubstr("info: Connected Device Firmware Version 1.0.3\n"));
    EXPECT_EQ(r.err, "");  // the system log went to its file
}

TEST_F(TerminalFront, TraceUiKeepsTheTranscriptOfATl8Update) {
    const auto r = run(emulated("tl8", {"--yes", "--trace-ui"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(last(r.out, "info"), "Your K8 Firmware has been successfully updated");
    EXPECT_THAT(Lines(r.out), Contains("device: Found: Orva K8"));
    EXPECT_THAT(Lines(r.out), Contains("info: Waiting for reboot"));
    // The wait indicator started and stopped once.
    EXPECT_THAT(Lines(r.out), Contains("waiting..."));
    EXPECT_THAT(Lines(r.out), Contains("done waiting"));
}

// Like PersonAnswers, but with --trace-ui the outcome is checked through lastInfo, the text of the
// last info line.
struct Answers {
    const char* name;
    std::string input;
    int status;
    std::string lastInfo;
};

class Prompts : public TerminalFront, public ::testing::WithParamInterface<Answers> {};

TEST_P(Prompts, AnswersDecideHowFarTheUpdateGoes) {
    const Answers& a = GetParam();
    // --trace-ui changes the prompt to "Press Connect? [Y/n]" in place of the window's "Connect?
    // [Enter]".
    const auto r = run(emulated("standard", {"--terminal", "--trace-ui"}), a.input);
    EXPECT_EQ(r.status, a.status) << r.out;
    EXPECT_EQ(last(r.out, "info"), a.lastInfo);
    EXPECT_THAT(r.out, HasSubstr("Press Connect? [Y/n]"));
}

// Status 0 means updated and 3 means stopped at a prompt. An empty input ends at Connect just as
// "n" does, and "no" at Update leaves the version line as the last info.
INSTANTIATE_TEST_SUITE_P(
    Terminal, Prompts,
    ::testing::Values(Answers{"AllYes", "y\nyes\n\n", 0, "Your Q5 Firmware has been successfully updated"},
                      Answers{"EnterTakesTheDefault", "\n\n\n", 0, "Your Q5 Firmware has been successfully updated"},
                      Answers{"NoAtConnect", "n\n", 3, kFound}, Answers{"NoInputAtAll", "", 3, kFound},
                      Answers{"NoAtUpdate", "y\nn\n", 3, "Connected Device Firmware Version 1.0.3"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TerminalFront, NoDeviceEndsInFailure) {
    // No --emulate and nothing under the system's paths: the search finds nothing, the status is
    // 1, and Close is still pressed.
    const auto r = run({"--terminal", "--yes", "--trace-ui"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(last(r.out, "device"), "No Orva Device Found");
    EXPECT_THAT(Lines(r.out), Contains("> Close"));
}

TEST_F(TerminalFront, UnreadableConfigurationEndsInFailure) {
    // An empty folder given as the bundle has no orva.plist, so the failure is in reading the
    // configuration, not in the device.
    const auto r = run(emulated("standard", {"--yes", "--trace-ui", "--bundle", folder.path()}));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(last(r.out, "device"), "orva.plist not found");
    EXPECT_EQ(last(r.out, "info"), "There was a problem reading orva.plist");
}

TEST_F(TerminalFront, ServiceImageIsChosenThroughTheBrowseButton) {
    std::vector<uint8_t> image(256, 0x5A);
    const std::string path = folder.write("Custom Build.bvu", image);
    const auto r = run(emulated("tl8", {"--yes", "--trace-ui", "--service-image", path}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = Lines(r.out);
    // The transcript shows the mode menu and the Browse press that picks the file named by
    // --service-image.
    EXPECT_THAT(lines, Contains("menu: Normal Mode"));
    EXPECT_THAT(lines, Contains("> Browse..."));
    EXPECT_THAT(lines, Contains("file: Custom Build.bvu"));
    EXPECT_THAT(r.out, HasSubstr("Update to Custom Build.bvu?"));
    EXPECT_EQ(last(r.out, "info"), "Your K8 Firmware has been successfully updated");
}

TEST_F(TerminalFront, WrongOptionsGiveAUsageError) {
    // A one-byte text file, to be refused as a service image.
    const std::string notAnImage = folder.write("notes.txt", std::string("x"));
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--emulate", "q9"},
        {"--emulate"},
        {"--simulated-time"},  // needs --emulate
        {"--progress=xml"},
        {"--bundle", folder.file("no-such-folder")},
        {"--emulate", "standard", "--simulated-time", "--service-image", notAnImage},
        {"--emulate", "standard", "--simulated-time", "--wire-log", folder.file("missing/wire.txt")},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        // Status 2 is a usage error, with a reason on stderr, given before any search starts.
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.out;
        EXPECT_NE(r.err, "") << ::testing::PrintToString(args);
        EXPECT_THAT(r.out, Not(HasSubstr("Searching...")));
    }
}

TEST_F(TerminalFront, HelpDescribesTheOptions) {
    const auto r = RunProcess(kUpdater, {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--terminal", "--yes", "--emulate", "standard,tl8", "--bundle", "--wire-log",
                               "--service-image", "--trace-ui", "--progress", "Exit status"}) {
        EXPECT_THAT(r.out, HasSubstr(option));
    }
}

TEST_F(TerminalFront, WireLogHoldsEveryMessageWithItsDirection) {
    const std::string wire = folder.file("wire.txt");
    const auto r = run(emulated("standard", {"--yes", "--wire-log", wire}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(wire);
    std::stringstream text;
    text << in.rdbuf();
    const auto lines = Lines(text.str());
    ASSERT_FALSE(lines.empty());

    // Every line is one whole SysEx frame, from F0 to F7, in upper-case hex.
    const std::regex shape("(sent|recv): F0( [0-9A-F]{2})* F7");
    size_t sent = 0, received = 0, writes = 0, reads = 0, readReplies = 0;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
        // Standard frames: F0 00 <command> ...
        const std::string command = line.substr(12, 2);
        if (line.rfind("sent", 0) == 0) {
            ++sent;
            // Adding the bool counts one for each match.
            writes += command == "01";
            reads += command == "03";
        } else {
            ++received;
            readReplies += command == "03";
        }
    }
    // The first message is the bootloader command; the last one the reset.
    EXPECT_EQ(lines.front().substr(0, 14), "sent: F0 00 06");
    EXPECT_EQ(lines.back().substr(0, 14), "sent: F0 00 07");
    // The sample image fills the image area: 480 blocks written and read back,
    // each read answered with 256 bytes as nibble pairs.
    EXPECT_EQ(writes, 480u);
    EXPECT_EQ(reads, 480u);
    EXPECT_EQ(readReplies, 480u);
    for (const auto& line : lines) {
        if (line.rfind("recv: F0 00 03", 0) == 0) {
            // F0 00 03, 256 bytes as nibble pairs, four CRC nibbles, F7.
            EXPECT_EQ(line.size(), std::string("recv:").size() + 3 * (3 + 2 * 256 + 4 + 1)) << line;
        }
    }
    // Every command but the reset is answered.
    EXPECT_EQ(received + 1, sent);
}

}  // namespace
}  // namespace orva::test
