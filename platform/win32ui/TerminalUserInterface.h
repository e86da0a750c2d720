#pragma once
// The programmer's user interface in a terminal: message boxes are printed with
// their buttons and answered at a prompt (or at once with --yes); the progress
// dialog is a bar redrawn in place on a terminal and plain lines otherwise.
#include "platform/win32ui/DialogModel.h"
#include "platform/win32ui/UserInterface.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace orva::platform::win32ui {

class TerminalUserInterface final : public UserInterface {
public:
    struct Options {
        bool answerYes = false;  // OK and Yes without asking
        std::FILE* in = stdin;
        std::FILE* out = stdout;
        bool redrawInPlace = false;               // out is a terminal
        std::string moduleFileName;               // the program's own path
        std::map<unsigned, std::string> strings;  // the program's string resources
    };
    // With answerYes, a box shown this many times in a row with the same text
    // is answered with its other button, so an unattended run cannot go round
    // a search loop for ever.
    static constexpr int kRepeatLimit = 5;

    explicit TerminalUserInterface(Options options);

    Answer messageBox(const char* text, const char* caption, Buttons buttons, Icon icon) override;
    bool initCommonControls(uint32_t structSize, uint32_t classes) override;
    size_t moduleFileName(char* buffer, size_t size) override;
    int loadString(unsigned id, char* buffer, int size) override;
    Window createDialog(unsigned templateId) override;
    void destroyWindow(Window window) override;
    Window dialogItem(Window dialog, int id) override;
    void setWindowText(Window window, const char* text) override;
    void setProgressRange(Window dialog, int id, int low, int high) override;
    void setProgressPos(Window dialog, int id, int position) override;
    void updateWindow(Window window) override;
    bool pumpOneMessage() override;

    // Leaves the terminal as the program found it: a bar drawn in place ends
    // its line. Safe from another thread (the stop thread).
    void restoreTerminal();

private:
    void endBarLine();
    // After a write that failed (a reader that went away) nothing more is
    // shown; the update goes on and the boxes take their default answers.
    bool outputFailed();

    Options options_;
    bool hasDialog_ = false;
    DialogModel dialog_;
    std::atomic<bool> barLineOpen_{false};
    bool outputFailed_ = false;
    int shownPercent_ = -1;
    std::string shownStatus_;
    std::string lastAutoText_;
    int autoRepeats_ = 0;
};

}  // namespace orva::platform::win32ui
