// The whole program against the emulated Q5: start-up, the search with its
// boxes, the confirmations, the ports, every ending of the update and the exit
// code.
#include "tests/support/ProgrammerWorld.h"

#include <filesystem>
#include <functional>
#include <map>

namespace orva::programmer::test {
namespace {

using Call = VirtualWinMM::Call;
using protocol::CMD_BOOTLOADER;
using protocol::CMD_CHECKSUM;
using protocol::CMD_ERASE;
using protocol::CMD_RESET;
using protocol::CMD_VERSION;
using protocol::CMD_WRITE;

// Caption the tests store as string resource 103. The search boxes carry it, because the program's
// title switches to kUpdateTitle only once a device is found.
constexpr char kTitle[] = "Q5 Programmer";
constexpr char kUpdateTitle[] = "Orva:Q5 Firmware Update";

// Builds the text of the box that follows the version read from the device, with the version
// between the fixed text and a blank line. For example, VersionQuestion("V1") gives "Connected
// Device Firmware Version V1\r\n\r\nDo you wish to continue with update?".
std::string VersionQuestion(const char* version) {
    return std::string("Connected Device Firmware Version ") + version + "\r\n\r\nDo you wish to continue with update?";
}
// The question shown for a device built from a default emu::Identity. kUpToVersion ends with it.
const std::string kDefaultVersion = VersionQuestion("V49.48.51");  // the device's '1' '0' '3'

// Uses ProgrammerTest's members (midi, ui, device, clock, dir) unchanged.
class Flow : public ProgrammerTest {};

// A single Cancel at the close-apps box is enough to end the run with exit code 0. By then, the
// start-up state has already been filled in from the module path and the resources.
TEST_F(Flow, StartsWithItsTitleCommonControlsAndTheImageBesideTheProgram) {
    attachDevice();
    midi.addInputPort("Orva:Q5 Editor");  // not the device's name: letter case counts
    ui.addAnswers({Answer::Cancel});
    EXPECT_EQ(runProgram(), 0);
    EXPECT_EQ(g_State.hInstance, 0x400000u);
    EXPECT_EQ(ui.commonControlsStructSize(), 8u);
    EXPECT_EQ(ui.commonControlClasses(), 0x20u);
    // The module directory keeps its trailing slash, so the image path is that directory followed
    // directly by "OrvaQ5.bvu".
    EXPECT_EQ(std::string(g_State.szModuleDir), dir + "/");
    EXPECT_EQ(std::string(g_State.szImagePath), dir + "/OrvaQ5.bvu");
    // The chosen port name is the attached device's "ORVA:Q5", not the mixed-case editor port
    // added above.
    EXPECT_STREQ(g_State.szPortName, "ORVA:Q5");
    EXPECT_STREQ(g_State.szTitle, kUpdateTitle);
    // Only one box appears, because Cancel at the first box ends the program before any
    // confirmation.
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].text, kCloseAppsText);
}

// Each case scripts Ok, Ok, Cancel. Because each Ok searches the ports again from the start, an
// unchanged port set yields three identical boxes.
TEST_F(Flow, SearchBoxesCarryTheFirstTitleAndOkSearchesAgainFromScratch) {
    const struct {
        const char* what;
        std::vector<std::string> inputPorts;
        const char* text;
        // clang-format off
    } cases[] = {
        {"no input devices at all", {}, kNoDeviceText},
        {"other instruments only", {"USB Keyboard", "Loopback"}, kNoDeviceText},
        {"the name in other letter case", {"orva:q5 MIDI", "Orva:Q5"}, kNoDeviceText},
        {"two devices", {"ORVA:Q5", "2- ORVA:Q5 MIDI"}, kSeveralText},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets fresh program state and its own ports and box script, so a case's ports
        // never leak into the next.
        ResetProgrammerState();
        VirtualWinMM ports(clock, clock);
        ScriptedUserInterface boxes({Answer::Ok, Answer::Ok, Answer::Cancel});
        boxes.setString(103, kTitle);
        // Points the program at this case's ports and boxes instead of the fixture's.
        Services() = {&ports, &boxes};
        for (const auto& name : c.inputPorts) ports.addInputPort(name);
        EXPECT_EQ(runProgram(), 0);
        // Three boxes means two searches repeated after Ok, and the third box answered Cancel.
        ASSERT_EQ(boxes.boxes().size(), 3u) << "asked until Cancel";
        for (const auto& box : boxes.boxes()) {
            EXPECT_EQ(box.text, c.text);
            EXPECT_EQ(box.caption, kTitle);
            EXPECT_EQ(box.buttons, Buttons::OkCancel);
            EXPECT_EQ(box.icon, Icon::Information);
        }
        EXPECT_STREQ(g_State.szTitle, kTitle) << "the title changes only once a device is found";
    }
    // Restores the fixture's services so that later code again reaches midi and ui.
    Services() = {&midi, &ui};
}

