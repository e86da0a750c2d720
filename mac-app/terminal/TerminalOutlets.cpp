#include "mac-app/terminal/TerminalOutlets.h"

#include "platform/process/TerminalText.h"

#include <algorithm>
#include <cmath>

namespace orva::app::terminal {

namespace {
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kPlain = "\x1b[0m";
constexpr int kBarWidth = 40;
} // namespace

std::string formatPercent(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (!number.empty() && number.back() == '0') number.pop_back();
        if (!number.empty() && number.back() == '.') number.pop_back();
    }
    return number + " %";
}

using platform::process::VisibleText;

TerminalView::TerminalView(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}

bool TerminalView::failed() {
    if (!broken_ && std::ferror(out_) != 0) broken_ = true;
    return broken_;
}

void TerminalView::restore() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    endBar();
    if (interactive_) std::fputs(kPlain, out_);
    std::fflush(out_);
}

void TerminalView::endBar() {
    if (barDrawn_) {
        std::fputc('\n', out_);
        barDrawn_ = false;
    }
}

void TerminalView::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    endBar();
    lastProgressLine_.clear();
    std::fprintf(out_, "%s\n", VisibleText(text, false).c_str());
    std::fflush(out_);
}

void TerminalView::labelled(const std::string& label, const std::string& text, bool red) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    endBar();
    lastProgressLine_.clear();
    std::string shown;
    const std::string indent(label.size() + (red && !interactive_ ? 8 : 2), ' ');
    // Line ends stay, indented, so that no text can start a line of its own.
    for (char c : VisibleText(text, true)) {
        shown += c;
        if (c == '\n') shown += indent;
    }
    if (red && interactive_) {
        std::fprintf(out_, "%s: %s%s%s\n", label.c_str(), kRed, shown.c_str(), kPlain);
    } else if (red) {
        std::fprintf(out_, "%s [red]: %s\n", label.c_str(), shown.c_str());
    } else {
        std::fprintf(out_, "%s: %s\n", label.c_str(), shown.c_str());
    }
    std::fflush(out_);
}

void TerminalView::progress(double value, double minimum, double maximum) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    if (!interactive_) {
        // A line that would repeat the one before it tells nothing new.
        std::string text = "progress: " + formatPercent(value);
        if (text == lastProgressLine_) return;
        endBar();
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
        lastProgressLine_ = std::move(text);
        return;
    }
    double fraction = maximum > minimum && std::isfinite(value) ? (value - minimum) / (maximum - minimum) : 0.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(fraction * kBarWidth));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    std::fprintf(out_, "\r[%s] %s\x1b[K", bar.c_str(), formatPercent(value).c_str());
    std::fflush(out_);
    barDrawn_ = true;
}

void TerminalView::prompt(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    endBar();
    std::fprintf(out_, "%s ", VisibleText(text, false).c_str());
    std::fflush(out_);
}

void TerminalTextField::setStringValue(const std::string& text) {
    if (text == text_) return;
    text_ = text;
    view_.labelled(label_, text, color_ == TextColor::Red);
}

void TerminalTextField::setEnabled(bool yes) {
    if (yes == enabled_) return;
    enabled_ = yes;
    view_.line("[" + label_ + "] " + (yes ? "enabled" : "disabled"));
}

void TerminalTextField::setHidden(bool yes) {
    if (yes == hidden_) return;
    hidden_ = yes;
    view_.line("[" + label_ + "] " + (yes ? "hidden" : "shown"));
}

void TerminalButton::setTitle(const std::string& title) {
    if (title == title_) return;
    view_.line("[" + title_ + "] now reads \"" + title + "\"");
    title_ = title;
}

void TerminalButton::setEnabled(bool yes) {
    if (yes == enabled_) return;
    enabled_ = yes;
    view_.line("[" + title_ + "] " + (yes ? "enabled" : "disabled"));
}

void TerminalButton::setHidden(bool yes) {
    if (yes == hidden_) return;
    hidden_ = yes;
    view_.line("[" + title_ + "] " + (yes ? "hidden" : "shown"));
}

void TerminalProgressBar::setDoubleValue(double value) {
    // The bar at rest is not news; every value after that is shown.
    if (!shown_ && value == last_) return;
    shown_ = true;
    last_ = value;
    view_.progress(value, min_, max_);
}

void TerminalWaitIndicator::startAnimation() {
    if (spinning_) return;
    spinning_ = true;
    view_.line("waiting...");
}

void TerminalWaitIndicator::stopAnimation() {
    if (!spinning_) return;
    spinning_ = false;
    view_.line("done waiting");
}

void TerminalMenuItem::setTitle(const std::string& title) {
    if (title == title_) return;
    title_ = title;
    if (announce_) view_.line("menu: " + title);
}

void TerminalWindow::setTitle(const std::string& title) { view_.line("== " + title + " =="); }

} // namespace orva::app::terminal
