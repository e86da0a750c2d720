// The terminal front's writer on its own, on a clock of the test's: the bar
// redrawn in place with the time elapsed and left, whole-percent lines when
// the output is not a terminal, red failure texts, prompts, the title above
// what start-up held, and the terminal restored.
#include "mac-app/terminal/TerminalView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace orva::app::terminal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ViewTest : public ::testing::Test {
protected:
    ~ViewTest() override {
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }
    TerminalView& view(bool interactive) {
        file_ = open_memstream(&buffer_, &size_);
        view_.emplace(file_, interactive, [this] { return nowMs; });
        return *view_;
    }
    std::string out() {
        std::fflush(file_);
        return std::string(buffer_, size_);
    }
    uint64_t nowMs = 0;

private:
    std::FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::optional<TerminalView> view_;
};

TEST_F(ViewTest, OnATerminalTheBarIsRedrawnInPlaceAndTheTerminalRestored) {
    TerminalView& v = view(true);
    for (int i = 0; i < 5; ++i) {
        nowMs = static_cast<uint64_t>(i) * 10000;
        v.progress(10.0 + 10.0 * i);
    }
    const std::string drawn = out();
    EXPECT_THAT(drawn, StartsWith("\x1b[?25l\r["));  // cursor hidden while the bar is drawn
    EXPECT_EQ(drawn.find('\n'), std::string::npos);  // one line, drawn over
    EXPECT_THAT(drawn, HasSubstr("] 40.0 %  0:30\x1b[K"));
    // The estimate waits for a few reports, then follows the rate since the
    // bar started: 40 points in 40 s, 50 to go.
    EXPECT_THAT(drawn, Not(HasSubstr("0:30, about")));
    EXPECT_THAT(drawn, EndsWith("\r[###############---------------] 50.0 %  0:40, about 0:50 left\x1b[K"));

    v.restore();
    EXPECT_THAT(out(), EndsWith("left\x1b[K\n\x1b[?25h\x1b[0m"));
}

// A stop restores the terminal for good: a bar that another thread redraws
// afterwards would hide the cursor again.
TEST_F(ViewTest, RestoredForGoodItDrawsNothingMore) {
    TerminalView& v = view(true);
    v.progress(10.0);
    v.restore(true);
    const std::string restored = out();
    EXPECT_THAT(restored, EndsWith("\x1b[?25h\x1b[0m"));
    v.progress(11.0);
    v.text("Updating...", false);
    v.line("more");
    EXPECT_EQ(out(), restored);
}

TEST_F(ViewTest, NotOnATerminalProgressIsOneLinePerWholePercent) {
    TerminalView& v = view(false);
    for (double value : {0.0, 0.2, 0.9, 1.0, 1.5, 2.7, 2.9, 100.0}) v.progress(value);
    v.text("Done", true);
    v.restore();
    EXPECT_EQ(out(), "Progress: 0%\nProgress: 1%\nProgress: 2%\nProgress: 100%\nDone\n");
}

TEST_F(ViewTest, TextsAreIndentedRedOnATerminalAndTheirControlCharactersShown) {
    TerminalView& v = view(true);
    v.text("Upload failed\n\nNow close this window\x1b[2J", true);
    v.line("a\nb");
    EXPECT_EQ(out(), "\x1b[31mUpload failed\n\n  Now close this window\\e[2J\x1b[0m\na\\nb\n");
}

TEST_F(ViewTest, APromptGoesOnTheLineOfTheQuestionItRepeats) {
    TerminalView& v = view(false);
    v.text("Connected Device Firmware Version 1.0.3\n\nUpdate to Version 1.0.4?", false);
    v.prompt("Update to Version 1.0.4?");
    v.answered("", false);
    v.text("Press Connect to continue.", false);
    v.prompt("Connect?");
    v.answered("n", false);
    EXPECT_EQ(out(),
              "Connected Device Firmware Version 1.0.3\n\n  Update to Version 1.0.4? [Enter] \n"
              "Press Connect to continue.\nConnect? [Enter] n\n");
}

TEST_F(ViewTest, TheTitleGoesAboveWhatStartUpHeld) {
    TerminalView& v = view(false);
    v.hold();
    v.text("Searching...", false);
    v.title("Orva Updater");
    EXPECT_EQ(out(), "");
    v.release();
    v.line("Found: Orva Q5");
    EXPECT_EQ(out(), "Orva Updater\n============\nSearching...\nFound: Orva Q5\n");
}

}  // namespace
}  // namespace orva::app::terminal
