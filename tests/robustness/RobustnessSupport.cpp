/*
 * Runs one whole Updater against the simulated world and sums it up as an UpdaterRunOutcome, built
 * from the reports its RecordingDelegate collected for search, connect and upload. RunWholeUpdate
 * fills the outcome; claimedSuccess and describe only read it afterwards. The /proc readers count
 * this process's descriptors, threads and resident memory. QuietStandardOutput swaps in a writer
 * that drops every line and puts the earlier writer back when it is destroyed.
 */
#include "tests/robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orva::test {

// Both a connect result of success on a connection that did not hold and any success among the
// upload reports count as a claim; finals of [1, ORVA_SUCCESS] count too.
bool UpdaterRunOutcome::claimedSuccess() const {
    if (connectResult == update::ORVA_SUCCESS && !connected) {
        return true;  // a connection reported good that did not hold
    }
    for (int r : finalResults) {
        if (r == update::ORVA_SUCCESS) {
            return true;
        }
    }
    return false;
}

std::string UpdaterRunOutcome::describe() const {
    std::ostringstream os;
    os << "searched " << searched << " (result " << searchResult << "), connected " << connected << " (result "
       << connectResult << "), finals [";
    // RunWholeUpdate pushes to finalTexts and finalResults together, so index i is in range for
    // outcomes built there.
    for (size_t i = 0; i < finalResults.size(); ++i) {
        os << (i ? ", " : "") << finalResults[i] << " \"" << finalTexts[i] << "\"";
    }
    os << "], " << durationMs() << " ms";
    return os.str();
}

UpdaterRunOutcome RunWholeUpdate(SimWorld& world, const RunHooks& hooks) {
    using Method = update::iUpdate::Method;
    UpdaterRunOutcome out;
    out.startUs = world.clock.nowUs();
    auto delegate = std::make_shared<RecordingDelegate>();
    {
        update::Updater updater;
        updater.setDelegate(delegate);
        updater.start();
        out.searched = updater.findOrva();
        if (delegate->count(Method::searchEnded) != 0) {
            out.searchResult = delegate->last(Method::searchEnded).result;
        }
        out.foundName = updater.foundName().value_or("");
        // The ports are opened only after a search that found something, and connect is tried only
        // if they open. When either fails, connectResult stays -1 and finalResults stays empty.
        if (out.searched && updater.startMidiIOWithUniqueID()) {
            if (hooks.beforeConnect) hooks.beforeConnect(updater);
            out.connected = updater.connect();
            if (delegate->count(Method::connectedVersion) != 0) {
                out.connectResult = delegate->last(Method::connectedVersion).result;
            }
            if (out.connected) {
                if (hooks.beforeUpgrade) hooks.beforeUpgrade(updater);
                updater.upgrade();
            }
        }
        // This is read before shutdown, so it shows the image stream as the run itself left it.
        out.imageClosed = !updater.binFileIsOpen();
        updater.shutdown();
    }
    for (const auto& e : delegate->eventsOf(Method::uploadFinished)) {
        out.finalResults.push_back(e.result);
        // A report without text is kept as "(nil)", so finalTexts stays parallel to finalResults.
        out.finalTexts.push_back(e.text.value_or("(nil)"));
    }
    out.endUs = world.clock.nowUs();
    return out;
}

namespace {
void Discard(void*, const char*) {}
}  // namespace

// ---- Process -----------------------------------------------------------------------

size_t OpenFileDescriptors() {
    size_t n = 0;
    std::error_code ec;
    // An error opening or stepping the directory ends the count early and gives 0 without /proc.
    // The iterator's own descriptor is counted on every call alike.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

namespace {
size_t StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line)) {
        // rfind at 0 tests for a prefix. strtoull skips the spaces and stops at the unit, so
        // "VmRSS:  1234 kB" gives 1234, and a missing field gives 0.
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}
}  // namespace

size_t ThreadsOfProcess() { return StatusField("Threads"); }
size_t ResidentKiB() { return StatusField("VmRSS"); }

// previous_ keeps the writer and context that SetStandardOutputWriter returns, so the destructor
// can restore them.
QuietStandardOutput::QuietStandardOutput() : previous_(update::SetStandardOutputWriter(Discard, nullptr)) {}

QuietStandardOutput::~QuietStandardOutput() { update::SetStandardOutputWriter(previous_.writer, previous_.context); }

}  // namespace orva::test
