/*
 * Runs orva-device as a Child, with the root, ready-file and flash-out paths appended to the
 * caller's arguments. Readiness is the ready file appearing, and the flash is read back from the
 * file the device writes on SIGTERM.
 */
#include "tests/support/DeviceProcess.h"

#include "tests/support/WaitUntil.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orva::test {

std::string DeviceProcess::Program() { return ORVA_DEVICE_PATH; }

DeviceProcess::DeviceProcess(const TempFolder& root, std::vector<std::string> args, const std::string& name)
    : ready_(root.file(name + ".ready")), flash_(root.file(name + ".flash")) {
    // Both files are named after `name`, so two devices under one root need different names.
    args.insert(args.end(), {"--root", root.path(), "--ready-file", ready_, "--flash-out", flash_});
    child_ = std::make_unique<Child>(Program(), args);
}

bool DeviceProcess::waitReady() const {
    return WaitUntil([&] { return std::filesystem::exists(ready_); }, kLimitMs);
}

int DeviceProcess::stop() {
    child_->signal(SIGTERM);
    return child_->finish(kLimitMs);
}

void DeviceProcess::signal(int number) { child_->signal(number); }

std::vector<uint8_t> DeviceProcess::flash() const {
    std::ifstream in(flash_, std::ios::binary);
    // A missing flash file reads as an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orva::test