TEST_F(Flow, ADeviceFoundAfterOkEndsTheSearch) {
    const struct {
        const char* what;
        bool startWithTwo;
        const char* firstBox;
    } cases[] = {{"none, then plugged in", false, kNoDeviceText}, {"two, then one unplugged", true, kSeveralText}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetProgrammerState();
        emu::EmulatedDevice q5(emu::Protocol::Standard, emu::Identity{}, clock);
        VirtualWinMM ports(clock, clock);
        ScriptedUserInterface boxes({Answer::Ok, Answer::Cancel});
        boxes.setString(103, kTitle);
        Services() = {&ports, &boxes};
        // Index of the second device-named input port, used later to make its capabilities fail.
        uint32_t second = 0;
        std::unique_ptr<emu::EmulatedWinMMDevice> q5Attached;
        if (c.startWithTwo) {
            q5Attached = std::make_unique<emu::EmulatedWinMMDevice>(ports, q5);
            second = ports.addInputPort("ORVA:Q5 #2");
        }
        // Runs while each box is shown, so the port set changes between the box and the search
        // that its Ok starts.
        boxes.onBox([&](const ScriptedUserInterface::Box&) {
            if (c.startWithTwo) {
                // From the first box on, reading the second port's capabilities fails. The
                // repeated search therefore counts one device.
                ports.failCaps(true, second, true);
            } else if (ports.inNumDevs() == 0) {
                q5Attached = std::make_unique<emu::EmulatedWinMMDevice>(ports, q5);
            }
        });
        EXPECT_EQ(runProgram(), 0);
        // Two boxes: the search box, then the close-apps box of the found device, answered Cancel.
        ASSERT_EQ(boxes.boxes().size(), 2u);
        EXPECT_EQ(boxes.boxes()[0].text, c.firstBox);
        EXPECT_EQ(boxes.boxes()[0].caption, kTitle);
        EXPECT_EQ(boxes.boxes()[1].text, kCloseAppsText);
        EXPECT_EQ(boxes.boxes()[1].caption, kUpdateTitle);
    }
    Services() = {&midi, &ui};
}

// Cancel at the close-apps box, or No at the Yes/No confirmation, each ends the run with 0.
// Neither the WinMM layer nor the device sees anything.
TEST_F(Flow, CancelOrNoBeforeTheUpdateEndsWithoutOpeningAPort) {
    const struct {
        std::vector<Answer> answers;
        std::vector<std::string> boxes;
        // clang-format off
    } cases[] = {
        {{Answer::Cancel}, {kCloseAppsText}},
        {{Answer::Ok, Answer::No}, {kCloseAppsText, kConfirmText}},
    };
    // clang-format on
    attachDevice();
    writeImage(patternImage(512));
    // Recording spans both cases, so the check after the loop covers every case at once.
    midi.recordCalls(true);
    for (const auto& c : cases) {
        ResetProgrammerState();
        // A fresh box script for each case, given the program path and the title resource again.
        ui = ScriptedUserInterface(c.answers);
        ui.setModuleFileName(dir + "/Q5 Programmer.exe");
        ui.setString(103, kTitle);
        EXPECT_EQ(runProgram(), 0);
        EXPECT_EQ(boxTexts(), c.boxes);
        EXPECT_EQ(ui.boxes().back().caption, kUpdateTitle);
        // Every box shown was answered from the script.
        EXPECT_EQ(ui.unscriptedBoxes(), 0u);
    }
    EXPECT_TRUE(midi.calls().empty());
    EXPECT_TRUE(device.received().empty());
    // ui now holds the last case, whose second box is the confirmation, asked with Yes and No.
    EXPECT_EQ(ui.boxes()[1].buttons, Buttons::YesNo);
}

