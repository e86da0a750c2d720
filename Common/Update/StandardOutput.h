#pragma once
// The two lines the upload sequences write to standard output, "Finished" and
// "Reset sent", go through one replaceable writer so that a front or a test can
// take them. By default each line goes to stdout with a line end.
namespace orva::update {

// Receives one whole line, without its line end. Called on the upload's thread.
using StandardOutputWriter = void (*)(void* context, const char* line);

// Installs a writer (nullptr: back to stdout). Returns the previous one.
struct StandardOutputTarget {
    StandardOutputWriter writer = nullptr;
    void* context = nullptr;
};
StandardOutputTarget SetStandardOutputWriter(StandardOutputWriter writer, void* context);

// Writes one line through the current writer.
void WriteStandardOutputLine(const char* line);

}  // namespace orva::update
