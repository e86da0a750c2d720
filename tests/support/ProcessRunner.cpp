/*
 * Runs programs in forked children. RunProcess is one-shot: a single poll loop feeds the input and
 * drains output and error until both end, then reaps the child. Child keeps its descriptors open
 * so a test can type, signal and wait for text mid-run. pump is its only reader, and waitFor,
 * waitForError and finish grow out_ and err_ through it. RunForked runs a function in a forked
 * copy of the test and watches only its end.
 */
#include "tests/support/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace orva::test {

namespace {
// The descriptor becomes -1, which the loops here read as a stream that has ended; repeating the
// call does nothing.
void closeIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// In the child: replaces it with the program; 127 when that fails.
[[noreturn]] void execProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& unsetEnv) {
    for (const auto& name : unsetEnv) unsetenv(name.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only on failure; _exit then leaves the copy without running the test's exit
    // handlers.
    execv(program.c_str(), argv.data());
    _exit(127);
}
}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& unsetEnv) {
    ProcessResult result;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Only 0-2 stay open in the child; a write end of its own input left open would keep its
        // reads from ever seeing end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        execProgram(program, args, unsetEnv);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int inFd = in[1], outFd = out[0], errFd = err[0];
    // A child that has stopped reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    size_t written = 0;
    if (input.empty()) closeIfOpen(inFd);
    // Input is written only as the pipe accepts it, between reads, so a child that fills its
    // output before reading all its input cannot deadlock the test. The loop ends when both
    // outputs end.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A failed write, such as EPIPE, drops the rest of the input and closes it, as
                // does writing the last byte.
                if (w <= 0 || written == input.size()) closeIfOpen(inFd);
                continue;
            }
            char buffer[65536];
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r <= 0) {
                if (fds[i].fd == outFd)
                    closeIfOpen(outFd);
                else
                    closeIfOpen(errFd);
                continue;
            }
            (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
        }
    }
    closeIfOpen(inFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1 here.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Splits on '\n' only, and a final line end adds no empty line. Example: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int master = -1, slave = -1;
    if (options.terminal) {
        // On failure the constructor returns with pid_ and every descriptor at -1, so waitFor
        // returns false and signal does nothing.
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    } else if (pipe(in) != 0 || pipe(out) != 0) {
        return;
    }
    if (pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        if (options.terminal) {
            // A new session lets the slave become the controlling terminal; standard error stays
            // on its own pipe in both modes.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            close(master);
            close(slave);
        } else {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        }
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        // These are closed after the dup2 calls, so a listed 0, 1 or 2 starts closed.
        for (int fd : options.closed) close(fd);
        // As a shell starts it: default dispositions (a test started in the
        // background inherits ignored ones), nothing blocked.
        for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
        // Group first: once setuid drops the superuser, setgid would fail.
        if (options.user && (setgid(*options.user) != 0 || setuid(*options.user) != 0)) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execProgram(program, args, options.unsetEnv);
    }
    if (options.terminal) {
        close(slave);
        // One master serves both ways; in_ equal to out_fd_ marks this, and the other methods
        // check it so the master is closed once.
        in_ = master;
        out_fd_ = master;
    } else {
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_fd_ = out[0];
    }
    close(err[1]);
    err_fd_ = err[0];
}

Child::~Child() {
    if (pid_ > 0) {
        // A child not yet finished is killed and reaped, so none outlives the test.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0 && in_ != out_fd_) close(in_);
    closeIfOpen(out_fd_);
    closeIfOpen(err_fd_);
}

bool Child::pump(int timeoutMs) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (poll(fds, n, timeoutMs) <= 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[65536];
        const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
        const bool isOut = fds[i].fd == out_fd_;
        if (r <= 0) {
            // A terminal whose other side has gone reads as an error, not an end.
            if (isOut && in_ == out_fd_) in_ = -1;
            if (isOut)
                closeIfOpen(out_fd_);
            else
                closeIfOpen(err_fd_);
            continue;
        }
        (isOut ? out_ : err_).append(buffer, static_cast<size_t>(r));
    }
    return true;
}

bool Child::waitFor(const std::string& text, int timeoutMs) { return waitIn(out_, text, timeoutMs); }

bool Child::waitForError(const std::string& text, int timeoutMs) { return waitIn(err_, text, timeoutMs); }

bool Child::waitIn(const std::string& stream, const std::string& text, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Buffered text counts first, so text read by an earlier pump returns true at once; one fixed
    // deadline bounds all the pumps together.
    while (stream.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return false;
        pump(static_cast<int>(left.count()));
    }
    return true;
}

void Child::type(const std::string& text) {
    if (in_ >= 0) (void)!write(in_, text.data(), text.size());
}

void Child::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

void Child::closeOutput() {
    if (in_ == out_fd_) in_ = -1;
    closeIfOpen(out_fd_);
}

int Child::finish(int timeoutMs) {
    // Closing input first lets a program that reads to end of file finish.
    if (in_ >= 0 && in_ != out_fd_) closeIfOpen(in_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > end) return -1;
        // Output is drained while waiting, so a child blocked on a full pipe can still exit; once
        // both streams are gone it sleeps 5 ms instead.
        if (!pump(20) && out_fd_ < 0 && err_fd_ < 0) usleep(5000);
    }
    pid_ = -1;
    while (pump(0)) {}
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Example: an end by SIGTERM (15) returns 143 and leaves endSignal() at 15.
    return endSignal_ != 0 ? 128 + endSignal_ : -1;
}

int RunForked(const std::function<int()>& work, int timeoutMs) {
    const pid_t pid = fork();
    // The copy leaves through _exit with work()'s result, of which only the low 8 bits reach the
    // parent.
    if (pid == 0) _exit(work());
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(5000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace orva::test
