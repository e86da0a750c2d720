/*
 * RunProgrammer writes a pattern image to a scratch folder and times the programmer's
 * ProgramFirmware against an emulated standard-protocol device, with the programmer's WinMM and UI
 * services swapped for the classes below. Each long message the programmer sends goes through
 * LinkedPorts, which records it in the Traffic and hands it to the UpstreamLink. The link then
 * passes it to the device at its computed arrival time. Each device reply passes through
 * WinReplyTap, which counts it and puts it on the virtual input port. After the run, the recorded
 * exchanges plus the sequence's fixed sleeps give the floor that the measured time is compared
 * with.
 */
#include "bench/ProgrammerRun.h"

#include "bench/ProcessFigures.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "emulator/PatternImages.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/win32ui/UserInterface.h"
#include "platform/winmm/VirtualWinMM.h"
#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgramFirmware.h"
#include "windows-programmer/ProgrammerState.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

namespace orva::bench {

namespace {

// Boxes answered Yes or OK at once; the dialog is not drawn.
class AnswerYes final : public platform::win32ui::UserInterface {
public:
    using Answer = platform::win32ui::Answer;
    using Buttons = platform::win32ui::Buttons;
    Answer messageBox(const char*, const char*, Buttons buttons, platform::win32ui::Icon) override {
        // A Yes/No box gets Yes and every other button set gets OK, so each confirmation the
        // programmer asks for goes ahead with no user.
        return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
    }
    bool initCommonControls(uint32_t, uint32_t) override { return true; }
    size_t moduleFileName(char* buffer, size_t size) override {
        // snprintf truncates to size, so strlen returns the length actually written, never more
        // than size - 1.
        std::snprintf(buffer, size, "/tmp/Q5 Programmer.exe");
        return std::strlen(buffer);
    }
    int loadString(unsigned, char* buffer, int size) override {
        std::snprintf(buffer, static_cast<size_t>(size), "Q5 Programmer");
        return static_cast<int>(std::strlen(buffer));
    }
    // The one dialog is handle 1; nothing is created, so every later window call on it does
    // nothing.
    platform::win32ui::Window createDialog(unsigned) override { return 1; }
    void destroyWindow(platform::win32ui::Window) override {}
    platform::win32ui::Window dialogItem(platform::win32ui::Window, int id) override {
        // Item handles are 100 + id (id 5 gives 105), so each control id maps to a distinct
        // handle.
        return static_cast<platform::win32ui::Window>(100 + id);
    }
    void setWindowText(platform::win32ui::Window, const char*) override {}
    void setProgressRange(platform::win32ui::Window, int, int, int) override {}
    void setProgressPos(platform::win32ui::Window, int, int) override {}
    void updateWindow(platform::win32ui::Window) override {}
    // Always reports that no message was handled.
    bool pumpOneMessage() override { return false; }
};

// The system's output ports as the programmer sees them, with the link in
// front of the device: a long message reaches the device, and is reported
// done, when its last byte has crossed the link.
class LinkedPorts final : public platform::winmm::WinMM {
public:
    using Result = platform::winmm::Result;
    using PortHandle = platform::winmm::PortHandle;
    using MidiHeader = platform::winmm::MidiHeader;

    LinkedPorts(platform::winmm::VirtualWinMM& inner, emu::EmulatedDevice& device, UpstreamLink& link, Traffic& traffic)
        : inner_(inner), device_(device), link_(link), splitter_(traffic) {
        // The link calls arrive with this object as context once each piece has crossed it.
        link_.setDeliver(&LinkedPorts::arrive, this);
    }

