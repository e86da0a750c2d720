#pragma once
// Runs a program as a separate process with the given arguments and standard
// input, and collects its standard output, standard error and exit status.
#include <string>
#include <vector>

namespace orva::test {

struct ProcessResult {
    int status = -1;        // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", const std::vector<std::string>& unsetEnv = {});

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

} // namespace orva::test
