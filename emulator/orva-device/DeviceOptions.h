#pragma once
// The command line of orva-device.
#include "emulator/EmulatedDevice.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orva::emu {

struct DeviceOptions {
    Protocol protocol = Protocol::Standard;       // --kind standard|tl8
    std::string root;                             // --root: holds sys/, dev/snd/, proc/
    bool gadget = false;                          // --gadget: a USB gadget instead of a terminal
    std::string udc;                              // --udc: the controller (empty: the first)
    unsigned inPorts = 1;                         // --in-ports: the host's inputs (USB IN jacks)
    unsigned outPorts = 1;                        // --out-ports: the host's outputs (USB OUT jacks)
    std::string configfs = "/sys/kernel/config";  // where configfs is mounted
    std::string sysfs = "/sys";
    std::string devDir = "/dev/snd";
    int card = 1;                  // --card: the first card number
    std::string serial;            // --serial: empty, no serial string
    std::string portPath = "2.4";  // --port-path
    int bus = 1;                   // --bus
    uint32_t activeSensingMs = 0;  // --active-sensing: 0 = none
    Timing timing;
    FaultPlan faults;
    std::string flashOut;   // --flash-out
    std::string readyFile;  // --ready-file
};

// Parses the command line. Without a value (help, version, or a mistake, which
// is reported on standard error) the program ends with `exitCode`.
std::optional<DeviceOptions> ParseDeviceOptions(int argc, char** argv, int& exitCode);

}  // namespace orva::emu
