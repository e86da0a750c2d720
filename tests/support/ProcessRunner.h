#pragma once
// Runs programs (or work in a forked copy of the test) as separate processes
// and collects their output and how they ended.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

// Runs a program with the given arguments and standard input, and collects its
// standard output, standard error and exit status.
struct ProcessResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", const std::vector<std::string>& unsetEnv = {});

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A program running beside the test, for what RunProcess cannot do: output to
// a pseudo-terminal, signals at a chosen moment, a reader that goes away,
// descriptors closed at start.
struct ChildOptions {
    bool terminal = false;    // standard input and output on a pseudo-terminal that controls it
    std::vector<int> closed;  // descriptors (0-2) closed when it starts
    std::vector<std::string> unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    std::optional<unsigned> user;  // runs as this user and its group of the same number (needs the superuser)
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
    void type(const std::string& text);  // to its standard input (or terminal)
    void signal(int number);
    void closeOutput();  // the reader goes away
    // Reads what is left and waits for its end: its exit status, or 128 plus
    // the signal that ended it, as a shell shows it.
    int finish(int timeoutMs = 20000);
    // After finish: the signal that ended it, or 0 when it exited.
    int endSignal() const { return endSignal_; }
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
    int endSignal_ = 0;
};

// Runs `work` in a forked copy of this process, so that a call that never
// returns shows as such: its result as the exit code, 128 plus the signal that
// ended it, or -1 when it was still running after `timeoutMs` (it is killed).
int RunForked(const std::function<int()>& work, int timeoutMs);

}  // namespace orva::test
