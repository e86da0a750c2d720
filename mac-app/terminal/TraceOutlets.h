#pragma once
// The transcript of --trace-ui: every change of the two labels, of the file
// field and of the buttons is printed; the progress is a bar that redraws in
// place on a terminal and plain lines when the output is a file or a pipe.
#include "mac-app/Outlets.h"
#include "mac-app/terminal/TerminalView.h"

#include <string>

namespace orva::app::terminal {

class TraceTextField final : public TextField {
public:
    TraceTextField(TerminalView& view, std::string label) : view_(view), label_(std::move(label)) {}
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

class TraceButton final : public Button {
public:
    TraceButton(TerminalView& view, std::string title) : view_(view), title_(std::move(title)) {}
    void setTitle(const std::string& title) override;
    void setEnabled(bool yes) override;
    void setHidden(bool yes) override;

private:
    TerminalView& view_;
    std::string title_;
    bool enabled_ = true;
    bool hidden_ = false;
};

class TraceProgressBar final : public ProgressIndicator {
public:
    explicit TraceProgressBar(TerminalView& view) : view_(view) {}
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
class TraceWaitIndicator final : public ProgressIndicator {
public:
    explicit TraceWaitIndicator(TerminalView& view) : view_(view) {}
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

class TraceMenuItem final : public MenuItem {
public:
    TraceMenuItem(TerminalView& view, std::string title, bool announce)
        : view_(view), title_(std::move(title)), announce_(announce) {}
    void setTitle(const std::string& title) override;
    void setHidden(bool) override {}
    void setEmptyView() override {}

private:
    TerminalView& view_;
    std::string title_;
    bool announce_;
};

class TraceWindow final : public Window {
public:
    explicit TraceWindow(TerminalView& view) : view_(view) {}
    void setTitle(const std::string& title) override;

private:
    TerminalView& view_;
};

}  // namespace orva::app::terminal