    // The message does not go to inner_: it is recorded for the floor, counted in sent_, and
    // queued on the link with the header as tag. It returns kOk at once, and completion shows up
    // later through headerFlags.
    Result outLongMsg(PortHandle, MidiHeader* header) override {
        splitter_.feed(header->data, header->bufferLength);
        sent_.fetch_add(1);
        link_.send(header->data, header->bufferLength, reinterpret_cast<uintptr_t>(header));
        return platform::winmm::kOk;
    }
    uint32_t headerFlags(const MidiHeader* header) override {
        // The done flag from inner_ is cleared, and it is set only when every message sent so far
        // has been delivered: with sent_ at 3 and delivered_ at 2, any header still reads as not
        // done.
        const uint32_t flags = inner_.headerFlags(header) & ~platform::winmm::kHeaderDone;
        return delivered_.load() == sent_.load() ? flags | platform::winmm::kHeaderDone : flags;
    }

    // Everything else, including opening ports and the input side, passes straight to the virtual
    // WinMM.
    uint32_t outNumDevs() override { return inner_.outNumDevs(); }
    Result outDevCaps(uint32_t d, platform::winmm::PortCaps* c) override { return inner_.outDevCaps(d, c); }
    Result outOpen(PortHandle* p, uint32_t d) override { return inner_.outOpen(p, d); }
    Result outPrepareHeader(PortHandle p, MidiHeader* h) override { return inner_.outPrepareHeader(p, h); }
    Result outUnprepareHeader(PortHandle p, MidiHeader* h) override { return inner_.outUnprepareHeader(p, h); }
    Result outReset(PortHandle p) override { return inner_.outReset(p); }
    Result outClose(PortHandle p) override { return inner_.outClose(p); }
    uint32_t inNumDevs() override { return inner_.inNumDevs(); }
    Result inDevCaps(uint32_t d, platform::winmm::PortCaps* c) override { return inner_.inDevCaps(d, c); }
    Result inOpen(PortHandle* p, uint32_t d, platform::winmm::InputCallback cb, std::uintptr_t i) override {
        return inner_.inOpen(p, d, cb, i);
    }
    Result inPrepareHeader(PortHandle p, MidiHeader* h) override { return inner_.inPrepareHeader(p, h); }
    Result inUnprepareHeader(PortHandle p, MidiHeader* h) override { return inner_.inUnprepareHeader(p, h); }
    Result inAddBuffer(PortHandle p, MidiHeader* h) override { return inner_.inAddBuffer(p, h); }
    Result inStart(PortHandle p) override { return inner_.inStart(p); }
    Result inStop(PortHandle p) override { return inner_.inStop(p); }
    Result inReset(PortHandle p) override { return inner_.inReset(p); }
    Result inClose(PortHandle p) override { return inner_.inClose(p); }
    uint32_t tickCount() override { return inner_.tickCount(); }
    void sleep(uint32_t ms) override { inner_.sleep(ms); }

private:
    // The message has crossed the link: the device has it from atUs on.
    static void arrive(void* context, const uint8_t* bytes, size_t length, uintptr_t, uint64_t atUs) {
        auto* self = static_cast<LinkedPorts*>(context);
        // The device is given the bytes before delivered_ is counted, so by the time headerFlags
        // reports done the device already holds the message.
        self->device_.fromHostAt(bytes, length, atUs);
        self->delivered_.fetch_add(1);
    }
    platform::winmm::VirtualWinMM& inner_;
    emu::EmulatedDevice& device_;
    UpstreamLink& link_;
    MessageSplitter splitter_;
    // Atomic because sent_ grows on the programmer's thread while delivered_ grows in arrive,
    // which the link calls from its timeline.
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> delivered_{0};
};

// Replies on their way to the programmer's input port, counted.
struct WinReplyTap {
    platform::winmm::VirtualWinMM* ports;
    uint32_t inputPort;
    Traffic* traffic;
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
        auto* self = static_cast<WinReplyTap*>(context);
        // Each reply's length is recorded before it is forwarded, keeping its device-side
        // timestamp atUs.
        self->traffic->reply(length);
        self->ports->sendToInput(self->inputPort, bytes, length, atUs);
    }
};

}  // namespace