// When the output port fails to open, the program shows the error code's name. When the input port
// fails, it shows a fixed text. Either way the caption is the port name, the icon is a warning and
// the run exits with 0.
TEST_F(Flow, APortThatCannotBeOpenedShowsItsErrorAndEndsWithZero) {
    const struct {
        const char* what;
        bool input;
        uint32_t result;
        const char* text;
        // clang-format off
    } cases[] = {
        {"output allocated", false, 4, "MMSYSERR_ALLOCATED"},
        {"input allocated", true, 4, "Error opening midi device."},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetProgrammerState();
        emu::EmulatedDevice q5(emu::Protocol::Standard, emu::Identity{}, clock);
        VirtualWinMM ports(clock, clock);
        // Ok and Yes reach the opening of the ports; the last Ok dismisses the error box.
        ScriptedUserInterface boxes({Answer::Ok, Answer::Yes, Answer::Ok});
        boxes.setString(103, kTitle);
        boxes.setModuleFileName(dir + "/Q5 Programmer.exe");
        Services() = {&ports, &boxes};
        emu::EmulatedWinMMDevice q5Attached(ports, q5);
        // Makes opening port 0 of the chosen direction return c.result instead of succeeding.
        ports.setOpenResult(c.input, 0, c.result);
        ports.recordCalls(true);
        EXPECT_EQ(runProgram(), 0);
        ASSERT_EQ(boxes.boxes().size(), 3u);
        EXPECT_EQ(boxes.boxes()[2].text, c.text);
        EXPECT_EQ(boxes.boxes()[2].caption, "ORVA:Q5");
        EXPECT_EQ(boxes.boxes()[2].icon, Icon::Warning);
        if (c.input) {
            // A failed input open still leaves the output open, so it is reset and then closed in
            // that order.
            EXPECT_EQ(ports.calls(), (std::vector<Call>{Call::OutOpen, Call::InOpen, Call::OutReset, Call::OutClose}));
        } else {
            // After an output failure, the input is never opened.
            EXPECT_EQ(ports.calls(), std::vector<Call>{Call::OutOpen});
        }
        EXPECT_FALSE(ports.outputOpen(0));
        // Nothing reached the device in either case.
        EXPECT_TRUE(q5.received().empty());
    }
    Services() = {&midi, &ui};
}

TEST_F(Flow, AnOutputPortOfAnotherNameIsNotFound) {
    emu::Identity identity;
    // The input port keeps the device name, so the search succeeds. Only the output port, looked
    // up by that same name, is missing.
    identity.outputPortName = "ORVA:Q5 OUT";
    emu::EmulatedDevice q5(emu::Protocol::Standard, identity, clock);
    VirtualWinMM ports(clock, clock);
    emu::EmulatedWinMMDevice q5Attached(ports, q5);
    Services().midi = &ports;
    ui.addAnswers({Answer::Ok, Answer::Yes, Answer::Ok});
    EXPECT_EQ(runProgram(), 0);
    // The text differs from the allocated-output case: no output port of the name exists at all.
    EXPECT_EQ(boxTexts().back(), "Error initialising midi device.");
    EXPECT_EQ(ui.boxes().back().caption, "ORVA:Q5");
    EXPECT_FALSE(ports.inputOpen(0)) << "the input port is not opened after the output failed";
    Services().midi = &midi;
}

