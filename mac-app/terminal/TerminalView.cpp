/*
 * Writes what the terminal front shows. Each public write takes the mutex, stops if output failed,
 * ends any open line, writes and flushes. open_ and openText_ record the unfinished line, so a
 * prompt can join the text before it and the bar can be redrawn over itself. Between hold and
 * release, output is collected with the title kept ahead of it. progress keeps per-update timing
 * state for the elapsed and remaining time.
 */
#include "mac-app/terminal/TerminalView.h"

#include "platform/process/TerminalText.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace orva::app::terminal {

namespace {
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kPlain = "\x1b[0m";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kClearToEnd = "\x1b[K";
constexpr int kBarWidth = 30;
// The first blocks include the erase and the first replies: a rate taken from
// them says little about the rest.
constexpr int kReportsBeforeEstimate = 4;
constexpr const char* kContinuationIndent = "  ";

using platform::process::VisibleText;
}  // namespace

// Examples: 12.5 becomes "12.500" then "12.5 %"; 40 becomes "40 %".
std::string formatPercent(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string number = text;
    // Trailing zeros are trimmed only after a decimal point, so the digits of a whole number are
    // never removed.
    if (number.find('.') != std::string::npos) {
        while (!number.empty() && number.back() == '0') number.pop_back();
        if (!number.empty() && number.back() == '.') number.pop_back();
    }
    return number + " %";
}

std::string formatDuration(uint64_t ms) {
    // Rounds to the nearest second: 65499 ms becomes 65 s, "1:05"; 3725000 ms becomes "1:02:05".
    const uint64_t seconds = (ms + 500) / 1000;
    char text[32];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    }
    return text;
}

TerminalView::TerminalView(std::FILE* out, bool interactive, std::function<uint64_t()> nowMs)
    : out_(out), interactive_(interactive), nowMs_(std::move(nowMs)) {}

void TerminalView::emit(const std::string& text) {
    // While held, text is only appended to held_ and written later by release.
    if (holding_) {
        held_ += text;
    } else {
        std::fputs(text.c_str(), out_);
    }
}

// Formats into a 512-byte buffer first. If that was too short, vsnprintf has returned the length
// needed, so the text is formatted again into a string of that size. The first pass uses a va_copy
// because it consumes its va_list. If vsnprintf fails (negative n), nothing is emitted.
void TerminalView::emitf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        emit(small);
    } else if (n >= 0) {
        std::string large(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, args);
        large.resize(static_cast<size_t>(n));
        emit(large);
    }
    va_end(args);
}

void TerminalView::flush() {
    // While holding, nothing has reached out_ yet, so there is nothing to flush.
    if (!holding_) std::fflush(out_);
}

void TerminalView::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void TerminalView::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holding_) return;
    holding_ = false;
    // After a write failure the held text is not written.
    if (failed()) return;
    std::fputs(heldTitle_.c_str(), out_);
    std::fputs(held_.c_str(), out_);
    heldTitle_.clear();
    held_.clear();
    std::fflush(out_);
}

void TerminalView::title(const std::string& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    const std::string shown = VisibleText(title, false);
    // The underline matches the shown title's length in bytes.
    const std::string lines = shown + "\n" + std::string(shown.size(), '=') + "\n";
    if (holding_) {
        heldTitle_ += lines;
        return;
    }
    closeLine();
    emit(lines);
    flush();
}

bool TerminalView::failed() {
    // broken_ stays set once a stream error is seen, so a later clearerr elsewhere does not revive
    // the view.
    if (!broken_ && std::ferror(out_) != 0) broken_ = true;
    return broken_ || closed_;
}

void TerminalView::closeLine() {
    // A newline ends an open text, prompt or bar, and the cursor a bar hid is shown again.
    if (open_ != Open::None) emit("\n");
    if (cursorHidden_) {
        emit(kShowCursor);
        cursorHidden_ = false;
    }
    open_ = Open::None;
    openText_.clear();
}

