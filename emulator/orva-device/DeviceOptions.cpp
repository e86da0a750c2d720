/*
 * Turns the device server's command line into a DeviceOptions, using CLI11 to declare each option
 * with its range or format check and the ties between options (--root excludes --gadget, and --udc
 * and the port counts need --gadget). After parsing, it checks the rules CLI11 cannot express:
 * --root or --gadget must be given, a gadget needs ports, and the reboot time must not be shorter
 * than the offline time. Reset times are taken in milliseconds and stored in microseconds. On
 * help, version or any mistake it returns no value and leaves the exit status in exitCode.
 */
#include "emulator/orva-device/DeviceOptions.h"

#include "platform/midi/rawmidi/SysfsScan.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace orva::emu {

namespace {
constexpr const char* kVersion = "orva-device 1.0";
}

std::optional<DeviceOptions> ParseDeviceOptions(int argc, char** argv, int& exitCode) {
    // Starts from the struct's defaults, so an option not given keeps its default, and
    // capture_default_str shows that default in the help text.
    DeviceOptions o;
    CLI::App app{
        "Serves an emulated Orva controller on a pseudo-terminal, laid out under a root folder as the "
        "kernel lays out a USB-MIDI device (sys/, dev/snd/, proc/). Point orva-updater or q5-programmer at "
        "it with ORVA_SYSFS_ROOT=ROOT/sys ORVA_DEV_DIR=ROOT/dev/snd ORVA_PROC_ROOT=ROOT/proc. With --gadget "
        "it is a real USB device instead: a configfs USB-MIDI gadget bound to a USB device controller "
        "(as root; dummy_hcd's controller loops back to this machine). SIGUSR1 unplugs the device, SIGUSR2 "
        "plugs it in again (power-cycled). SIGTERM or SIGINT writes the flash file, removes the entries or "
        "the gadget and ends with status 0.",
        "orva-device"};
    app.set_version_flag("--version", kVersion);
    // Kept as a string and mapped onto Protocol only after every check passes; IsMember already
    // rejects any word but the two.
    std::string kind = "standard";
    app.add_option("--kind", kind, "standard or tl8 (identity of the default orva.plist)")
        ->check(CLI::IsMember({"standard", "tl8"}))
        ->capture_default_str();
    auto* root = app.add_option("--root", o.root, "the folder to lay the device out under");
    auto* gadget = app.add_flag("--gadget", o.gadget, "be a USB gadget through configfs (needs root)");
    // A terminal is laid out under a root folder and a gadget lives in configfs, so giving both is
    // a parse error that ends with status 2.
    root->excludes(gadget);
    app.add_option("--udc", o.udc, "the USB device controller to bind to (default: the first in /sys/class/udc)")
        ->needs(gadget);
    // The range is inclusive: 0 leaves out that direction, and up to 16 jacks are allowed.
    app.add_option("--in-ports", o.inPorts,
                   "the MIDI function's in_ports: jacks on its IN endpoint, the host's inputs (0: none)")
        ->check(CLI::Range(0u, 16u))
        ->needs(gadget)
        ->capture_default_str();
    app.add_option("--out-ports", o.outPorts,
                   "the MIDI function's out_ports: jacks on its OUT endpoint, the host's outputs (0: none)")
        ->check(CLI::Range(0u, 16u))
        ->needs(gadget)
        ->capture_default_str();
    app.add_option("--card", o.card, "the first card number (a reset lays out the next free one)")
        ->check(CLI::Range(0, 255));
    app.add_option("--serial", o.serial, "the USB serial string (none when not given)")
        ->check([](const std::string& s) -> std::string {
            for (char c : s) {
                // The cast keeps bytes 0x80 and up above 0x20, so only control bytes and DEL are
                // refused; a non-empty return is CLI11's error message, and an empty one accepts.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "a serial is one line of text";
            }
            return {};
        });
    app.add_option("--port-path", o.portPath, "USB port path below the root hub, e.g. 2.4")
        ->check([](const std::string& s) -> std::string {
            return platform::midi::rawmidi::IsUsbPortPath(s) ? "" : "not a port path like 2.4";
        });
    app.add_option("--bus", o.bus, "USB bus number")->check(CLI::Range(1, 999));
    // The range starts at 1, so the default 0 (no active sensing) can only be had by leaving the
    // option out.
    app.add_option("--active-sensing", o.activeSensingMs, "send 0xFE every MS milliseconds, between replies")
        ->check(CLI::Range(1u, 60000u));

    app.add_option("--reply-latency-us", o.timing.replyLatencyUs, "from a complete command to its reply");
    app.add_option("--link-bps", o.timing.linkBytesPerSecond, "link speed each way in bytes per second (0: none)");
    app.add_option("--erase-us", o.timing.eraseUs, "extra time before the erase is acknowledged");
    app.add_option("--flash-write-us", o.timing.flashWriteUs, "extra time before a write is acknowledged");
    // The defaults are divided by 1000, dropping any sub-millisecond part, to become the shown
    // defaults, and are multiplied back after parsing, e.g. 2500 ms is stored as 2,500,000 us.
    uint64_t offlineMs = o.timing.offlineAfterResetUs / 1000, rebootMs = o.timing.onlineAfterResetUs / 1000;
    app.add_option("--offline-after-reset-ms", offlineMs, "reset -> entries removed")->capture_default_str();
    app.add_option("--reboot-ms", rebootMs, "reset -> laid out again")->capture_default_str();

    app.add_option("--silent-after", o.faults.silentAfterMessages, "answer nothing after N messages");
    app.add_option("--disappear-after", o.faults.disappearAfterMessages, "go away for good after N messages");
    app.add_flag("--never-come-back", o.faults.neverComeBackOnline, "stay away after a reset");
    app.add_flag("--refuse-checksum", o.faults.refuseChecksum, "never acknowledge the image checksum");
    app.add_flag("--split-replies", o.faults.splitReplies, "send every reply in two pieces");
    app.add_flag("--noise", o.faults.noiseBetweenReplies, "MIDI clock and a note-on before every reply");
    app.add_option("--loss-rate", o.faults.replyLossRate, "lose each reply with this probability")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--loss-seed", o.faults.lossSeed, "seed of the reply losses");

    app.add_option("--flash-out", o.flashOut, "write the flash to FILE on exit");
    app.add_option("--ready-file", o.readyFile, "write FILE once the device is laid out");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help or version text and gives the status to end with.
        exitCode = app.exit(e);
        return std::nullopt;
    } catch (const CLI::CallForVersion& e) {
        exitCode = app.exit(e);
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        // A mistake on the command line ends with 2, as with the other programs.
        std::cerr << "orva-device: " << e.what() << " (try orva-device --help)\n";
        exitCode = 2;
        return std::nullopt;
    }
    // CLI11 expresses the exclusion but not that one of the two is required, so that is checked
    // here.
    if (!o.gadget && o.root.empty()) {
        std::cerr << "orva-device: --root or --gadget is required (try orva-device --help)\n";
        exitCode = 2;
        return std::nullopt;
    }
    // Both counts may be 0 individually, but a gadget with no jacks either way would give the host
    // nothing to talk to.
    if (o.gadget && o.inPorts + o.outPorts == 0) {
        std::cerr << "orva-device: a gadget needs ports in at least one direction\n";
        exitCode = 2;
        return std::nullopt;
    }
    // With --offline-after-reset-ms 500 and --reboot-ms 300 the device would be laid out again
    // before being taken away, so that order is refused.
    if (rebootMs < offlineMs) {
        std::cerr << "orva-device: --reboot-ms must not be shorter than --offline-after-reset-ms\n";
        exitCode = 2;
        return std::nullopt;
    }
    o.protocol = kind == "tl8" ? Protocol::TL8 : Protocol::Standard;
    // Converted only now, after every check, so a refused command line leaves the defaults in
    // place.
    o.timing.offlineAfterResetUs = offlineMs * 1000;
    o.timing.onlineAfterResetUs = rebootMs * 1000;
    exitCode = 0;
    return o;
}

}  // namespace orva::emu
