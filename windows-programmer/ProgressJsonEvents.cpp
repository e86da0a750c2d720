#include "windows-programmer/ProgressJsonEvents.h"

#include <optional>

namespace orva::programmer {

void ProgressJsonEvents::searchEnded(int matches, const char* portName) {
    // As the updater reports a search: one, none, several.
    const update::OrvaResult result = matches == 1   ? update::ORVA_SUCCESS
                                      : matches == 0 ? update::ORVA_FOUND_NONE
                                                     : update::ORVA_FOUND_MULTIPLE;
    json_.search(result, matches == 1 ? std::optional<std::string>(portName) : std::nullopt);
}

void ProgressJsonEvents::connectEnded(ConnectOutcome outcome, const char* version) {
    // The programmer's image carries no version of its own.
    json_.connect(static_cast<update::OrvaResult>(outcome),
                  version ? std::optional<std::string>(version) : std::nullopt, std::nullopt);
}

void ProgressJsonEvents::progress(int percent, const char* status) {
    json_.status(status);
    json_.progress(percent);
}

}  // namespace orva::programmer
