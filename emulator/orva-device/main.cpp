// orva-device: an emulated Orva controller behind a raw MIDI node of its own,
// or a real USB device through a USB device controller, for trying and
// testing the real MIDI path without hardware.
#include "emulator/BundleIdentities.h"
#include "emulator/orva-device/DeviceOptions.h"
#include "emulator/orva-device/DeviceServer.h"

#include <sys/signalfd.h>
#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto options = orva::emu::ParseDeviceOptions(argc, argv, exitCode);
    if (!options) return exitCode;

    // The stop signals arrive as readable data in the serving loop, so the
    // flash file is written and the entries removed from one place; so do the
    // signals that unplug the device and plug it in again.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGUSR1);
    sigaddset(&stop, SIGUSR2);
    const int signalFd = sigprocmask(SIG_BLOCK, &stop, nullptr) == 0 ? signalfd(-1, &stop, SFD_CLOEXEC) : -1;
    if (signalFd < 0) {
        std::perror("orva-device: signalfd");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    orva::emu::DeviceServer server(*options, orva::emu::BundleIdentity(options->protocol));
    return server.run(signalFd);
}
