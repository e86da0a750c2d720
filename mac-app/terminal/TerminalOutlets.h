#pragma once
// The window's controls as a person sees them in a terminal: the title once,
// the device line, the status text whenever it changes (red as the window
// colours it), the chosen image file while its field is shown, and the
// progress bar. Enabled flags, button titles, menus and the spinning wait
// indicator print nothing; a hidden control never prints. The buttons are
// offered at prompts by the front's prompter.
#include "mac-app/Outlets.h"
#include "mac-app/terminal/TerminalView.h"

#include <string>

namespace orva::app::terminal {

class PersonTextField final : public TextField {
public:
    enum class Role { Device, Status, File };
    PersonTextField(TerminalView& view, Role role) : view_(view), role_(role) {}
    void setStringValue(const std::string& text) override;
    std::string stringValue() const override { return text_; }
    void setTextColor(TextColor color) override { color_ = color; }
    void setEnabled(bool) override {}
    void setHidden(bool yes) override;

private:
    void show();
    TerminalView& view_;
    Role role_;
    std::string text_;
    TextColor color_ = TextColor::Black;
    bool hidden_ = false;
};

class PersonButton final : public Button {
public:
    void setTitle(const std::string&) override {}
    void setEnabled(bool) override {}
    void setHidden(bool) override {}
};

class PersonProgressBar final : public ProgressIndicator {
public:
    explicit PersonProgressBar(TerminalView& view) : view_(view) {}
    void setIndeterminate(bool) override {}
    void setMinValue(double value) override { min_ = value; }
    void setMaxValue(double value) override { max_ = value; }
    void setDoubleValue(double value) override;
    void setHidden(bool yes) override { hidden_ = yes; }
    void startAnimation() override {}
    void stopAnimation() override {}

private:
    TerminalView& view_;
    double min_ = 0.0;
    double max_ = 100.0;
    bool shown_ = false;
    bool hidden_ = false;
};

class PersonIndicator final : public ProgressIndicator {
public:
    void setIndeterminate(bool) override {}
    void setMinValue(double) override {}
    void setMaxValue(double) override {}
    void setDoubleValue(double) override {}
    void setHidden(bool) override {}
    void startAnimation() override {}
    void stopAnimation() override {}
};

class PersonMenuItem final : public MenuItem {
public:
    void setTitle(const std::string&) override {}
    void setHidden(bool) override {}
    void setEmptyView() override {}
};

class PersonWindow final : public Window {
public:
    explicit PersonWindow(TerminalView& view) : view_(view) {}
    void setTitle(const std::string& title) override;

private:
    TerminalView& view_;
    bool titled_ = false;
};

}  // namespace orva::app::terminal
