#pragma once
// A user interface for tests: message boxes are answered from a list and every
// box and every change of the progress dialog is recorded.
#include "platform/win32ui/DialogModel.h"
#include "platform/win32ui/UserInterface.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orva::platform::win32ui {

class ScriptedUserInterface final : public UserInterface {
public:
    struct Box {
        std::string text;
        std::string caption;
        Buttons buttons = Buttons::Ok;
        Icon icon = Icon::Information;
        Answer answer = Answer::Ok;
        bool scripted = true;        // false: the list had no answer left
        bool dialogPresent = false;  // a progress dialog existed while it was shown
    };
    enum class Kind { Box, Created, Destroyed, Caption, Range, Position, Status, Paint, Pump };
    struct Event {
        Kind kind;
        int value = 0;     // Position: the position; Range: the high end; Paint: the position
        std::string text;  // Box, Caption, Status: the text; Paint: the status shown
    };

    explicit ScriptedUserInterface(std::vector<Answer> answers = {});

    // --- Script ---
    void addAnswers(std::vector<Answer> answers);
    // Called after a box is answered, before the program goes on.
    void onBox(std::function<void(const Box&)> hook);
    void setModuleFileName(std::string name);
    void setString(unsigned id, std::string text);
    // Messages waiting in the queue for the next pumps.
    void queueMessages(int count);
    void failDialogCreation(bool fail);

    // --- Record ---
    const std::vector<Box>& boxes() const { return boxes_; }
    const std::vector<Event>& events() const { return events_; }
    size_t unscriptedBoxes() const;
    // The dialog that exists now, or nullptr.
    const DialogModel* dialog() const;
    int dialogsCreated() const { return created_; }
    int messagesPumped() const { return pumped_; }
    uint32_t commonControlClasses() const { return commonControls_; }
    uint32_t commonControlsStructSize() const { return commonControlsSize_; }
    unsigned lastTemplateId() const { return lastTemplate_; }

    // --- UserInterface ---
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

private:
    DialogModel* find(Window dialog);

    std::deque<Answer> answers_;
    std::function<void(const Box&)> hook_;
    std::string moduleFileName_ = "C:\\Program Files\\Orva\\Q5 Programmer.exe";
    std::map<unsigned, std::string> strings_;
    int queuedMessages_ = 0;
    bool failDialog_ = false;

    std::vector<Box> boxes_;
    std::vector<Event> events_;
    std::vector<DialogModel> dialogs_;
    Window nextHandle_ = 0x1000;
    int created_ = 0;
    int pumped_ = 0;
    uint32_t commonControls_ = 0;
    uint32_t commonControlsSize_ = 0;
    unsigned lastTemplate_ = 0;
};

}  // namespace orva::platform::win32ui
