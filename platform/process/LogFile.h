#pragma once
// A log file named on the command line (--log, --wire-log). It is opened for
// appending, never truncated, and only after it has been found to be none of
// the files the run reads (the image, the bundle's files, the MIDI ports' device
// nodes) nor the other log; a
// regular file stays locked for the run, so that two runs cannot tear each
// other's lines. A write that fails (a full disk) is said once on standard
// error; the run goes on.
#include <cstdio>
#include <string>
#include <vector>

namespace orva::platform::process {

struct LogFileRequest {
    std::string path;
    std::string what;     // "log", "wire log": how messages name it
    std::string program;  // who says it
    // Files that must not be the log (missing ones are skipped); a folder
    // stands for the regular files and device nodes directly inside it (the
    // folder of the MIDI ports' nodes: a log there would write into a device).
    std::vector<std::string> keep;
};

// The open stream, line buffered; null with a message in *error when the log
// is refused or cannot be opened. Closing the stream releases the lock.
std::FILE* OpenLogFile(const LogFileRequest& request, std::string* error);

}  // namespace orva::platform::process
