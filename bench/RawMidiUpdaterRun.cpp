/*
 * RunUpdaterRaw runs the real raw-MIDI path. A DeviceServer serves a scratch root on its own
 * thread. The engine then runs through TimedEngineUpdate, using raw MIDI services wrapped in a
 * wire log that writes to a temporary file. The device thread is stopped through a pipe that
 * carries one signal record. Only after the thread has been joined is the log read back:
 * ReadTraffic turns its sent and received SysEx lines into Traffic, which with the fixed delays
 * gives the floor.
 */
#include "bench/RawMidiUpdaterRun.h"

#include "Common/Update/ServicesScope.h"
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "emulator/orva-device/DeviceServer.h"
#include "platform/Platform.h"
#include "platform/clock/SystemClock.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/midi/stream/WireLog.h"
#include "platform/midi/wirelog/WireLogServices.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace orva::bench {

namespace {

namespace pm = platform::midi;

// The wire log's lines back into the traffic: "sent: F0 .." messages and the
// device's SysEx replies.
void ReadTraffic(std::FILE* log, Traffic& traffic) {
    // The log was just written through this same handle, so reading has to start again at its
    // beginning.
    std::rewind(log);
    // fgets splits a longer line into pieces, and only a piece that begins with a prefix is
    // parsed.
    char line[16384];
    std::vector<uint8_t> bytes;
    bytes.reserve(4096);
    while (std::fgets(line, sizeof line, log) != nullptr) {
        const bool sent = std::strncmp(line, "sent:", 5) == 0;
        // Only "sent:" and "recv:" lines carry bytes; every other line is skipped.
        if (!sent && std::strncmp(line, "recv:", 5) != 0) continue;
        bytes.clear();
        std::istringstream in(line + 5);
        unsigned value = 0;
        while (in >> std::hex >> value) bytes.push_back(static_cast<uint8_t>(value));
        // Only SysEx (first byte F0) counts, so empty lines and other MIDI messages add nothing to
        // the floor.
        if (bytes.empty() || bytes[0] != 0xF0) continue;
        // Sent messages are decoded for their command code, while replies are recorded by length
        // only.
        if (sent)
            traffic.message(bytes.data(), bytes.size());
        else
            traffic.reply(bytes.size());
    }
}

}  // namespace

Result RunUpdaterRaw(const LinkModel& link, size_t imageBytes) {
    Result result{"orva-updater, standard, raw MIDI", &link, imageBytes};
    // false selects a standard, non-TL8 bundle. The root is made inside the bundle folder, so
    // RemoveFolder clears both.
    const std::string folder = MakeUpdaterBundle(false, imageBytes);
    const std::string root = folder + "/root";
    std::filesystem::create_directory(root);

    // The device: orva-device's loop on a thread of its own, stopped through a
    // pipe that carries one signal record.
    emu::DeviceOptions options;
    options.root = root;
    options.timing.eraseUs = kEraseUs;
    options.timing.flashWriteUs = gFlashWriteUs;
    int stopPipe[2] = {-1, -1};
    // If the stop pipe cannot be made, the result goes back unrun.
    if (pipe(stopPipe) != 0) return result;
    emu::DeviceServer server(options, emu::Identity{});
    // The server reads the pipe's read end to learn when to stop.
    std::thread deviceThread([&] { server.run(stopPipe[0]); });
    // Laid out once its control device is there.
    const std::string control = root + "/dev/snd/controlC1";
    // Waits up to 5000 sleeps of 1 ms, about 5 s, for the control device; the update goes ahead
    // either way.
    for (int i = 0; i < 5000 && !std::filesystem::exists(control); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    platform::SystemClock clock;
    EngineHost host(clock, folder);
    Traffic traffic;
    std::FILE* wireFile = std::tmpfile();
    {
        auto raw =
            pm::rawmidi::RawMidiServices::create(pm::rawmidi::Roots{root + "/sys", root + "/dev/snd", root + "/proc"},
                                                 host.mainQueue, [](const std::string& line) {
                                                     if (gVerbose) std::printf("    %s\n", line.c_str());
                                                 });
        pm::WireLog wire(wireFile);
        pm::WireLogServices midi(*raw, wire);
        std::optional<update::ServicesScope> scope(std::in_place, host.platform(midi));
        // The engine's standard output is discarded for the run; the previous writer is restored
        // right after it.
        const auto previousOutput = update::SetStandardOutputWriter(Discard, nullptr);
        // Traffic is passed as null here because this run's traffic comes from the wire log.
        if (!TimedEngineUpdate(clock, deviceThread, nullptr, result)) {
            std::fprintf(stderr, "raw MIDI: the device under %s was not found\n", root.c_str());
        }
        update::SetStandardOutputWriter(previousOutput.writer, previousOutput.context);
        scope.reset();
    }
    host.stopMainThread();
    const signalfd_siginfo stop{};
    // One zeroed signalfd_siginfo record tells the server to stop; a short write aborts rather
    // than leaving join to wait forever.
    if (write(stopPipe[1], &stop, sizeof stop) != static_cast<ssize_t>(sizeof stop)) std::abort();
    // The thread is joined before either pipe end is closed, because the server reads from
    // stopPipe[0].
    deviceThread.join();
    close(stopPipe[0]);
    close(stopPipe[1]);

    // Nothing is sent before connect(): the log holds the update's traffic alone.
    ReadTraffic(wireFile, traffic);
    std::fclose(wireFile);
    // Fixed delays use the bundle's image together with the updater's checksum sleep and reset
    // wait steps.
    const uint64_t fixedUs = StandardFixedDelaysUs(folder + "/image.bin", update::Updater::kChecksumStepSleepMs,
                                                   update::Updater::kResetWaitSteps);
    result.floorSeconds = static_cast<double>(traffic.exchangesFloorUs(link, &result.unpaired) + fixedUs) / 1e6;
    RemoveFolder(folder);
    return result;
}

}  // namespace orva::bench
