// The programmer's ports over MIDI services, as it runs on Linux, here on the
// virtual services and simulated time: endpoints named as the raw MIDI backend
// names them, the choice of one device by --device, and whole updates.
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "platform/clock/SimClock.h"
#include "platform/dispatch/TimelineQueue.h"
#include "platform/midi/MidiStack.h"
#include "platform/midi/virtual/VirtualMidiServices.h"
#include "platform/winmm/ServicesWinMM.h"
#include "tests/support/ProgrammerWorld.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orva::programmer::test {
namespace {

namespace pm = platform::midi;
namespace mm = platform::winmm;

// One emulated Q5 behind the virtual services, with the USB identity the raw
// MIDI backend gives a device and its ports named as the kernel names them.
struct Q5 {
    // Gives every endpoint of the device the name the kernel would use, plus the serial and port
    // path that --device matches.
    Q5(pm::VirtualMidiServices& services, platform::SimClock& clock, const std::string& serial,
       const std::string& portPath)
        : device(emu::Protocol::Standard, emu::Identity{}, clock), midi(services, clock, device) {
        Name(services, midi.ref(), "ORVA:Q5 MIDI 1");
        services.setStringProperty(midi.ref(), pm::kPropertyUSBSerialNumber, serial, false);
        services.setStringProperty(midi.ref(), pm::kPropertyUSBPortPath, portPath, false);
    }
    // Names every source and destination of entity 0 only.
    static void Name(pm::VirtualMidiServices& services, pm::Ref device, const std::string& name) {
        const pm::Ref entity = services.entity(device, 0);
        for (size_t i = 0; i < services.numberOfSources(entity); ++i) {
            services.setStringProperty(services.source(entity, i), pm::kPropertyName, name, false);
        }
        for (size_t i = 0; i < services.numberOfDestinations(entity); ++i) {
            services.setStringProperty(services.destination(entity, i), pm::kPropertyName, name, false);
        }
    }
    // The device is declared before midi, so it is built first; midi is constructed from it in the
    // initialiser list.
    emu::EmulatedDevice device;
    emu::EmulatedMidiDevice midi;
};

// The programmer's world (image folder, boxes) with its ports over the
// virtual MIDI services instead of virtual WinMM ports.
class OverServices : public ProgrammerTest {
protected:
    // ports is reset before filter, because ports was built on filter->services().
    ~OverServices() override {
        ports.reset();
        filter.reset();
    }
    // The programmer's ports over the services, through --device when given.
    void usePorts(const std::string& selector = "") {
        pm::MidiStack::Options options;
        options.backend = &services;
        options.deviceSelector = selector;
        // filter wraps the virtual services, applying the selector; ServicesWinMM then sees only
        // what it passes on.
        filter = pm::MidiStack::create(queue, std::move(options), nullptr);
        ports = std::make_unique<mm::ServicesWinMM>(filter->services(), clock);
        Services().midi = ports.get();
    }
    // Capability names in index order, with every capabilities call expected to succeed.
    std::vector<std::string> names(bool input) {
        std::vector<std::string> out;
        const uint32_t n = input ? ports->inNumDevs() : ports->outNumDevs();
        for (uint32_t i = 0; i < n; ++i) {
            mm::PortCaps caps;
            EXPECT_EQ(input ? ports->inDevCaps(i, &caps) : ports->outDevCaps(i, &caps), mm::kOk);
            out.emplace_back(caps.name);
        }
        return out;
    }

