#pragma once
// One orva-device process beside a test: the emulated controller laid out
// under a scratch root as the kernel lays out a USB-MIDI device. Real time,
// every wait bounded by one limit; killed when the test ends.
#include "tests/support/ProcessRunner.h"
#include "tests/support/TempFolder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orva::test {

class DeviceProcess {
public:
    // The bound of every wait on the device: an upper bound only, for a loaded
    // machine or a sanitizer build.
    static constexpr int kLimitMs = 20000;
    // The orva-device program of this build.
    static std::string Program();

    // Starts `orva-device ARGS` under `root`, its ready file and the flash it
    // writes when it stops named after `name` there.
    DeviceProcess(const TempFolder& root, std::vector<std::string> args, const std::string& name = "device");
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    // Whether it has laid out its entries and listens.
    bool waitReady() const;
    // SIGTERM: the device writes its flash and removes its entries. Its exit
    // status (128 plus a signal that ended it), or -1 when it has not ended.
    int stop();
    void signal(int number);
    // Its flash as written when it stopped.
    std::vector<uint8_t> flash() const;
    const Child& child() const { return *child_; }

private:
    std::string ready_;
    std::string flash_;
    std::unique_ptr<Child> child_;
};

}  // namespace orva::test
