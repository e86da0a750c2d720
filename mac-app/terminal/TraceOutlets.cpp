/*
 * Builds the --trace-ui controls, which print every change through the shared TerminalView. Each
 * setter compares with its stored state and returns early on a repeat, so only changes reach the
 * transcript. traceControls wires them into a TerminalControls set.
 */
#include "mac-app/terminal/TraceOutlets.h"

#include "mac-app/terminal/TerminalControls.h"

namespace orva::app::terminal {

void TraceTextField::setStringValue(const std::string& text) {
    if (text == text_) return;
    text_ = text;
    // The colour set before this text decides whether it is red; a later setTextColor does not
    // reprint.
    view_.labelled(label_, text, color_ == TextColor::Red);
}

void TraceTextField::setEnabled(bool yes) {
    if (yes == enabled_) return;
    enabled_ = yes;
    view_.line("[" + label_ + "] " + (yes ? "enabled" : "disabled"));
}

void TraceTextField::setHidden(bool yes) {
    if (yes == hidden_) return;
    hidden_ = yes;
    view_.line("[" + label_ + "] " + (yes ? "hidden" : "shown"));
}

void TraceButton::setTitle(const std::string& title) {
    if (title == title_) return;
    // The line names the button by its old title; title_ is updated afterwards, so later lines use
    // the new one.
    view_.line("[" + title_ + "] now reads \"" + title + "\"");
    title_ = title;
}

void TraceButton::setEnabled(bool yes) {
    if (yes == enabled_) return;
    enabled_ = yes;
    view_.line("[" + title_ + "] " + (yes ? "enabled" : "disabled"));
}

void TraceButton::setHidden(bool yes) {
    if (yes == hidden_) return;
    hidden_ = yes;
    view_.line("[" + title_ + "] " + (yes ? "hidden" : "shown"));
}

void TraceProgressBar::setDoubleValue(double value) {
    // The bar at rest is not news; every value after that is shown.
    if (!shown_ && value == last_) return;
    shown_ = true;
    last_ = value;
    view_.traceProgress(value, min_, max_);
}

void TraceWaitIndicator::startAnimation() {
    if (spinning_) return;
    spinning_ = true;
    view_.line("waiting...");
}

void TraceWaitIndicator::stopAnimation() {
    if (!spinning_) return;
    spinning_ = false;
    view_.line("done waiting");
}

void TraceMenuItem::setTitle(const std::string& title) {
    if (title == title_) return;
    title_ = title;
    // The title is stored either way, but only an announcing item prints it.
    if (announce_) view_.line("menu: " + title);
}

// Unlike the person window, every call prints a heading.
void TraceWindow::setTitle(const std::string& title) { view_.line("== " + title + " =="); }

TerminalControls traceControls(TerminalView& view) {
    TerminalControls c;
    c.deviceLabel = std::make_unique<TraceTextField>(view, "device");
    c.infoLabel = std::make_unique<TraceTextField>(view, "info");
    c.fileTextField = std::make_unique<TraceTextField>(view, "file");
    c.connectButton = std::make_unique<TraceButton>(view, "Connect");
    c.updateButton = std::make_unique<TraceButton>(view, "Update");
    c.browseButton = std::make_unique<TraceButton>(view, "Browse...");
    c.window = std::make_unique<TraceWindow>(view);
    c.aboutMenuItem = std::make_unique<TraceMenuItem>(view, "About", false);
    // Both Service Mode items start with the same title, but only serviceModeMenuItem announces
    // changes.
    c.serviceModeHidden = std::make_unique<TraceMenuItem>(view, "Service Mode", false);
    c.serviceModeMenuItem = std::make_unique<TraceMenuItem>(view, "Service Mode", true);
    c.progressBar = std::make_unique<TraceProgressBar>(view);
    c.circularProgressIndicator = std::make_unique<TraceWaitIndicator>(view);
    return c;
}

}  // namespace orva::app::terminal