    // The members are built in declaration order: queue first, then services, which takes the
    // queue.
    platform::TimelineQueue queue{clock, clock};
    pm::VirtualMidiServices services{clock, clock, queue};
    std::unique_ptr<pm::MidiStack> filter;  // the services as the program sees them
    std::unique_ptr<mm::ServicesWinMM> ports;
};

TEST_F(OverServices, PortsAreEveryOnlineEndpointInTheServicesOrderNamedAsTheSystemNamesThem) {
    pm::VirtualMidiServices::DeviceInfo keyboard;
    keyboard.name = "USB Keyboard";
    // Two entities, each with one source and one destination named below.
    keyboard.entities = 2;
    const pm::Ref kb = services.addDevice(keyboard);
    services.setStringProperty(services.source(services.entity(kb, 0), 0), pm::kPropertyName, "Keys MIDI 1", false);
    services.setStringProperty(services.source(services.entity(kb, 1), 0), pm::kPropertyName,
                               "A port name far longer than thirty-one characters", false);
    services.setStringProperty(services.destination(services.entity(kb, 0), 0), pm::kPropertyName, "Keys out", false);
    services.setStringProperty(services.destination(services.entity(kb, 1), 0), pm::kPropertyName, "Keys out 2", false);
    Q5 q5(services, clock, "A1", "1-2.4");
    Q5 away(services, clock, "A2", "1-3");
    Q5::Name(services, away.midi.ref(), "gone MIDI 1");
    // A device set offline adds no ports, though it stays in the services.
    services.setOffline(away.midi.ref(), true);
    usePorts();

    const std::vector<std::string> inputs = names(true);
    // Names are cut to 31 characters: "A port name far longer than thi" is exactly 31.
    EXPECT_EQ(inputs, (std::vector<std::string>{"Keys MIDI 1", "A port name far longer than thi", "ORVA:Q5 MIDI 1"}));
    EXPECT_EQ(names(false), (std::vector<std::string>{"Keys out", "Keys out 2", "ORVA:Q5 MIDI 1"}));
    mm::PortCaps caps;
    // Index 3 lies past the three input ports, so it is a bad device ID for both caps and open.
    EXPECT_EQ(ports->inDevCaps(3, &caps), mm::kErrBadDeviceId);
    mm::PortHandle handle = 0;
    EXPECT_EQ(ports->outOpen(&handle, 3), mm::kErrBadDeviceId);

    // The device that comes back gets its ports back, after the others.
    services.setOffline(away.midi.ref(), false);
    // The returning device's port is listed last, after those already present.
    EXPECT_EQ(names(true).back(), "gone MIDI 1");
}

TEST_F(OverServices, AWholeUpdateFindsThePortByItsNameAndWritesTheImage) {
    Q5 q5(services, clock, "A1", "1-2.4");
    usePorts();
    const std::vector<uint8_t> image = patternImage(122880);
    writeImage(image);
    ui.addAnswers({Answer::Ok, Answer::Yes, Answer::Yes, Answer::Ok});

    // Exit code 1 marks a completed update. The chosen port name is the endpoint's full name.
    EXPECT_EQ(runProgram(), 1);
    EXPECT_STREQ(g_State.szPortName, "ORVA:Q5 MIDI 1");
    ASSERT_FALSE(ui.boxes().empty());
    EXPECT_EQ(ui.boxes().back().text, kCompletedText);
    EXPECT_EQ(q5.device.flash(), expectedFlash(image));
}

TEST_F(OverServices, DeviceSelectionUpdatesOnlyTheChosenOneOfTwoIdenticalDevices) {
    const struct {
        const char* selector;
        int chosen;  // 0 or 1
    } cases[] = {{"A2", 1}, {"1-2.4", 0}, {"uniqueID", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        ResetProgrammerState();
        // Drops the previous case's ports before this case's devices are added.
        ports.reset();
        filter.reset();
        ScriptedUserInterface boxes({Answer::Ok, Answer::Yes, Answer::Yes, Answer::Ok});
        boxes.setModuleFileName(dir + "/Q5 Programmer.exe");
        Services().ui = &boxes;
        Q5 first(services, clock, "A1", "1-2.4");
        Q5 second(services, clock, "A2", "1-3");
        std::string selector = c.selector;
        if (selector == "uniqueID") {
            // The unique ID is known only after the device is added, so it is read from the
            // services.
            int32_t id = 0;
            ASSERT_EQ(services.getIntegerProperty(second.midi.ref(), pm::kPropertyUniqueID, &id), pm::kOk);
            selector = std::to_string(id);
        }
        usePorts(selector);
        const std::vector<uint8_t> image = patternImage(122880, 7);
        writeImage(image);

        EXPECT_EQ(runProgram(), 1);
        ASSERT_FALSE(boxes.boxes().empty());
        EXPECT_EQ(boxes.boxes().back().text, kCompletedText);
        Q5& chosen = c.chosen == 0 ? first : second;
        Q5& other = c.chosen == 0 ? second : first;
        EXPECT_EQ(chosen.device.flash(), expectedFlash(image));
        // The device not chosen keeps its flash at all 0xFF.
        EXPECT_EQ(other.device.flash(), std::vector<uint8_t>(other.device.flash().size(), 0xFF))
            << "the other device untouched";
        // The ports are released before first and second are destroyed at the end of the
        // iteration.
        ports.reset();
        filter.reset();
    }
}

TEST_F(OverServices, ASelectionThatNamesNothingEndsAsNoDeviceAndSaysWhatIsThere) {
    Q5 first(services, clock, "A1", "1-2.4");
    Q5 second(services, clock, "A2", "1-3");
    usePorts("Z9");
    ui.addAnswers({Answer::Cancel});

    EXPECT_EQ(runProgram(), 0);
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].text, kNoDeviceText);
    // The filter's line names the unmatched --device value and each device's serial and port path.
    const std::string line = filter->unmatchedSelection();
    EXPECT_NE(line.find("--device Z9"), std::string::npos) << line;
    EXPECT_NE(line.find("serial A1, port 1-2.4"), std::string::npos) << line;
    EXPECT_NE(line.find("serial A2, port 1-3"), std::string::npos) << line;
}

