/*
 * Routes each output line to an installed writer with its context, or else to stdout flushed per
 * line; one mutex guards the target, so lines and target swaps never interleave.
 */
#include "Common/Update/StandardOutput.h"

#include <cstdio>
#include <mutex>

namespace orva::update {

namespace {

std::mutex gOutputMutex;
StandardOutputTarget gOutput;

}  // namespace

StandardOutputTarget SetStandardOutputWriter(StandardOutputWriter writer, void* context) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    const StandardOutputTarget previous = gOutput;
    gOutput.writer = writer;
    // A null writer also clears the context.
    gOutput.context = writer != nullptr ? context : nullptr;
    return previous;
}

void WriteStandardOutputLine(const char* line) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    if (gOutput.writer != nullptr) {
        gOutput.writer(gOutput.context, line);
        return;
    }
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

}  // namespace orva::update
