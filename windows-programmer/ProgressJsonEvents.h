#pragma once
// The programmer's events as progress for scripts (--progress=json on Linux).
#include "Common/Update/progress/ProgressJson.h"
#include "windows-programmer/ProgrammerEvents.h"

#include <string>

namespace orva::programmer {

class ProgressJsonEvents final : public ProgrammerEvents {
public:
    explicit ProgressJsonEvents(progress::ProgressJson& json) : json_(json) {}
    void searchEnded(int matches, const char* portName) override;
    void connectEnded(ConnectOutcome outcome, const char* version) override;
    void progress(int percent, const char* status) override;
    void finished(const char* text) override { lastWords_ = text; }

    // The end of the run, with the program's exit status.
    void result(int exitStatus) { json_.result(exitStatus, lastWords_, std::nullopt); }

private:
    progress::ProgressJson& json_;
    std::string lastWords_;
};

}  // namespace orva::programmer