TEST_F(OverServices, ALongMessageToADeviceThatWentAwayIsStillReportedDone) {
    Q5 q5(services, clock, "A1", "1-2.4");
    usePorts();
    mm::PortHandle out = 0;
    ASSERT_EQ(ports->outOpen(&out, 0), mm::kOk);
    // The device goes offline after the port is opened and before the message is sent.
    services.setOffline(q5.midi.ref(), true);
    uint8_t bytes[] = {0xF0, 0x00, 0x01, 0xF7};
    mm::MidiHeader header;
    header.data = bytes;
    header.bufferLength = sizeof bytes;
    ASSERT_EQ(ports->outPrepareHeader(out, &header), mm::kOk);
    ports->outLongMsg(out, &header);
    // Runs one second of simulated time.
    clock.runUntilIdle(clock.nowUs() + 1'000'000);
    // The header is marked done even though the device is gone.
    EXPECT_NE(ports->headerFlags(&header) & mm::kHeaderDone, 0u) << "nobody waits for it for ever";
    EXPECT_EQ(ports->outUnprepareHeader(out, &header), mm::kOk);
    EXPECT_EQ(ports->outClose(out), mm::kOk);
}

TEST_F(OverServices, ReplyBytesFillTheQueuedBufferAndShortMessagesComeAsData) {
    Q5 q5(services, clock, "A1", "1-2.4");
    usePorts();
    struct Seen {
        std::vector<uint32_t> messages;
        std::vector<std::uintptr_t> params;
    } seen;
    mm::PortHandle in = 0;
    ASSERT_EQ(ports->inOpen(
                  &in, 0,
                  [](mm::PortHandle, uint32_t message, std::uintptr_t instance, std::uintptr_t p1, std::uintptr_t) {
                      auto* s = reinterpret_cast<Seen*>(instance);
                      s->messages.push_back(message);
                      s->params.push_back(p1);
                  },
                  reinterpret_cast<std::uintptr_t>(&seen)),
              mm::kOk);
    // An 8-byte buffer: the 5-byte reply fits, leaving room to spare.
    uint8_t buffer[8] = {};
    mm::MidiHeader header;
    header.data = buffer;
    header.bufferLength = sizeof buffer;
    ASSERT_EQ(ports->inPrepareHeader(in, &header), mm::kOk);
    ASSERT_EQ(ports->inAddBuffer(in, &header), mm::kOk);
    ASSERT_EQ(ports->inStart(in), mm::kOk);

    // A reply in two pieces with a clock byte inside, then a note.
    const uint8_t part1[] = {0xF0, 0x00, 0xF8, 0x01};
    const uint8_t part2[] = {0x02, 0xF7, 0x90, 0x40, 0x7F};
    services.toHost(q5.midi.ref(), part1, sizeof part1, clock.nowUs() + 10);
    services.toHost(q5.midi.ref(), part2, sizeof part2, clock.nowUs() + 20);
    clock.runUntilIdle(clock.nowUs() + 1000);

    // The clock byte comes first as data, before the reply completes at 0xF7 as long data; the
    // note follows.
    ASSERT_EQ(seen.messages,
              (std::vector<uint32_t>{mm::kMsgInOpen, mm::kMsgInData, mm::kMsgInLongData, mm::kMsgInData}));
    EXPECT_EQ(seen.params[1], 0xF8u);
    EXPECT_EQ(seen.params[2], reinterpret_cast<std::uintptr_t>(&header));
    EXPECT_EQ(seen.params[3], 0x7F4090u);
    // Five bytes are recorded: the reply with the clock byte taken out.
    EXPECT_EQ(header.bytesRecorded, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0xF0, 0x00, 0x01, 0x02, 0xF7}));

    // inReset hands back what is queued; then the port closes.
    ASSERT_EQ(ports->inAddBuffer(in, &header), mm::kOk);
    // Closing is refused while a buffer is still queued. inReset hands it back with no bytes
    // recorded, and then the close succeeds.
    EXPECT_EQ(ports->inClose(in), mm::kErrStillPlaying);
    EXPECT_EQ(ports->inReset(in), mm::kOk);
    EXPECT_EQ(header.bytesRecorded, 0u);
    EXPECT_EQ(ports->inUnprepareHeader(in, &header), mm::kOk);
    EXPECT_EQ(ports->inClose(in), mm::kOk);
    EXPECT_EQ(seen.messages.back(), mm::kMsgInClose);
}

}  // namespace
}  // namespace orva::programmer::test