TEST_F(Flow, AnImagePathThatCannotBeMadeWholeIsRejected) {
    // 247 characters of directory leave no room for "OrvaQ5.bvu"; the name
    // cut to fit would be a file of another name in that directory.
    std::string longDir = dir + "/";
    while (longDir.size() < 246) longDir += "d";
    // The slash brings the length from 246 to 247.
    longDir += "/";
    ASSERT_EQ(longDir.size(), 247u);
    std::filesystem::create_directories(longDir);
    // 247 characters plus the 10 of "OrvaQ5.bvu" make 257. Cutting at 255 keeps longDir +
    // "OrvaQ5.b".
    const std::string cut = (longDir + "OrvaQ5.bvu").substr(0, 255);
    // The decoy exists under the cut name, so a program that opened the truncated path would find
    // a file.
    std::FILE* decoy = std::fopen(cut.c_str(), "wb");
    ASSERT_NE(decoy, nullptr);
    std::fputs("not the image", decoy);
    std::fclose(decoy);

    // The program's own path fits its buffer; or it is cut short by it; or it
    // cannot be read at all (no directory, rather than the current one).
    writeImage(patternImage(300));
    // The current directory is switched to one that holds a real image. A program that fell back
    // to it would find an image there; the checks below expect it did not.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);  // where an image lies
    // Program paths of 253 characters, of 547 characters, and empty.
    for (const std::string& program : {longDir + "Q5.exe", longDir + std::string(300, 'x'), std::string()}) {
        ResetProgrammerState();
        device.clearReceived();
        ui = ScriptedUserInterface({Answer::Ok, Answer::Yes, Answer::Ok});
        ui.setString(103, kTitle);
        ui.setModuleFileName(program);
        // The fixture's midi persists across iterations, so the device is attached only on the
        // first pass.
        if (midi.inNumDevs() == 0) attachDevice();
        EXPECT_EQ(runProgram(), 0);
        // An empty image path marks the path as rejected, whichever of the three program paths was
        // given.
        EXPECT_STREQ(g_State.szImagePath, "");
        EXPECT_EQ(boxTexts(), (std::vector<std::string>{kCloseAppsText, kConfirmText, kFailedText}));
        EXPECT_TRUE(device.received().empty()) << "nothing sent to the device";
        // No progress dialog is made: the failure comes before the update starts.
        EXPECT_EQ(ui.dialogsCreated(), 0);
    }
    // Puts the working directory back for the tests that follow.
    std::filesystem::current_path(previous);
}

// Every ending of an update, from the start of the program.
struct Ending {
    const char* name;
    // Adjusts faults and identity before the emulated device is built from them. A null value
    // keeps the defaults.
    std::function<void(emu::FaultPlan&, emu::Identity&)> device;
    // Selects what lies at dir + "/OrvaQ5.bvu". Missing writes nothing there.
    enum Image { Normal, Missing, Directory, Unreadable, Empty } image = Normal;
    std::vector<Answer> answers;
    int exitCode;
    std::vector<std::string> boxes;
    // Only the commands listed are counted. A count of 0 asserts that the command was never sent.
    std::map<uint8_t, size_t> commands;  // how many of each the device received
    // Compared with q5.checksumAccepted(), so it is true also where the checksum was sent but the
    // ending failed later.
    bool checksumAccepted = false;
};

