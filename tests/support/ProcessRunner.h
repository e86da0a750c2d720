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

#include <sys/types.h>

namespace orva::test {

// A program running beside the test, for what RunProcess cannot do: output to
// a pseudo-terminal, signals at a chosen moment, a reader that goes away,
// descriptors closed at start.
struct ChildOptions {
    bool terminal = false;          // standard input and output on a pseudo-terminal that controls it
    std::vector<int> closed;        // descriptors (0-2) closed when it starts
    std::vector<std::string> unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
};

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads its output until it holds `text` (true) or the output ends or
    // `timeoutMs` pass (false).
    bool waitFor(const std::string& text, int timeoutMs = 10000);
    // The same on its standard error.
    bool waitForError(const std::string& text, int timeoutMs = 10000);
    void type(const std::string& text);           // to its standard input (or terminal)
    void signal(int number);
    void closeOutput();                           // the reader goes away
    // Reads what is left and waits for its end: its exit status, or 128 plus
    // the signal that ended it, as a shell shows it.
    int finish(int timeoutMs = 20000);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(int timeoutMs);
    bool waitIn(const std::string& stream, const std::string& text, int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

} // namespace orva::test
