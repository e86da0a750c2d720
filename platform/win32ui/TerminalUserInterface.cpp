/*
 * Implements the user interface on stdio streams. A message box prints its caption, text and
 * buttons, then reads an answer from the input stream, or answers itself when answerYes is set.
 * The dialog is one in-memory DialogModel under a fixed handle: the setters only store texts and
 * progress values, and updateWindow is what prints them. A bar drawn in place leaves its line
 * open, and endBarLine closes it before any other output. barLineOpen_ is atomic so that
 * restoreTerminal can close the line from another thread. String resources and the module name
 * come from Options.
 */
#include "platform/win32ui/TerminalUserInterface.h"

#include "platform/process/TerminalText.h"

#include <cctype>
#include <cstring>

namespace orva::platform::win32ui {

namespace {

// Characters in the in-place bar; percent * kBarWidth / 100 of them are filled.
constexpr int kBarWidth = 40;
// The only dialog handle ever given out; calls naming any other handle are ignored.
constexpr Window kDialogHandle = 0x129000;

const char* NameOf(Answer answer) {
    switch (answer) {
    case Answer::Ok: return "OK";
    case Answer::Cancel: return "Cancel";
    case Answer::Yes: return "Yes";
    case Answer::No: return "No";
    }
    return "?";
}

const char* NameOf(Icon icon) {
    switch (icon) {
    case Icon::Information: return "Information";
    case Icon::Warning: return "Warning";
    case Icon::Error: return "Error";
    }
    return "?";
}

using process::VisibleText;

// The message text with its CR LF line ends as plain line ends; any other
// control character (a port name's) is shown, not obeyed.
void PrintText(std::FILE* out, const char* text) {
    std::string plain;
    // A CR directly followed by LF is dropped, so "a\r\nb" becomes "a\nb". A lone CR is kept and
    // left to VisibleText. Reading p[1] stays within the string because p[0] is not the
    // terminator.
    for (const char* p = text; *p != '\0'; ++p) {
        if (!(p[0] == '\r' && p[1] == '\n')) plain += *p;
    }
    std::fprintf(out, "%s\n", VisibleText(plain, true).c_str());
}

}  // namespace

TerminalUserInterface::TerminalUserInterface(Options options) : options_(std::move(options)) {}

void TerminalUserInterface::endBarLine() {
    // exchange clears the flag and returns its old value in one step, so of two concurrent callers
    // only one writes the newline.
    if (barLineOpen_.exchange(false)) std::fputc('\n', options_.out);
}

bool TerminalUserInterface::outputFailed() {
    // The error indicator stays set on the stream after a failed write, and the result is latched
    // so later calls skip the check.
    if (!outputFailed_ && std::ferror(options_.out) != 0) outputFailed_ = true;
    return outputFailed_;
}

void TerminalUserInterface::restoreTerminal() {
    endBarLine();
    std::fflush(options_.out);
}

Answer TerminalUserInterface::messageBox(const char* text, const char* caption, Buttons buttons, Icon icon) {
    // A box starts on a fresh line even while a bar is drawn in place.
    endBarLine();
    std::FILE* out = options_.out;
    // first is the affirmative button and the Enter default; second is the other button. For an Ok
    // box both are Ok, so every path through the prompt returns Ok.
    const Answer first = buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
    const Answer second =
        buttons == Buttons::YesNo ? Answer::No : (buttons == Buttons::OkCancel ? Answer::Cancel : Answer::Ok);
    std::fprintf(out, "\n=== %s (%s) ===\n", VisibleText(caption, false).c_str(), NameOf(icon));
    PrintText(out, text);
    if (buttons == Buttons::Ok) {
        std::fprintf(out, "[ OK ]\n");
    } else {
        std::fprintf(out, "[ %s ]  [ %s ]\n", NameOf(first), NameOf(second));
    }

    if (options_.answerYes) {
        // The count restarts at 1 whenever the text differs from the last auto-answered box; the
        // caption is not compared. E.g. the same YesNo text six times in a row gives Yes five
        // times, then No on the sixth, since autoRepeats_ is 6 > 5.
        autoRepeats_ = lastAutoText_ == text ? autoRepeats_ + 1 : 1;
        lastAutoText_ = text;
        Answer answer = first;
        // An Ok box keeps answering Ok however often it repeats, since it has no other button.
        if (autoRepeats_ > kRepeatLimit && buttons != Buttons::Ok) {
            answer = second;
            std::fprintf(out, "> %s (the same box %d times in a row)\n", NameOf(answer), kRepeatLimit);
        } else {
            std::fprintf(out, "> %s\n", NameOf(answer));
        }
        std::fflush(out);
        return answer;
    }

    for (;;) {
        if (buttons == Buttons::Ok) {
            std::fprintf(out, "Press Enter: ");
        } else {
            std::fprintf(out, "%s or %s? [%c/%c, Enter = %s]: ", NameOf(first), NameOf(second),
                         buttons == Buttons::YesNo ? 'y' : 'o', buttons == Buttons::YesNo ? 'n' : 'c', NameOf(first));
        }
        std::fflush(out);
        char line[64];
        if (std::fgets(line, sizeof line, options_.in) == nullptr) {
            // No more input: the box is closed as Escape would close it.
            std::fprintf(out, "\n> %s\n", NameOf(second));
            return second;
        }
        // Only the first letter counts; the rest of a long line is skipped.
        if (std::strchr(line, '\n') == nullptr) {
            // fgets stopped before the line end, so the rest up to the newline is read and
            // discarded; otherwise it would be taken as the next answer.
            int c;
            while ((c = std::fgetc(options_.in)) != EOF && c != '\n') {}
        }
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        const int c = std::tolower(static_cast<unsigned char>(*p));
        // Leading blanks were skipped, so an empty or all-blank line chooses first, the default
        // named in the prompt.
        if (c == '\n' || c == '\r' || c == '\0') return first;
        if (buttons == Buttons::Ok) return Answer::Ok;
        // The letter was lowered by tolower, so 'Y' and 'y' match alike. Any other letter, e.g.
        // 'x' to a YesNo box, matches nothing and the prompt is printed again.
        if (buttons == Buttons::YesNo && c == 'y') return Answer::Yes;
        if (buttons == Buttons::YesNo && c == 'n') return Answer::No;
        if (buttons == Buttons::OkCancel && c == 'o') return Answer::Ok;
        if (buttons == Buttons::OkCancel && c == 'c') return Answer::Cancel;
    }
}

// There are no common controls to register, so any arguments succeed.
bool TerminalUserInterface::initCommonControls(uint32_t, uint32_t) { return true; }

size_t TerminalUserInterface::moduleFileName(char* buffer, size_t size) {
    if (size == 0) return 0;
    const std::string& name = options_.moduleFileName;
    // A name that does not fit is cut to size - 1 characters and size is returned; e.g. a
    // 30-character name into size 10 copies 9 characters plus the terminator and returns 10.
    if (name.size() + 1 > size) {
        std::memcpy(buffer, name.data(), size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return name.size();
}

int TerminalUserInterface::loadString(unsigned id, char* buffer, int size) {
    if (size <= 0) return 0;
    auto it = options_.strings.find(id);
    // An id missing from Options yields an empty string, so the buffer gets only a terminator and
    // 0 is returned.
    const std::string text = it == options_.strings.end() ? std::string() : it->second;
    // n is capped at size - 1 to leave room for the terminator; e.g. size 4 and "Hello" copy "Hel"
    // and return 3.
    const size_t n = text.size() < static_cast<size_t>(size) - 1 ? text.size() : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

Window TerminalUserInterface::createDialog(unsigned) {
    // Only one dialog exists, so creating another first destroys the current one, which ends any
    // open bar line. The template id is ignored.
    if (hasDialog_) destroyWindow(dialog_.handle);
    dialog_ = DialogModel{};
    dialog_.handle = kDialogHandle;
    hasDialog_ = true;
    // -1 marks that nothing has been shown yet, so the first update is not mistaken for a repeat
    // of the last drawing.
    shownPercent_ = -1;
    shownStatus_.clear();
    return dialog_.handle;
}

void TerminalUserInterface::destroyWindow(Window window) {
    // Any handle but the current dialog's, including its controls' handles, is ignored.
    if (!hasDialog_ || window != dialog_.handle) return;
    hasDialog_ = false;
    endBarLine();
    std::fflush(options_.out);
}

Window TerminalUserInterface::dialogItem(Window dialog, int id) {
    if (!hasDialog_ || dialog != dialog_.handle) return 0;
    // Control handles come from the model itself, which is how setWindowText recognises the status
    // control by comparison.
    if (id == DialogModel::kProgressId) return dialog_.progressWindow();
    if (id == DialogModel::kStatusId) return dialog_.statusWindow();
    return 0;
}

void TerminalUserInterface::setWindowText(Window window, const char* text) {
    if (!hasDialog_) return;
    // Text for any other window is dropped; only the caption and the status are kept.
    if (window == dialog_.handle) dialog_.caption = text;
    if (window == dialog_.statusWindow()) dialog_.status = text;
}

void TerminalUserInterface::setProgressRange(Window dialog, int id, int low, int high) {
    if (!hasDialog_ || dialog != dialog_.handle || id != DialogModel::kProgressId) return;
    dialog_.low = low;
    dialog_.high = high;
}

void TerminalUserInterface::setProgressPos(Window dialog, int id, int position) {
    if (!hasDialog_ || dialog != dialog_.handle || id != DialogModel::kProgressId) return;
    dialog_.position = position;
}

void TerminalUserInterface::updateWindow(Window window) {
    if (!hasDialog_ || window != dialog_.handle) return;
    const int percent = dialog_.percent();
    // Nothing is printed unless the percent or the status changed since the last drawing, so
    // repeated updates at one position print once.
    if (percent == shownPercent_ && dialog_.status == shownStatus_) return;
    // After a failed write nothing more is drawn, and shownPercent_ and shownStatus_ stay as they
    // were.
    if (outputFailed()) return;
    shownPercent_ = percent;
    shownStatus_ = dialog_.status;
    std::FILE* out = options_.out;
    if (options_.redrawInPlace) {
        char bar[kBarWidth + 1];
        // E.g. 37 percent fills 37 * 40 / 100 = 14 characters with '#' (integer division) and the
        // other 26 with '.'.
        const int filled = percent * kBarWidth / 100;
        for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kBarWidth] = '\0';
        // CR returns to the line start and ESC [K clears the old line before the new bar is
        // written. No newline follows, so the line stays open until endBarLine.
        std::fprintf(out, "\r\x1b[K%s [%s] %3d%%  %s", VisibleText(dialog_.caption, false).c_str(), bar, percent,
                     VisibleText(dialog_.status, false).c_str());
        barLineOpen_ = true;
    } else {
        // Without redrawing, each change is printed as a complete line of its own.
        std::fprintf(out, "%s: %3d%%  %s\n", VisibleText(dialog_.caption, false).c_str(), percent,
                     VisibleText(dialog_.status, false).c_str());
    }
    std::fflush(out);
}

// There is no message queue here, so there is never a message to pump.
bool TerminalUserInterface::pumpOneMessage() { return false; }

}  // namespace orva::platform::win32ui
