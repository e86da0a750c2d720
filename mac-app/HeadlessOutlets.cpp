/*
 * Implements headless controls that each store every change in a public field and append a
 * "name.change=value" line to the shared journal. Flags are written as YES or NO, numbers with 17
 * significant digits, and colours as red or black. The headless application hands out scripted
 * panels in order: each one moves into the used list and is lent to the controller through a
 * handle that does not own it. A test can therefore look at a panel after the controller has
 * dropped its handle.
 */
#include "mac-app/HeadlessOutlets.h"

#include <cstdio>

namespace orva::app {

namespace {
const char* yesNo(bool yes) { return yes ? "YES" : "NO"; }

// %.17g keeps every digit of a double, so the journal tells 33.333333333333336 apart from 33.33.
// The widest such text is far shorter than 40 characters.
std::string number(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}
}  // namespace

// Every colour other than Red is written as black.
const char* colorName(TextColor color) { return color == TextColor::Red ? "red" : "black"; }

void HeadlessTextField::setStringValue(const std::string& value) {
    text = value;
    journal_.add(name_ + ".text=" + value);
}
void HeadlessTextField::setTextColor(TextColor value) {
    color = value;
    journal_.add(name_ + ".color=" + colorName(value));
}
void HeadlessTextField::setEnabled(bool yes) {
    enabled = yes;
    journal_.add(name_ + ".enabled=" + yesNo(yes));
}
void HeadlessTextField::setHidden(bool yes) {
    hidden = yes;
    journal_.add(name_ + ".hidden=" + yesNo(yes));
}

void HeadlessButton::setTitle(const std::string& value) {
    title = value;
    journal_.add(name_ + ".title=" + value);
}
void HeadlessButton::setEnabled(bool yes) {
    enabled = yes;
    journal_.add(name_ + ".enabled=" + yesNo(yes));
}
void HeadlessButton::setHidden(bool yes) {
    hidden = yes;
    journal_.add(name_ + ".hidden=" + yesNo(yes));
}

void HeadlessProgressIndicator::setIndeterminate(bool yes) {
    indeterminate = yes;
    journal_.add(name_ + ".indeterminate=" + yesNo(yes));
}
void HeadlessProgressIndicator::setMinValue(double v) {
    minValue = v;
    journal_.add(name_ + ".min=" + number(v));
}
void HeadlessProgressIndicator::setMaxValue(double v) {
    maxValue = v;
    journal_.add(name_ + ".max=" + number(v));
}
void HeadlessProgressIndicator::setDoubleValue(double v) {
    value = v;
    // value keeps only the latest setting, while values keeps all of them, e.g. 0, 12.5 and 100
    // for an update.
    values.push_back(v);
    journal_.add(name_ + ".value=" + number(v));
}
void HeadlessProgressIndicator::setHidden(bool yes) {
    hidden = yes;
    journal_.add(name_ + ".hidden=" + yesNo(yes));
}
void HeadlessProgressIndicator::startAnimation() {
    animating = true;
    journal_.add(name_ + ".startAnimation");
}
void HeadlessProgressIndicator::stopAnimation() {
    animating = false;
    journal_.add(name_ + ".stopAnimation");
}

void HeadlessMenuItem::setTitle(const std::string& value) {
    title = value;
    journal_.add(name_ + ".title=" + value);
}
void HeadlessMenuItem::setHidden(bool yes) {
    hidden = yes;
    journal_.add(name_ + ".hidden=" + yesNo(yes));
}
void HeadlessMenuItem::setEmptyView() {
    emptyView = true;
    journal_.add(name_ + ".emptyView");
}

void HeadlessWindow::setTitle(const std::string& value) {
    title = value;
    // The window has no name of its own, so its entries start with "window".
    journal_.add("window.title=" + value);
}

ResourceQuery HeadlessOpenPanel::isDirectory(const std::string& path) {
    auto it = entries.find(path);
    // Paths that are not scripted fail, and the controller's delegate enables a path whose
    // directory query fails.
    return it == entries.end() ? ResourceQuery::Failed : it->second.isDirectory;
}
ResourceQuery HeadlessOpenPanel::isPackage(const std::string& path) {
    auto it = entries.find(path);
    return it == entries.end() ? ResourceQuery::Failed : it->second.isPackage;
}

namespace {
// Hands a kept panel to the controller without giving it away.
class PanelHandle final : public OpenPanel {
public:
    explicit PanelHandle(HeadlessOpenPanel& panel) : panel_(panel) {}
    void setCanChooseFiles(bool yes) override { panel_.setCanChooseFiles(yes); }
    void setCanChooseDirectories(bool yes) override { panel_.setCanChooseDirectories(yes); }
    void setAllowsMultipleSelection(bool yes) override { panel_.setAllowsMultipleSelection(yes); }
    void setDelegate(OpenPanelDelegate* d) override { panel_.setDelegate(d); }
    Response runModal() override { return panel_.runModal(); }
    std::vector<std::string> URLs() const override { return panel_.URLs(); }
    ResourceQuery isDirectory(const std::string& path) override { return panel_.isDirectory(path); }
    ResourceQuery isPackage(const std::string& path) override { return panel_.isPackage(path); }

private:
    HeadlessOpenPanel& panel_;
};
}  // namespace

HeadlessOpenPanel& HeadlessApplication::scriptPanel() {
    scripted.push_back(std::make_unique<HeadlessOpenPanel>());
    return *scripted.back();
}

std::unique_ptr<OpenPanel> HeadlessApplication::openPanel() {
    // Without a script, a default panel answers Cancel, so an unscripted Browse chooses nothing.
    if (scripted.empty()) scripted.push_back(std::make_unique<HeadlessOpenPanel>());
    // The panel moves into used before it is lent out, so the handle's reference stays valid for
    // as long as the application lives.
    used.push_back(std::move(scripted.front()));
    scripted.pop_front();
    return std::make_unique<PanelHandle>(*used.back());
}

}  // namespace orva::app