void TerminalView::restore(bool forGood) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    closeLine();
    if (interactive_) emit(kPlain);
    flush();
    // closed_ is set only after this final write, so the closing newline and colour reset still go
    // out.
    closed_ = forGood;
}

void TerminalView::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    closeLine();
    // A later trace line that repeats the one before this line is printed again.
    lastTraceLine_.clear();
    emitf("%s\n", VisibleText(text, false).c_str());
    flush();
}

void TerminalView::text(const std::string& text, bool red) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    closeLine();
    std::string shown;
    std::string lastLine;
    bool indentNext = false;
    for (char c : VisibleText(text, true)) {
        if (c == '\n') {
            shown += '\n';
            lastLine.clear();
            indentNext = true;
            continue;
        }
        // Blank lines stay empty.
        if (indentNext) {
            shown += kContinuationIndent;
            lastLine = kContinuationIndent;
            indentNext = false;
        }
        shown += c;
        lastLine += c;
    }
    if (red && interactive_) {
        emitf("%s%s%s", kRed, shown.c_str(), kPlain);
    } else {
        emit(shown.c_str());
    }
    open_ = Open::Text;
    // openText_ keeps the last line with any indent, and prompt compares both forms. After text
    // "Press Enter", prompt("Press Enter") only appends " [Enter] ".
    openText_ = lastLine;
    flush();
}

void TerminalView::prompt(const std::string& question, const std::string& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    const std::string shown = VisibleText(question, false);
    const bool onOpenLine =
        open_ == Open::Text && (openText_ == shown || openText_ == std::string(kContinuationIndent) + shown);
    if (onOpenLine) {
        emitf(" %s ", keys.c_str());
    } else {
        closeLine();
        emitf("%s %s ", shown.c_str(), keys.c_str());
    }
    open_ = Open::Prompt;
    openText_.clear();
    flush();
}

void TerminalView::answered(const std::string& answer, bool inputIsTerminal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    // Only a prompt left open is ended; otherwise the answer is not echoed.
    if (open_ == Open::Prompt) {
        if (!inputIsTerminal) emit(VisibleText(answer, false).c_str());
        // A terminal has echoed the Enter that ended the answer.
        if (!inputIsTerminal) emit("\n");
        open_ = Open::None;
    }
    flush();
}

std::string TerminalView::barLine(double percent) {
    const double fraction = std::clamp(percent / 100.0, 0.0, 1.0);
    // At 45 %, 0.45 * 30 = 13.5 rounds to 14 '#' and 16 '-'.
    const int filled = static_cast<int>(std::lround(fraction * kBarWidth));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    char number[32];
    std::snprintf(number, sizeof number, "%.1f %%", fraction * 100.0);
    const uint64_t elapsed = nowMs_() - barStartMs_;
    std::string shown = "[" + bar + "] " + number + "  " + formatDuration(elapsed);
    const double done = fraction * 100.0 - barStartPercent_;
    // From the fifth report on: 60000 ms elapsed from 0 % to 25 % gives 60000 * 75 / 25 = 180000
    // ms, "3:00 left".
    if (barReports_ > kReportsBeforeEstimate && done > 0.0) {
        const double left = static_cast<double>(elapsed) * (100.0 - fraction * 100.0) / done;
        shown += ", about " + formatDuration(static_cast<uint64_t>(left)) + " left";
    }
    return shown;
}

