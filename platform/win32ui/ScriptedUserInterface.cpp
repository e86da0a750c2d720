/*
 * A user interface for tests. It answers message boxes from a queue of answers, keeps dialogs as
 * in-memory models, and records each call as an event. createDialog spaces handles 0x10 apart, and
 * the progress and status controls are handle+1 and handle+2, so calls made on a control's handle
 * find their dialog. pumpOneMessage uses up a count set by queueMessages.
 */
#include "platform/win32ui/ScriptedUserInterface.h"

#include <cstring>

namespace orva::platform::win32ui {

// The answers are kept in order, and messageBox takes them from the front.
ScriptedUserInterface::ScriptedUserInterface(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {}

void ScriptedUserInterface::addAnswers(std::vector<Answer> answers) {
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void ScriptedUserInterface::onBox(std::function<void(const Box&)> hook) { hook_ = std::move(hook); }

void ScriptedUserInterface::setModuleFileName(std::string name) { moduleFileName_ = std::move(name); }

void ScriptedUserInterface::setString(unsigned id, std::string text) { strings_[id] = std::move(text); }

void ScriptedUserInterface::queueMessages(int count) { queuedMessages_ += count; }

void ScriptedUserInterface::failDialogCreation(bool fail) { failDialog_ = fail; }

size_t ScriptedUserInterface::unscriptedBoxes() const {
    size_t count = 0;
    // Counts the boxes that got the Escape-like default because no answer was left.
    for (const Box& box : boxes_) count += box.scripted ? 0 : 1;
    return count;
}

// The most recently created dialog that is still open, or null when none is open.
const DialogModel* ScriptedUserInterface::dialog() const { return dialogs_.empty() ? nullptr : &dialogs_.back(); }

DialogModel* ScriptedUserInterface::find(Window dialog) {
    for (DialogModel& d : dialogs_) {
        if (d.handle == dialog) return &d;
    }
    return nullptr;
}

Answer ScriptedUserInterface::messageBox(const char* text, const char* caption, Buttons buttons, Icon icon) {
    Box box;
    box.text = text;
    box.caption = caption;
    box.buttons = buttons;
    box.icon = icon;
    box.dialogPresent = !dialogs_.empty();
    if (answers_.empty()) {
        // Nobody expected this box: it is closed the way Escape would close it.
        box.scripted = false;
        // Ok boxes answer Ok, YesNo boxes answer No, and all others answer Cancel.
        box.answer = buttons == Buttons::Ok ? Answer::Ok : (buttons == Buttons::YesNo ? Answer::No : Answer::Cancel);
    } else {
        box.answer = answers_.front();
        answers_.pop_front();
    }
    boxes_.push_back(box);
    events_.push_back(Event{Kind::Box, 0, box.text});
    // The hook runs after the box and its event are recorded, so it sees them in boxes_ and
    // events_.
    if (hook_) hook_(box);
    return box.answer;
}

bool ScriptedUserInterface::initCommonControls(uint32_t structSize, uint32_t classes) {
    commonControlsSize_ = structSize;
    // Classes accumulate over calls, the size from the last call is kept, and the call always
    // succeeds.
    commonControls_ |= classes;
    return true;
}

size_t ScriptedUserInterface::moduleFileName(char* buffer, size_t size) {
    if (size == 0) return 0;
    // When the name is truncated, "abcdef" with size 4 gives "abc" and returns 4, the buffer size,
    // while a name that fits returns its length without the terminator.
    if (moduleFileName_.size() + 1 > size) {
        std::memcpy(buffer, moduleFileName_.data(), size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, moduleFileName_.c_str(), moduleFileName_.size() + 1);
    return moduleFileName_.size();
}

int ScriptedUserInterface::loadString(unsigned id, char* buffer, int size) {
    auto it = strings_.find(id);
    // A size of zero or less writes nothing; an unknown id yields an empty string.
    if (size <= 0) return 0;
    if (it == strings_.end()) {
        buffer[0] = '\0';
        return 0;
    }
    // At most size-1 characters are copied: "hello" with size 4 gives "hel" and returns 3.
    const size_t n =
        it->second.size() < static_cast<size_t>(size) - 1 ? it->second.size() : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, it->second.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

Window ScriptedUserInterface::createDialog(unsigned templateId) {
    lastTemplate_ = templateId;
    // The template is recorded even when creation is made to fail, and the failure returns handle
    // 0.
    if (failDialog_) return 0;
    DialogModel model;
    model.handle = nextHandle_;
    // The 0x10 step leaves room for the control handles +1 and +2, so they never equal another
    // dialog's handle.
    nextHandle_ += 0x10;
    dialogs_.push_back(model);
    ++created_;
    events_.push_back(Event{Kind::Created, 0, {}});
    return model.handle;
}

void ScriptedUserInterface::destroyWindow(Window window) {
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
        if (it->handle == window) {
            dialogs_.erase(it);
            // An unknown handle is ignored and records no event.
            events_.push_back(Event{Kind::Destroyed, 0, {}});
            return;
        }
    }
}

Window ScriptedUserInterface::dialogItem(Window dialog, int id) {
    DialogModel* d = find(dialog);
    if (d == nullptr) return 0;
    if (id == DialogModel::kProgressId) return d->progressWindow();
    if (id == DialogModel::kStatusId) return d->statusWindow();
    return 0;
}

void ScriptedUserInterface::setWindowText(Window window, const char* text) {
    for (DialogModel& d : dialogs_) {
        // Text sent to the progress handle matches neither test here, so it is dropped.
        if (window == d.handle) {
            d.caption = text;
            events_.push_back(Event{Kind::Caption, 0, text});
            return;
        }
        if (window == d.statusWindow()) {
            d.status = text;
            events_.push_back(Event{Kind::Status, 0, text});
            return;
        }
    }
}

void ScriptedUserInterface::setProgressRange(Window dialog, int id, int low, int high) {
    DialogModel* d = find(dialog);
    if (d == nullptr || id != DialogModel::kProgressId) return;
    d->low = low;
    d->high = high;
    // The range is stored as given, not checked; the event records only the high end.
    events_.push_back(Event{Kind::Range, high, {}});
}

void ScriptedUserInterface::setProgressPos(Window dialog, int id, int position) {
    DialogModel* d = find(dialog);
    if (d == nullptr || id != DialogModel::kProgressId) return;
    // The bar keeps its position within its range.
    d->position = position < d->low ? d->low : (position > d->high ? d->high : position);
    events_.push_back(Event{Kind::Position, position, {}});
}

void ScriptedUserInterface::updateWindow(Window window) {
    DialogModel* d = find(window);
    if (d == nullptr) return;
    // The Paint event records the dialog's state at this moment, its position and its status text.
    events_.push_back(Event{Kind::Paint, d->position, d->status});
}

bool ScriptedUserInterface::pumpOneMessage() {
    events_.push_back(Event{Kind::Pump, 0, {}});
    // The Pump event is recorded even when no message is queued.
    if (queuedMessages_ == 0) return false;
    --queuedMessages_;
    ++pumped_;
    return true;
}

}  // namespace orva::platform::win32ui
