#pragma once
// One orva-device process beside a test, under a scratch root of the test's
// own; every wait bounded.
#include "tests/support/SimWorld.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orva::test {

// One orva-device process; stopped with SIGTERM (or killed) when the test ends.
class DeviceProcess {
public:
    DeviceProcess(const TempFolder& folder, std::vector<std::string> args) : ready_(folder.file("ready")) {
        args.insert(args.begin(), {ORVA_DEVICE_PATH, "--root", folder.path(), "--ready-file", ready_});
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~DeviceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool waitReady() const {
        return WaitFor([&] { return std::filesystem::exists(ready_); });
    }
    // SIGTERM; the exit status, or -1 when it did not end normally within 5 s.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    static bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void signal(int number) const { kill(pid_, number); }

private:
    std::string ready_;
    pid_t pid_ = -1;
};

}  // namespace orva::test
