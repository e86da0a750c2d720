/*
 * Runs a program in a child process and collects what it writes, for tests that drive a built
 * executable. RunProcess makes three pipes, and the forked child puts them on its standard input,
 * output and error before it calls execv. The parent then polls all three at once, writing the
 * input while it reads both outputs, so neither side waits forever on a full pipe. It reaps the
 * child last and records its exit status. Lines splits collected text into lines.
 */
#include "tests/app/ProcessRunner.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orva::test {

namespace {
// Setting -1 removes the descriptor from later polls and makes a second call harmless.
void closeIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}
} // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::vector<std::string>& unsetEnv) {
    ProcessResult result;
    int in[2], out[2], err[2];
    // If a pipe cannot be made, the default result is returned: status -1 and no output.
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // After dup2 the child keeps only 0, 1 and 2. Extra copies of the write ends would keep
        // the parent's reads from seeing end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // Removed in the child only, so the test process keeps its environment.
        for (const auto& name : unsetEnv) unsetenv(name.c_str());
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. The status is then 127, and the child never runs the
        // parent's code.
        _exit(127);
    }
    // The parent closes the child's ends. An open out[1] here would keep read from ever returning
    // 0.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int inFd = in[1], outFd = out[0], errFd = err[0];
    // A child that has stopped reading must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    size_t written = 0;
    // Empty input closes standard input at once, so the child sees end of input at once.
    if (input.empty()) closeIfOpen(inFd);
    // Loops until both outputs reach end of file. Standard input is polled only while input
    // remains.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // An interrupted poll is retried. Any other error ends the loop with what was collected so
        // far.
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Partial writes advance the offset. Closing after the last byte, or on an error,
                // gives the child end of input.
                if (w <= 0 || written == input.size()) closeIfOpen(inFd);
                continue;
            }
            char buffer[65536];
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            // Zero means end of file, negative an error. Either closes that stream for good.
            if (r <= 0) {
                if (fds[i].fd == outFd) closeIfOpen(outFd); else closeIfOpen(errFd);
                continue;
            }
            (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
        }
    }
    closeIfOpen(inFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// For example "a\n\nb\n" gives "a", "" and "b": a final line end adds no empty line, and empty
// text gives none.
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

} // namespace orva::test