void TerminalView::progress(double percent) {
    // A non-finite value is dropped before any state changes.
    if (!std::isfinite(percent)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    // A value below the last one starts a new update.
    const long whole = static_cast<long>(std::floor(std::clamp(percent, 0.0, 100.0)));
    // A drop in the whole percent, say from 90 to 3, restarts the clock and the estimate for a new
    // update.
    if (!barStarted_ || whole < lastWholePercent_) {
        barStarted_ = true;
        barStartMs_ = nowMs_();
        barStartPercent_ = std::clamp(percent, 0.0, 100.0);
        barReports_ = 0;
        // -1 ensures the first whole percent of an update is always printed on a non-terminal.
        lastWholePercent_ = -1;
    }
    ++barReports_;
    lastPercent_ = std::clamp(percent, 0.0, 100.0);
    if (!interactive_) {
        if (whole == lastWholePercent_) return;
        lastWholePercent_ = whole;
        closeLine();
        emitf("Progress: %ld%%\n", whole);
        flush();
        return;
    }
    lastWholePercent_ = whole;
    std::string bar = barLine(percent);
    // The same bar again would only make the terminal work.
    if (open_ == Open::Bar && bar == lastBar_) return;
    // Entering the bar hides the cursor; closeLine shows it again.
    if (open_ != Open::Bar) {
        closeLine();
        emit(kHideCursor);
        cursorHidden_ = true;
    }
    // The carriage return redraws from column start, and the clear removes leftovers of a longer
    // previous bar.
    emitf("\r%s%s", bar.c_str(), kClearToEnd);
    lastBar_ = std::move(bar);
    open_ = Open::Bar;
    flush();
}

void TerminalView::completeBar() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed() || !barStarted_) return;
    // Rounds the last value up, e.g. 89.8 to 90. On a non-terminal the line prints only if above
    // the last printed percent.
    const double end = std::ceil(lastPercent_);
    if (!interactive_) {
        const long whole = static_cast<long>(end);
        if (whole <= lastWholePercent_) return;
        lastWholePercent_ = whole;
        closeLine();
        emitf("Progress: %ld%%\n", whole);
        flush();
        return;
    }
    // A bar that other lines have ended already stays as it was.
    if (open_ != Open::Bar || end == lastPercent_) return;
    lastPercent_ = end;
    lastWholePercent_ = static_cast<long>(end);
    lastBar_ = barLine(end);
    emitf("\r%s%s", lastBar_.c_str(), kClearToEnd);
    flush();
}

void TerminalView::labelled(const std::string& label, const std::string& text, bool red) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    closeLine();
    lastTraceLine_.clear();
    std::string shown;
    // Continuation lines line up under the text: label plus ": " is 2 more columns, plus " [red]:
    // " is 8.
    const std::string indent(label.size() + (red && !interactive_ ? 8 : 2), ' ');
    for (char c : VisibleText(text, true)) {
        shown += c;
        if (c == '\n') shown += indent;
    }
    if (red && interactive_) {
        emitf("%s: %s%s%s\n", label.c_str(), kRed, shown.c_str(), kPlain);
    } else if (red) {
        emitf("%s [red]: %s\n", label.c_str(), shown.c_str());
    } else {
        emitf("%s: %s\n", label.c_str(), shown.c_str());
    }
    flush();
}

void TerminalView::traceProgress(double value, double minimum, double maximum) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    if (!interactive_) {
        // A line that would repeat the one before it tells nothing new.
        std::string text = "progress: " + formatPercent(value);
        // Only non-interactive trace lines are deduplicated, against lastTraceLine_, which line
        // and labelled clear.
        if (text == lastTraceLine_) return;
        closeLine();
        emitf("%s\n", text.c_str());
        flush();
        lastTraceLine_ = std::move(text);
        return;
    }
    // The fraction is 0 when the range is empty or the value is not finite, and is clamped to 0 to
    // 1.
    double fraction = maximum > minimum && std::isfinite(value) ? (value - minimum) / (maximum - minimum) : 0.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    constexpr int kTraceBarWidth = 40;
    const int filled = static_cast<int>(std::lround(fraction * kTraceBarWidth));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kTraceBarWidth - filled), '-');
    // Unlike progress, this bar does not hide the cursor and leaves the update's timing state
    // alone.
    if (open_ != Open::Bar) closeLine();
    emitf("\r[%s] %s%s", bar.c_str(), formatPercent(value).c_str(), kClearToEnd);
    flush();
    open_ = Open::Bar;
}

}  // namespace orva::app::terminal
