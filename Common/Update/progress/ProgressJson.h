#pragma once
// Progress for scripts (--progress=json): one JSON object per line for every
// event a person sees, each with the milliseconds since the run started. Both
// programs write through this one writer; the fields are listed in README.md.
#include "Common/Update/results/OrvaResult.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orva::progress {

class ProgressJson {
public:
    // `nowMs` is a monotonic clock in milliseconds since the start of the run.
    ProgressJson(std::FILE* out, std::function<uint64_t()> nowMs);

    // The device search: ORVA_SUCCESS with exactly one device (its name in
    // `text`), ORVA_FOUND_NONE, ORVA_FOUND_MULTIPLE, or another failure (its
    // text, if any, in `text`).
    void search(update::OrvaResult result, const std::optional<std::string>& text);
    // The connection: ORVA_SUCCESS with the device's firmware version and the
    // version to install (either may be unknown), else the failure.
    void connect(update::OrvaResult result, const std::optional<std::string>& deviceVersion,
                 const std::optional<std::string>& imageVersion);
    // A status text as the person is shown it; a repeat of the last one is dropped.
    void status(const std::string& text);
    // Progress in percent, rounded to 0.1; a value that rounds to the last one
    // written is dropped, so there is at most one line per tenth.
    void progress(double percent);
    // The end of the run: the exit status, the last words shown, the
    // engine's result code when the program has one, and after a successful
    // update whether the device confirmed it.
    void result(int exitStatus, const std::string& text, const std::optional<int>& engineResult,
                const std::optional<bool>& confirmed = std::nullopt);

private:
    class Line;
    void write(const Line& line);

    std::mutex mutex_;
    std::FILE* out_;
    std::function<uint64_t()> nowMs_;
    std::optional<std::string> lastStatus_;
    std::optional<long> lastTenths_;
};

}  // namespace orva::progress
