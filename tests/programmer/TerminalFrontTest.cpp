// The Linux program's front: boxes and progress in a terminal, and the wire log.
#include "tests/support/ProgrammerWorld.h"

#include "platform/midi/stream/WireLog.h"
#include "platform/win32ui/TerminalUserInterface.h"

#include <cstdio>
#include <cstdlib>

namespace orva::programmer::test {
namespace {

using platform::win32ui::TerminalUserInterface;

// A terminal with the given typing and a capture of what it shows.
class Terminal {
public:
    // The typed text becomes the interface's input stream through fmemopen, which reads straight
    // from typed_'s storage, so typed_ must stay alive and unchanged while the interface reads.
    // Everything the interface prints goes into a growing memory buffer from open_memstream, which
    // updates buffer_ and size_.
    explicit Terminal(const std::string& typed, bool yes = false, bool redraw = false) : typed_(typed) {
        options_.in = fmemopen(typed_.data(), typed_.size(), "r");
        options_.out = open_memstream(&buffer_, &size_);
        options_.answerYes = yes;
        options_.redrawInPlace = redraw;
        ui_ = std::make_unique<TerminalUserInterface>(options_);
    }
    // The interface is destroyed first so it can no longer touch either stream once they are
    // closed. The memstream buffer belongs to the caller, so it is freed only after fclose.
    ~Terminal() {
        ui_.reset();
        std::fclose(options_.in);
        std::fclose(options_.out);
        std::free(buffer_);
    }
    TerminalUserInterface& ui() { return *ui_; }
    // open_memstream updates buffer_ and size_ only on a flush or close, so without this fflush
    // the text returned could be missing the latest output.
    std::string shown() {
        std::fflush(options_.out);
        return std::string(buffer_, size_);
    }

private:
    // Holds the bytes that options_.in reads from; it lives exactly as long as the terminal does.
    std::string typed_;
    TerminalUserInterface::Options options_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::unique_ptr<TerminalUserInterface> ui_;
};

// Each case gets a fresh terminal. The message uses CR LF line ends while the expected text has LF
// only, and no '\r' may appear anywhere in the output. An unrecognised answer such as "x" makes
// the box ask again. At end of input, the answer depends on the buttons: No for YesNo, Cancel for
// OkCancel, Ok for Ok.
TEST(TerminalFront, ShowsABoxWithItsButtonsAndTakesTheAnswerTyped) {
    const struct {
        const char* typed;
        Buttons buttons;
        Answer answer;
    } cases[] = {
        {"\n", Buttons::OkCancel, Answer::Ok},  // Enter: the default button
        {"c\n", Buttons::OkCancel, Answer::Cancel}, {"  Cancel please\n", Buttons::OkCancel, Answer::Cancel},
        {"x\no\n", Buttons::OkCancel, Answer::Ok},  // asked again
        {"n\n", Buttons::YesNo, Answer::No},        {"Y\n", Buttons::YesNo, Answer::Yes},
        {"", Buttons::YesNo, Answer::No},  // no input left: closed
        {"", Buttons::OkCancel, Answer::Cancel},    {"", Buttons::Ok, Answer::Ok},
    };
    for (const auto& c : cases) {
        Terminal terminal(c.typed);
        EXPECT_EQ(terminal.ui().messageBox("First line.\r\n\r\nContinue?", "Orva:Q5 Firmware Update", c.buttons,
                                           Icon::Information),
                  c.answer)
            << '"' << c.typed << '"';
        const std::string shown = terminal.shown();
        EXPECT_NE(shown.find("=== Orva:Q5 Firmware Update (Information) ===\nFirst line.\n\nContinue?\n"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(shown.find('\r'), std::string::npos);
        if (c.buttons == Buttons::YesNo) {
            EXPECT_NE(shown.find("[ Yes ]  [ No ]"), std::string::npos);
        }
    }
}

// With answerYes set, boxes are answered Ok or Yes without reading input. The same OkCancel box
// repeated kRepeatLimit times gets Ok each time, and the next repeat gets Cancel. A different box
// afterwards is answered Ok again.
TEST(TerminalFront, YesAnswersOkAndYesButGivesUpARepeatingBox) {
    Terminal terminal("", true);
    EXPECT_EQ(terminal.ui().messageBox("Continue?", "T", Buttons::YesNo, Icon::Information), Answer::Yes);
    for (int i = 0; i < TerminalUserInterface::kRepeatLimit; ++i) {
        EXPECT_EQ(terminal.ui().messageBox("No device.", "T", Buttons::OkCancel, Icon::Information), Answer::Ok);
    }
    EXPECT_EQ(terminal.ui().messageBox("No device.", "T", Buttons::OkCancel, Icon::Information), Answer::Cancel);
    EXPECT_EQ(terminal.ui().messageBox("Done.", "T", Buttons::Ok, Icon::Information), Answer::Ok);
}

// A line is printed on updateWindow only when the percentage or the item text differs from the
// last line printed. That is why 5, 5, 10, 10 give two lines and the new item text gives a third.
// The item text reads "Static" until it is set.
TEST(TerminalFront, PrintsProgressOnlyWhenWhatIsShownChanges) {
    Terminal terminal("");
    auto& ui = terminal.ui();
    const auto dialog = ui.createDialog(129);
    ui.setWindowText(dialog, "Orva:Q5 Firmware Update");
    ui.setProgressRange(dialog, 1000, 0, 100);
    for (int pos : {5, 5, 10, 10}) {
        ui.setProgressPos(dialog, 1000, pos);
        ui.updateWindow(dialog);
    }
    // The item from dialogItem(dialog, -1) supplies the text after the percentage. Changing it
    // alone prints a new line even though the position is unchanged.
    ui.setWindowText(ui.dialogItem(dialog, -1), "Erasing Firmware...");
    ui.updateWindow(dialog);
    ui.destroyWindow(dialog);
    EXPECT_EQ(terminal.shown(),
              "Orva:Q5 Firmware Update:   5%  Static\n"
              "Orva:Q5 Firmware Update:  10%  Static\n"
              "Orva:Q5 Firmware Update:  10%  Erasing Firmware...\n");
}

// Redraw mode starts each bar with "\r" and the escape sequence that clears to the end of the
// line. With no range set, position 50 shows 50%, and the 40-character bar gets 20 '#' and 20 '.'.
// With no window text, the line begins "Dialog".
TEST(TerminalFront, RedrawsTheBarInPlaceOnATerminal) {
    Terminal terminal("", true, true);
    auto& ui = terminal.ui();
    const auto dialog = ui.createDialog(129);
    ui.setProgressPos(dialog, 1000, 50);
    ui.updateWindow(dialog);
    ui.messageBox("Done.", "T", Buttons::Ok, Icon::Information);
    const std::string shown = terminal.shown();
    // An rfind starting at position 0 can match only at the start, so this checks that the output
    // begins with the redraw prefix.
    EXPECT_EQ(shown.rfind("\r\x1b[KDialog [", 0), 0u) << shown;
    EXPECT_NE(shown.find("####################...................."), std::string::npos);
    EXPECT_NE(shown.find(" 50%  Static\n\n=== T"), std::string::npos) << "the box starts on a line of its own";
}

// The wire log of a short exchange with the emulated device: every message
// sent and received on a line of its own, a split reply and noise included.
class WireLogged : public ProgrammerTest {};

// Splitting and noise are switched on before the device is attached. The tap is installed before
// the ports are opened, so the first message sent is logged. The expected text shows the split
// reply logged as one whole line, and the two noise messages as separate "recv" lines ahead of it.
TEST_F(WireLogged, WritesEachMessageInHexWithItsDirection) {
    emu::FaultPlan faults;
    faults.splitReplies = true;
    faults.noiseBetweenReplies = true;
    device.setFaults(faults);
    attachDevice();
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* log = open_memstream(&buffer, &size);
    platform::midi::WireLog wire(log);
    midi.setWireLog(&platform::midi::WireLog::Tap, &wire);
    openPortsAsFound();
    SendCommand(protocol::CMD_BOOTLOADER, 0, nullptr, 0);
    EXPECT_TRUE(WaitMIDIReply(2000));
    // A further 10 000 µs on the test clock gives anything that arrives after the reply a chance
    // to reach the log; the expected text shows nothing more.
    clock.sleepUs(10'000);
    // The tap is removed before the stream closes, so nothing writes to a closed FILE.
    midi.setWireLog(nullptr, nullptr);
    // Closing the memstream fixes buffer and size, and only then is the text copied out.
    std::fclose(log);
    const std::string text(buffer, size);
    std::free(buffer);
    EXPECT_EQ(text,
              "sent: F0 00 06 00 00 00 00 00 00 00 00 05 0A 08 08 F7\n"
              "recv: F8\n"
              "recv: 90 3C 40\n"
              "recv: F0 00 06 00 00 00 00 00 00 00 00 05 0A 08 08 F7\n");
}

}  // namespace
}  // namespace orva::programmer::test