// Lets GoogleTest print a parameter by its name rather than as raw bytes.
void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class Endings : public ProgrammerTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, EndWithTheirBoxExitCodeAndPortsClosed) {
    const Ending& e = GetParam();
    emu::FaultPlan faults;
    emu::Identity identity;
    // The faults and identity must be set before the device is constructed from them.
    if (e.device) e.device(faults, identity);
    emu::EmulatedDevice q5(emu::Protocol::Standard, identity, clock);
    q5.setFaults(faults);
    VirtualWinMM ports(clock, clock);
    emu::EmulatedWinMMDevice q5Attached(ports, q5);
    ui.addAnswers(e.answers);
    Services().midi = &ports;
    // 700 bytes: enough for the three CMD_WRITE exchanges that the successful endings count.
    if (e.image == Ending::Normal) writeImage(patternImage(700));
    if (e.image == Ending::Directory) std::filesystem::create_directory(dir + "/OrvaQ5.bvu");
    if (e.image == Ending::Empty) writeImage({});
    // A regular file that opens but cannot be read: the process's own memory,
    // read from address 0, which reports no length.
    if (e.image == Ending::Unreadable) std::filesystem::create_symlink("/proc/self/mem", dir + "/OrvaQ5.bvu");

    EXPECT_EQ(runProgram(), e.exitCode);
    EXPECT_EQ(boxTexts(), e.boxes);
    EXPECT_EQ(ui.unscriptedBoxes(), 0u);
    // The last box decides the ending; its caption is always the update title.
    const auto& last = ui.boxes().back();
    EXPECT_EQ(last.caption, kUpdateTitle);
    if (last.text == kFailedText) {
        EXPECT_EQ(last.icon, Icon::Error);
        EXPECT_EQ(last.buttons, Buttons::Ok);
    }
    if (last.text == kCompletedText) {
        EXPECT_EQ(last.icon, Icon::Information);
        EXPECT_EQ(last.buttons, Buttons::Ok);
    }
    EXPECT_EQ(ui.dialog(), nullptr) << "the progress dialog is gone";
    EXPECT_FALSE(ports.inputOpen(0));
    EXPECT_FALSE(ports.outputOpen(0));
    for (const auto& [code, n] : e.commands) {
        size_t seen = 0;
        // Byte 2 of each received message is the command code being counted.
        for (const auto& r : q5.received()) seen += r.bytes[2] == code ? 1u : 0u;
        EXPECT_EQ(seen, n) << "command " << int{code};
    }
    EXPECT_EQ(q5.checksumAccepted(), e.checksumAccepted);
    Services().midi = &midi;
}

// The boxes of every ending that reaches the version question, before its final box.
const std::vector<std::string> kUpToVersion = {kCloseAppsText, kConfirmText, kDefaultVersion};
// Ok at close-apps, Yes at the confirmation, Yes at the version question, Ok at the last box.
const std::vector<Answer> kAllYes = {Answer::Ok, Answer::Yes, Answer::Yes, Answer::Ok};

