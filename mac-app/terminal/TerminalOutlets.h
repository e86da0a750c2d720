#pragma once
// The window's controls as lines in a terminal: every change of the two labels,
// of the file field and of the buttons is printed; the progress is a bar that
// redraws in place on a terminal and plain lines when the output is a file or
// a pipe.
#include "mac-app/Outlets.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orva::app::terminal {

// Writes whole lines; safe to use from any thread (the upload's own two lines
// come from the worker).
class TerminalView {
public:
    TerminalView(std::FILE* out, bool interactive);

    // A whole line (ending a bar that is drawn in place first).
    void line(const std::string& text);
    // A labelled text that may span several lines; continuation lines are indented.
    void labelled(const std::string& label, const std::string& text, bool red);
    void progress(double value, double minimum, double maximum);
    // Text that waits for an answer on the same line.
    void prompt(const std::string& text);
    bool interactive() const { return interactive_; }
    // Leaves the terminal as the program found it: a bar drawn in place ends
    // its line and colours are reset. Called when the process is stopped.
    void restore();

private:
    void endBar();
    // After a write that failed (a reader that went away, a full disk) the
    // view shows nothing more; the update goes on.
    bool failed();
    bool broken_ = false;
    std::mutex mutex_;
    std::FILE* out_;
    bool interactive_;
    bool barDrawn_ = false;
    std::string lastProgressLine_;
};

// Formats a percentage with up to three decimals, trailing zeros dropped.
std::string formatPercent(double value);

class TerminalTextField final : public TextField {
public:
    TerminalTextField(TerminalView& view, std::string label) : view_(view), label_(std::move(label)) {}
    void setStringValue(const std::string& text) override;
    std::string stringValue() const override { return text_; }
    void setTextColor(TextColor color) override { color_ = color; }
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

private:
    TerminalView& view_;
    std::string label_;
    std::string text_;
    TextColor color_ = TextColor::Black;
    bool enabled_ = true;
    bool hidden_ = false;
};

class TerminalButton final : public Button {
public:
    TerminalButton(TerminalView& view, std::string title) : view_(view), title_(std::move(title)) {}
    void setTitle(const std::string& title) override;
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

private:
    TerminalView& view_;
    std::string title_;
    bool enabled_ = true;
    bool hidden_ = false;
};

class TerminalProgressBar final : public ProgressIndicator {
public:
    explicit TerminalProgressBar(TerminalView& view) : view_(view) {}
    void setIndeterminate(bool) override {}
    void setMinValue(double value) override { min_ = value; }
    void setMaxValue(double value) override { max_ = value; }
    void setDoubleValue(double value) override;
    void setHidden(bool) override {}
    void startAnimation() override {}
    void stopAnimation() override {}

private:
    TerminalView& view_;
    double min_ = 0.0;
    double max_ = 100.0;
    bool shown_ = false;
    double last_ = 0.0;
};

// The circular wait indicator: a line when it starts and when it stops spinning.
class TerminalWaitIndicator final : public ProgressIndicator {
public:
    explicit TerminalWaitIndicator(TerminalView& view) : view_(view) {}
    void setIndeterminate(bool) override {}
    void setMinValue(double) override {}
    void setMaxValue(double) override {}
    void setDoubleValue(double) override {}
    void setHidden(bool) override {}
    void startAnimation() override;
    void stopAnimation() override;

private:
    TerminalView& view_;
    bool spinning_ = false;
};

class TerminalMenuItem final : public MenuItem {
public:
    TerminalMenuItem(TerminalView& view, std::string title, bool announce)
        : view_(view), title_(std::move(title)), announce_(announce) {}
    void setTitle(const std::string& title) override;
    void setHidden(bool) override {}
    void setEmptyView() override {}

private:
    TerminalView& view_;
    std::string title_;
    bool announce_;
};

class TerminalWindow final : public Window {
public:
    explicit TerminalWindow(TerminalView& view) : view_(view) {}
    void setTitle(const std::string& title) override;

private:
    TerminalView& view_;
};

} // namespace orva::app::terminal
