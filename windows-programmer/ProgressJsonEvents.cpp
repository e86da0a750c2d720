#include "windows-programmer/ProgressJsonEvents.h"

#include <optional>

namespace orva::programmer {

namespace {
// The search's results as the updater numbers them: one, none, several.
constexpr int kFoundOne = 0;
constexpr int kFoundNone = 1;
constexpr int kFoundSeveral = 2;
}  // namespace

void ProgressJsonEvents::searchEnded(int matches, const char* portName) {
    const int result = matches == 1 ? kFoundOne : matches == 0 ? kFoundNone : kFoundSeveral;
    json_.search(result, matches == 1 ? std::optional<std::string>(portName) : std::nullopt);
}

void ProgressJsonEvents::connectEnded(ConnectOutcome outcome, const char* version) {
    // The programmer's image carries no version of its own.
    json_.connect(static_cast<int>(outcome), version ? std::optional<std::string>(version) : std::nullopt,
                  std::nullopt);
}

void ProgressJsonEvents::progress(int percent, const char* status) {
    json_.status(status);
    json_.progress(percent);
}

}  // namespace orva::programmer