// Takes the list by value, so the shared kUpToVersion stays unchanged.
std::vector<std::string> Then(std::vector<std::string> boxes, const char* last) {
    boxes.push_back(last);
    return boxes;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Programmer, Endings,
    ::testing::Values(
        Ending{"Success", nullptr, Ending::Normal, kAllYes, 1, Then(kUpToVersion, kCompletedText),
               {{CMD_WRITE, 3}, {CMD_CHECKSUM, 1}, {CMD_RESET, 1}}, true},
        Ending{"DeclinedAtTheVersionQuestion", nullptr, Ending::Normal, {Answer::Ok, Answer::Yes, Answer::No}, 1,
               kUpToVersion, {{CMD_VERSION, 1}, {CMD_ERASE, 0}, {CMD_RESET, 0}}},
        Ending{"ImageMissing", nullptr, Ending::Missing, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_BOOTLOADER, 0}}},
        Ending{"ImageNotAFile", nullptr, Ending::Directory, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_BOOTLOADER, 0}}},
        // An empty image would leave the device erased: refused as one that cannot be read.
        Ending{"ImageEmpty", nullptr, Ending::Empty, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_BOOTLOADER, 0}, {CMD_ERASE, 0}}},
        // A regular file that reports no length and cannot be read: refused
        // when it is opened, as an empty one, before the device is erased.
        Ending{"ImageUnreadable", nullptr, Ending::Unreadable, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_BOOTLOADER, 0}, {CMD_ERASE, 0}}},
        Ending{"BootloaderNeverAcknowledged",
               [](emu::FaultPlan& f, emu::Identity&) { f.noReply.push_back({CMD_BOOTLOADER, 1, 5}); },
               Ending::Normal, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_BOOTLOADER, 5}, {CMD_VERSION, 0}}},
        Ending{"NoVersionReply",
               [](emu::FaultPlan& f, emu::Identity&) { f.noReply.push_back({CMD_VERSION, 1, 5}); },
               Ending::Normal, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_VERSION, 5}, {CMD_ERASE, 0}}},
        Ending{"ProductIdentifierNotQ5",
               [](emu::FaultPlan&, emu::Identity& i) { i.productIDInVersionReply = 0x0002; },
               Ending::Normal, {Answer::Ok, Answer::Yes, Answer::Ok}, 0,
               {kCloseAppsText, kConfirmText, kFailedText}, {{CMD_VERSION, 1}, {CMD_ERASE, 0}}},
        Ending{"EraseNeverAcknowledged",
               [](emu::FaultPlan& f, emu::Identity&) { f.noReply.push_back({CMD_ERASE, 1, 5}); },
               Ending::Normal, kAllYes, 0, Then(kUpToVersion, kFailedText), {{CMD_ERASE, 5}, {CMD_WRITE, 0}}},
        Ending{"BlockNeverVerified",
               [](emu::FaultPlan& f, emu::Identity&) {
                   // Six writes against Success's three: a block whose read-back keeps differing
                   // at byte 200 is written again each time, and no checksum or reset follows.
                   f.corruptReadBack.push_back({protocol::CMD_READ, 2, 5});
                   f.corruptByteIndex = 200;
               },
               Ending::Normal, kAllYes, 0, Then(kUpToVersion, kFailedText),
               {{CMD_WRITE, 6}, {CMD_CHECKSUM, 0}, {CMD_RESET, 0}}},
        Ending{"ChecksumRefused",
               [](emu::FaultPlan& f, emu::Identity&) { f.refuseChecksum = true; }, Ending::Normal, kAllYes, 0,
               Then(kUpToVersion, kFailedText), {{CMD_WRITE, 3}, {CMD_CHECKSUM, 1}, {CMD_RESET, 1}}, true},
        Ending{"RecoversOnTheFifthAttemptOfEachExchange",
               [](emu::FaultPlan& f, emu::Identity&) {
                   // Each exchange fails four times and succeeds on the fifth. So bootloader,
                   // version and erase are each sent 5 times, and writes come to 7, four more than
                   // the three blocks.
                   f.noReply.push_back({CMD_BOOTLOADER, 1, 4});
                   f.noReply.push_back({CMD_VERSION, 1, 4});
                   f.noReply.push_back({CMD_ERASE, 1, 4});
                   f.corruptReadBack.push_back({protocol::CMD_READ, 1, 4});
               },
               Ending::Normal, kAllYes, 1, Then(kUpToVersion, kCompletedText),
               {{CMD_BOOTLOADER, 5}, {CMD_VERSION, 5}, {CMD_ERASE, 5}, {CMD_WRITE, 7}}, true}),
    [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });
// clang-format on

TEST_F(Flow, AFailedChecksumSkipsTheClosingWait) {
    emu::FaultPlan faults;
    // The refused checksum makes the run fail and exit with 0.
    faults.refuseChecksum = true;
    device.setFaults(faults);
    attachDevice();
    writeImage(patternImage(122880));
    ui.addAnswers(kAllYes);
    EXPECT_EQ(runProgram(), 0);
    // Tracks the highest bar position that was painted during the run.
    int highest = 0;
    for (const auto& e : ui.events()) {
        if (e.kind == ScriptedUserInterface::Kind::Paint) highest = std::max(highest, e.value);
    }
    // With the checksum refused, painting stops at 89.
    EXPECT_EQ(highest, 89) << "the bar never enters the closing wait";
    const auto resets = received(CMD_RESET);
    const auto checksums = received(CMD_CHECKSUM);
    ASSERT_EQ(resets.size(), 1u);
    ASSERT_EQ(checksums.size(), 1u);
    // The reset still goes out, at least 2,000,000 µs after the checksum, once the checksum's wait
    // has run out.
    EXPECT_GE(resets[0].atUs - checksums[0].atUs, 2000'000u) << "sent after the checksum's time-out";
}

}  // namespace
}  // namespace orva::programmer::test
