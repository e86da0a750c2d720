/*
 * Holds the process-wide state record and the services slot, puts both back to a fresh start
 * between runs, and drives the progress dialog through whichever user interface is installed.
 * ServicesScope resets the state before installing its services, and clears them before resetting
 * again on exit. SetProgress clamps the bar at 100, rewrites the status text only when it differs
 * ignoring case, and passes each update to the events hook when one is set. SetProgress and
 * DestroyProgressDialog do nothing while no dialog exists.
 */
#include "windows-programmer/ProgrammerState.h"

#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgramFirmware.h"
#include "windows-programmer/resource.h"

#include <cstring>

namespace orva::programmer {

ProgrammerState g_State;

ProgrammerServices& Services() {
    // A function-local static, so it is built on first call, whatever the order of static
    // initialization.
    static ProgrammerServices services;
    return services;
}

void ResetProgrammerState() {
    g_State = ProgrammerState{};
    ResetMidiPort();
    ResetDescrambler();
}

ServicesScope::ServicesScope(const ProgrammerServices& services) {
    // The reset comes first so the new services start from a fresh record, port layer and
    // descrambler.
    ResetProgrammerState();
    Services() = services;
}

ServicesScope::~ServicesScope() {
    // The reverse of the constructor: services are dropped first, then the state is reset.
    Services() = {};
    ResetProgrammerState();
}

bool CopyText(char* dst, size_t size, const char* src) {
    const size_t length = std::strlen(src);
    if (length + 1 > size) return false;
    std::memcpy(dst, src, length + 1);
    return true;
}

namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualIgnoringCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // The folded characters are compared before the terminator check, so "ab" against "abc"
        // fails at '\0' against 'c', and a true result means both ended together.
        if (FoldCase(*a) != FoldCase(*b)) return false;
        if (*a == '\0') return true;
    }
}

void CreateProgressDialog() {
    auto* ui = Services().ui;
    g_State.hProgressDlg = ui->createDialog(IDD_PROGRESS);
    ui->setProgressRange(g_State.hProgressDlg, IDC_PROGRESS, 0, 100);
    ui->setProgressPos(g_State.hProgressDlg, IDC_PROGRESS, 0);
    ui->setWindowText(g_State.hProgressDlg, g_State.szTitle);
}

void DestroyProgressDialog() {
    if (g_State.hProgressDlg == 0) return;
    Services().ui->destroyWindow(g_State.hProgressDlg);
    g_State.hProgressDlg = 0;
}

void SetProgress(int position, const char* text) {
    if (g_State.hProgressDlg == 0) return;
    auto* ui = Services().ui;
    ui->setProgressPos(g_State.hProgressDlg, IDC_PROGRESS, position > 100 ? 100 : position);
    if (!EqualIgnoringCase(text, g_State.szLastStatus)) {
        ui->setWindowText(ui->dialogItem(g_State.hProgressDlg, IDC_STATUS), text);
        // A text too long for the record is shown but not remembered whole; the
        // status texts of the update are all short.
        if (!CopyText(g_State.szLastStatus, sizeof g_State.szLastStatus, text)) {
            std::memcpy(g_State.szLastStatus, text, sizeof g_State.szLastStatus - 1);
            g_State.szLastStatus[sizeof g_State.szLastStatus - 1] = '\0';
        }
    }
    ui->updateWindow(g_State.hProgressDlg);
    if (auto* events = Services().events) events->progress(position > 100 ? 100 : position, text);
}

void PumpMessages() {
    auto* ui = Services().ui;
    // Drains every pending message, stopping on the first call that returns false.
    while (ui->pumpOneMessage()) {}
}

}  // namespace orva::programmer
