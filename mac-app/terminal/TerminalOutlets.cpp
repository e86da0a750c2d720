#include "mac-app/terminal/TerminalOutlets.h"

#include "mac-app/terminal/TerminalControls.h"

namespace orva::app::terminal {

void PersonTextField::show() {
    if (hidden_ || text_.empty()) return;
    switch (role_) {
    case Role::Device: view_.line(text_); return;
    // The colour is read when the text is shown, so setTextColor must come before setStringValue
    // for it to apply; Status text stays open for a prompt that repeats it.
    case Role::Status: view_.text(text_, color_ == TextColor::Red); return;
    case Role::File: view_.line("Image file: " + text_); return;
    }
}

void PersonTextField::setStringValue(const std::string& text) {
    // An unchanged value prints nothing.
    if (text == text_) return;
    text_ = text;
    show();
}

void PersonTextField::setHidden(bool yes) {
    if (yes == hidden_) return;
    // Showing the field again reprints its current text.
    hidden_ = yes;
    show();
}

void PersonProgressBar::setDoubleValue(double value) {
    // The bar at rest before an update is not news; every value after that is.
    if (!shown_ && value <= min_) return;
    shown_ = true;
    // The range test also refuses NaN bounds and avoids dividing by zero; min 0, max 200, value 50
    // gives 25 %.
    if (hidden_ || !(max_ > min_)) return;
    view_.progress((value - min_) * 100.0 / (max_ - min_));
}

void PersonWindow::setTitle(const std::string& title) {
    // Only the first title is printed; later ones are ignored.
    if (titled_) return;
    titled_ = true;
    view_.title(title);
}

TerminalControls personControls(TerminalView& view) {
    using Role = PersonTextField::Role;
    TerminalControls c;
    c.deviceLabel = std::make_unique<PersonTextField>(view, Role::Device);
    c.infoLabel = std::make_unique<PersonTextField>(view, Role::Status);
    c.fileTextField = std::make_unique<PersonTextField>(view, Role::File);
    c.connectButton = std::make_unique<PersonButton>();
    c.updateButton = std::make_unique<PersonButton>();
    c.browseButton = std::make_unique<PersonButton>();
    c.window = std::make_unique<PersonWindow>(view);
    c.aboutMenuItem = std::make_unique<PersonMenuItem>();
    c.serviceModeHidden = std::make_unique<PersonMenuItem>();
    c.serviceModeMenuItem = std::make_unique<PersonMenuItem>();
    c.progressBar = std::make_unique<PersonProgressBar>(view);
    c.circularProgressIndicator = std::make_unique<PersonIndicator>();
    return c;
}

}  // namespace orva::app::terminal