Result RunProgrammer(const LinkModel& link, size_t imageBytes) {
    namespace pg = programmer;
    Result result{"Q5 Programmer, ProgramFirmware", &link, imageBytes};
    const std::string folder = MakeFolder();
    // Seed 12 for the pattern; the file written next is the image the programmer is pointed at.
    const std::vector<uint8_t> image = emu::PatternImage(imageBytes, 12);
    const std::string imagePath = folder + "/OrvaQ5.bvu";
    WriteFile(imagePath, std::string(image.begin(), image.end()));

    platform::SystemClock clock;
    platform::ThreadTimeline timeline(clock);
    // A separate timeline runs the link deliveries and the device, so CpuWindow can take its CPU
    // time out of the host's share.
    platform::ThreadTimeline deviceThread(clock);
    Traffic traffic;
    {
        emu::EmulatedDevice device(emu::Protocol::Standard, emu::Identity{}, clock);
        device.setTiming(DeviceTiming(link));
        // setTiming takes the link's latency and speed plus the shared erase and flash times.
        device.setRecording(false);
        platform::winmm::VirtualWinMM inner(clock, timeline);
        emu::EmulatedWinMMDevice attached(inner, device);
        WinReplyTap tap{&inner, attached.inputPort(), &traffic};
        // Every reply from the device passes through the tap on its way to the programmer's input
        // port.
        device.setHostSink(&WinReplyTap::toHost, &tap);
        UpstreamLink upstream(clock, deviceThread, link);
        LinkedPorts ports(inner, device, upstream, traffic);
        AnswerYes ui;
        // Kept in an optional so the services can be withdrawn at a chosen point, before the
        // threads stop.
        std::optional<pg::ServicesScope> scope(std::in_place, pg::ProgrammerServices{&ports, &ui});
        pg::CopyText(pg::g_State.szTitle, sizeof pg::g_State.szTitle, "Orva:Q5 Firmware Update");
        pg::CopyText(pg::g_State.szPortName, sizeof pg::g_State.szPortName, "ORVA:Q5");
        // Title, port name and image path go into the programmer's global state, which
        // OpenMidiOutput, OpenMidiInput and ProgramFirmware use.
        pg::CopyText(pg::g_State.szImagePath, sizeof pg::g_State.szImagePath, imagePath.c_str());
        // If either port fails to open, nothing is timed; the floor is still computed below from
        // whatever Traffic holds.
        if (pg::OpenMidiOutput() && pg::OpenMidiInput()) {
            // Drops anything recorded while the ports were opening, so the floor covers
            // ProgramFirmware's exchanges alone.
            traffic.clear();
            const uint64_t start = clock.nowUs();
            // The CPU window starts right after the start time is taken, so the time and CPU
            // figures cover the same interval.
            CpuWindow cpu(deviceThread);
            const pg::ProgramResult r = pg::ProgramFirmware();
            const uint64_t end = clock.nowUs();
            result.seconds = static_cast<double>(end - start) / 1e6;
            cpu.end(result.seconds, &result.cpuShare, &result.hostCpuShare);
            // Success needs both the programmer's own result and the device having accepted the
            // image checksum.
            result.ok = r == pg::PROGRAM_SUCCEEDED && device.checksumAccepted();
            pg::CloseMidiInput();
            pg::CloseMidiOutput();
        }
        // Services are withdrawn first, then both threads stop, then the device's reply sink is
        // cleared, all before the objects in this block are destroyed.
        scope.reset();
        deviceThread.stop();
        timeline.stop();
        device.setHostSink(nullptr, nullptr);

        // The fixed delays are the image's checksum steps times the programmer's fill sleep, plus
        // its closing wait steps at 1 ms each.
        const uint64_t fixedUs = StandardFixedDelaysUs(imagePath, pg::kFillPassSleepMs, pg::kClosingWaitSteps);
        // Floor in µs = paired exchanges + fixed delays, converted to seconds; result.unpaired
        // gets the difference between answered messages and replies.
        result.floorSeconds = static_cast<double>(traffic.exchangesFloorUs(link, &result.unpaired) + fixedUs) / 1e6;
    }
    RemoveFolder(folder);
    return result;
}

}  // namespace orva::bench
