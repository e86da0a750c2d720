#pragma once
// What the terminal front writes, and how: whole lines, texts of several lines,
// one progress bar redrawn in place on a terminal (plain lines elsewhere),
// prompts, and the terminal left as it was found when the process is stopped.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace orva::app::terminal {

// Safe to use from any thread: the upload's own two lines come from the
// worker, the restore from the stop thread.
class TerminalView {
public:
    // `interactive`: out is a terminal (colours, a bar drawn in place).
    // `nowMs`: the run's clock, for the time elapsed and left.
    TerminalView(std::FILE* out, bool interactive, std::function<uint64_t()> nowMs);

    bool interactive() const { return interactive_; }

    // One line; control characters and line ends in it are shown, not obeyed.
    void line(const std::string& text);
    // A text that may span several lines: continuation lines are indented, so
    // that nothing in it can start a line of its own. Red on a terminal when
    // `red`. Its last line stays open for a prompt that repeats it.
    void text(const std::string& text, bool red);
    // A question that waits for an answer: "question [Enter] " (`keys` names
    // what may be typed). When the question is the last line of the text just
    // written, the keys go on that line.
    void prompt(const std::string& question, const std::string& keys = "[Enter]");
    // After a prompt: the answer read, shown when the input is not a terminal
    // (which would have echoed it), so the line ends either way.
    void answered(const std::string& answer, bool inputIsTerminal);
    // The update's progress in percent: the bar with the time elapsed and,
    // once a few blocks are done, an estimate of the time left; not on a
    // terminal, one line per whole percent.
    void progress(double percent);
    // The bar's phase has ended (the upload's own lines say so): the bar is
    // drawn at the whole percent where the next phase begins, so that it is
    // not left just short of it, as at the last block's 89.8 %.
    void completeBar();

    // The window's title, as a heading. While the view holds its output it
    // goes before everything held.
    void title(const std::string& title);
    // Output is held from hold() to release(): the window is drawn as a whole
    // at start-up, with its title above the labels that were set first.
    void hold();
    void release();

    // The transcript of --trace-ui: "label: text" with continuation lines
    // indented, "[red]" when not on a terminal, and every distinct value.
    void labelled(const std::string& label, const std::string& text, bool red);
    void traceProgress(double value, double minimum, double maximum);

    // Leaves the terminal as the program found it: an open line or bar ends,
    // the cursor is shown and colours are reset. Called when the process is
    // stopped, also before the warning of a first Ctrl-C. `forGood` when the
    // process is ending: the view draws nothing more, so that a bar redrawn
    // by another thread cannot hide the cursor again.
    void restore(bool forGood = false);

private:
    enum class Open { None, Text, Prompt, Bar };
    // Ends whatever line is open; callers hold the mutex.
    void closeLine();
    // After a write that failed (a reader that went away, a full disk), or
    // once restored for good, the view shows nothing more; the update goes on.
    bool failed();
    std::string barLine(double percent);
    void emit(const std::string& text);
    [[gnu::format(printf, 2, 3)]] void emitf(const char* format, ...);
    void flush();

    std::mutex mutex_;
    std::FILE* out_;
    bool interactive_;
    std::function<uint64_t()> nowMs_;
    bool broken_ = false;
    bool closed_ = false;  // restored for good
    Open open_ = Open::None;
    std::string openText_;  // the open text line as shown
    bool cursorHidden_ = false;
    bool holding_ = false;
    std::string heldTitle_;
    std::string held_;

    // The bar of the current update.
    bool barStarted_ = false;
    uint64_t barStartMs_ = 0;
    double barStartPercent_ = 0.0;
    int barReports_ = 0;
    long lastWholePercent_ = -1;
    double lastPercent_ = 0.0;
    std::string lastBar_;
    std::string lastTraceLine_;
};

// Formats a percentage with up to three decimals, trailing zeros dropped.
std::string formatPercent(double value);
// Minutes and seconds, "1:05"; hours when there are any, "1:02:05".
std::string formatDuration(uint64_t ms);

}  // namespace orva::app::terminal
