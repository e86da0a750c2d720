// The programmer's WinMM port: frames, the long-message send, opening ports by
// name with their error boxes, the three waits and the one receive buffer, and
// closing.
#include "tests/support/ProgrammerWorld.h"

namespace orva::programmer::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Call = VirtualWinMM::Call;

// Keeps only host-sent bytes, one entry per tap call, in the vector given as context; the tests
// count these entries to check how many frames went out.
void Capture(void* context, bool fromHost, const uint8_t* bytes, size_t length) {
    if (fromHost) static_cast<std::vector<Bytes>*>(context)->emplace_back(bytes, bytes + length);
}

// Ports that lead to no device: the test plays the device's part.
class MidiPort : public ProgrammerTest {
protected:
    // Both directions get a port of the same name, and the wire tap is set before the ports open
    // so that every send is recorded.
    void SetUp() override {
        in = midi.addInputPort("ORVA:Q5");
        midi.addOutputPort("ORVA:Q5");
        // g_State.szPortName is the name the open calls search for.
        CopyText(g_State.szPortName, sizeof g_State.szPortName, "ORVA:Q5");
        midi.setWireLog(&Capture, &sent);
        ASSERT_TRUE(OpenMidiOutput());
        ASSERT_TRUE(OpenMidiInput());
    }

    // A reply reaching the input port after `afterMs`.
    void reply(const Bytes& bytes, uint64_t afterMs = 1) {
        // Delivery is scheduled on the fake clock in microseconds, hence the factor of 1000.
        midi.sendToInput(in, bytes.data(), bytes.size(), clock.nowUs() + afterMs * 1000);
    }

    // Builds a read reply: header F0 00 03, each byte as two nibbles with the high one first (0xAB
    // gives 0x0A 0x0B), then four zero bytes and F7; 256 bytes give 520.
    static Bytes readReply(const Bytes& block) {
        Bytes r{0xF0, 0x00, 0x03};
        for (uint8_t b : block) {
            r.push_back(b >> 4);
            r.push_back(b & 0x0F);
        }
        r.insert(r.end(), {0, 0, 0, 0, 0xF7});
        return r;
    }

    // Index that addInputPort returned, used to address this port.
    uint32_t in = 0;
    std::vector<Bytes> sent;
};

TEST_F(MidiPort, SendCommandBuildsTheStandardFrames) {
    const struct {
        uint8_t code;
        uint32_t parameter;
        Bytes data;
        Bytes frame;
    } cases[] = {
        {6, 0, {}, {0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x0A, 0x08, 0x08, 0xF7}},
        {8, 0, {}, {0xF0, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x09, 0x0F, 0x0F, 0xF7}},
        {3, 0x100, {}, {0xF0, 0x00, 0x03, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x0A, 0x07, 0x04, 0xF7}},
        {1, 0x100, {0x12, 0xAB}, {0xF0, 0x00, 0x01, 0,    0,    0,    0,    0,    1,    0,
                                  0,    0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0B, 0x07, 0x06, 0xF7}},
    };
    for (const auto& c : cases) {
        sent.clear();
        // Each frame is F0 00 code, eight parameter nibbles (0x100 gives 0 0 0 0 0 1 0 0), the
        // data as nibble pairs, then four nibbles that change with code, parameter and data, and
        // F7.
        SendCommand(c.code, c.parameter, c.data.data(), c.data.size());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.frame) << "command " << int{c.code};
    }
}

TEST_F(MidiPort, AWholeBlockGoesOutAsOneLongMessage) {
    Bytes block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    midi.recordCalls(true);
    SendCommand(1, 0x1DF00, block.data(), block.size());
    ASSERT_EQ(sent.size(), 1u);
    // 528 = 3 header bytes + 8 parameter nibbles + 512 data nibbles + 4 trailing nibbles + F7.
    EXPECT_EQ(sent[0].size(), 528u);
    EXPECT_EQ(sent[0][0], 0xF0);
    EXPECT_EQ(sent[0][527], 0xF7);
    EXPECT_EQ(midi.calls(), (std::vector<Call>{Call::OutPrepare, Call::OutLongMsg, Call::OutUnprepare}));
    EXPECT_EQ(clock.nowUs(), 0u) << "a message done at once costs no polling";
}

TEST_F(MidiPort, ALongMessageNeverDoneIsPolledTwoHundredTimesThenLetGo) {
    // The completion never comes, so the send polls until it gives up; 200'000 µs is the two
    // hundred polls of the test name at 1 ms each, followed by an unprepare.
    midi.setLongMessagesNeverDone(true);
    midi.recordCalls(true);
    SendCommand(6, 0, nullptr, 0);
    EXPECT_EQ(clock.nowUs(), 200'000u);
    EXPECT_EQ(midi.calls().back(), Call::OutUnprepare);
    midi.setLongMessagesNeverDone(false);
    // Two tap entries show that this frame also went out after the earlier one was let go.
    SendCommand(8, 0, nullptr, 0);
    EXPECT_EQ(sent.size(), 2u) << "the next frame still goes out";
}

TEST_F(MidiPort, WaitMIDIReplyAcceptsAnyReplyBeginningF000) {
    const struct {
        const char* what;
        Bytes reply;
        bool acknowledged;
    } cases[] = {
        {"acknowledgement", {0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x0A, 0x08, 0x08, 0xF7}, true},
        {"any content after F0 00", {0xF0, 0x00, 0x7F, 0xF7}, true},
        {"shortest", {0xF0, 0x00, 0xF7}, true},
        {"other manufacturer", {0xF0, 0x01, 0x06, 0xF7}, false},
        {"message cut after its F0", {0xF0, 0x90, 0x3C, 0x40}, false},
    };
    for (const auto& c : cases) {
        reply(c.reply);
        // Only replies that begin F0 00 count; in the last case the status byte 90 ends the sysex
        // right after its F0.
        EXPECT_EQ(WaitMIDIReply(2000), c.acknowledged) << c.what;
        // After each wait the buffer is queued again and the flag cleared, so the next case's
        // reply can land.
        EXPECT_TRUE(midi.inputBufferQueued(in)) << c.what << ": buffer queued again";
        EXPECT_EQ(ReplyArrivedFlag().load(), 0) << c.what;
    }
}

TEST_F(MidiPort, AWaitWithoutReplyEndsAfterItsTimeOutEvenAcrossTheTickWrap) {
    // The second offset puts the tick counter 700 ms before it wraps to zero, so the 2000 ms wait
    // crosses the wrap; the wait must still end just past its time-out, at most 2 ms over.
    for (uint32_t offset : {0u, 0xFFFFFFFFu - 700u}) {
        midi.setTickOffset(offset);
        const uint64_t start = clock.nowUs();
        EXPECT_FALSE(WaitMIDIReply(2000));
        const uint64_t waited = clock.nowUs() - start;
        EXPECT_GT(waited, 2000'000u) << offset;
        EXPECT_LE(waited, 2002'000u) << offset;
    }
}

TEST_F(MidiPort, AfterATimeOutTheNextExchangeStillGetsItsReply) {
    // A wait that times out leaves the buffer queued, which is what lets the reply below arrive.
    EXPECT_FALSE(WaitMIDIReply(2000));
    EXPECT_TRUE(midi.inputBufferQueued(in));
    reply({0xF0, 0x00, 0x05, 0xF7}, 10);
    EXPECT_TRUE(WaitMIDIReply(2000));
}

TEST_F(MidiPort, WaitMIDIReplyAndCompareChecksEveryNibblePair) {
    Bytes block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(255 - i);

    reply(readReply(block));
    EXPECT_TRUE(WaitMIDIReplyAndCompare(2000, block.data(), block.size()));

    for (size_t bad : {size_t{0}, size_t{128}, size_t{255}}) {
        Bytes wrong = block;
        // XOR with 0x10 changes only the high nibble, so each case differs in one nibble, at the
        // first, middle or last byte.
        wrong[bad] ^= 0x10;
        reply(readReply(wrong));
        EXPECT_FALSE(WaitMIDIReplyAndCompare(2000, block.data(), block.size())) << "byte " << bad;
    }

    EXPECT_FALSE(WaitMIDIReplyAndCompare(2000, block.data(), block.size())) << "no reply";
    reply({0xF0, 0x00, 0xF7});
    // With a length of zero nothing is compared, so any F0 00 reply passes.
    EXPECT_TRUE(WaitMIDIReplyAndCompare(2000, block.data(), 0)) << "nothing to compare";
}

TEST_F(MidiPort, AReplyShorterThanTheBytesReadFailsInsteadOfComparingStaleBytes) {
    Bytes block(256, 0x5A);
    reply(readReply(block));
    ASSERT_TRUE(WaitMIDIReplyAndCompare(2000, block.data(), block.size()));
    // The buffer still holds the good reply behind this short one.
    reply({0xF0, 0x00, 0x03, 0x05, 0x0A, 0xF7});
    EXPECT_FALSE(WaitMIDIReplyAndCompare(2000, block.data(), block.size()));

    uint8_t major = 0, minor = 0, build = 0;
    uint16_t product = 0;
    // Ten nibbles between header and F7 are enough for a version reply; the reply at the next step
    // carries only two and is refused.
    reply({0xF0, 0x00, 0x08, 0x0, 0x0, 0x0, 0x1, 0x3, 0x1, 0x3, 0x0, 0x3, 0x3, 0xF7});
    ASSERT_TRUE(WaitMIDIReplyVersion(2000, &major, &minor, &build, &product));
    reply({0xF0, 0x00, 0x08, 0x0, 0x0, 0xF7});
    EXPECT_FALSE(WaitMIDIReplyVersion(2000, &major, &minor, &build, &product));
}

TEST_F(MidiPort, WaitMIDIReplyVersionDecodesProductAndVersion) {
    uint8_t major = 0, minor = 0, build = 0;
    uint16_t product = 0;
    // Traced: product from nibbles 0 0 0 2 is 0x0002, major from 0 1 is 1, minor from 0 C is 12,
    // build from F F is 255.
    reply({0xF0, 0x00, 0x08, 0x0, 0x0, 0x0, 0x2, 0x0, 0x1, 0x0, 0xC, 0xF, 0xF, 0x0, 0x0, 0x0, 0x0, 0xF7});
    ASSERT_TRUE(WaitMIDIReplyVersion(2000, &major, &minor, &build, &product));
    EXPECT_EQ(product, 0x0002);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 12);
    EXPECT_EQ(build, 255);
    EXPECT_FALSE(WaitMIDIReplyVersion(2000, &major, &minor, &build, &product)) << "no reply";
}

TEST_F(MidiPort, OnlyACompletedBufferSetsTheFlag) {
    reply({0xF8, 0x90, 0x3C, 0x40, 0xFE});
    clock.sleepUs(5000);
    // F8, 90 3C 40 and FE arrive as three short messages, and none of them sets the flag.
    EXPECT_EQ(midi.shortMessagesDelivered(), 3u);
    EXPECT_EQ(ReplyArrivedFlag().load(), 0);
    // The system's error reports about the input are no reply.
    MidiInProc(0, platform::winmm::kMsgInError, 0, 0, 0);
    MidiInProc(0, platform::winmm::kMsgInLongError, 0, 0, 0);
    EXPECT_EQ(ReplyArrivedFlag().load(), 0);
    // The F8 goes the short-message way, so the completed buffer records only the four sysex
    // bytes.
    reply({0xF8, 0xF0, 0x00, 0x06, 0xF7});
    clock.sleepUs(5000);
    EXPECT_EQ(ReplyArrivedFlag().load(), 1);
    EXPECT_EQ(ReceiveHeader().bytesRecorded, 4u);
}

TEST_F(MidiPort, ClosesInputThenOutputInTheirOrder) {
    midi.recordCalls(true);
    CloseMidiInput();
    CloseMidiOutput();
    // Input is unprepared, stopped, reset and closed; then the output is reset and closed.
    EXPECT_EQ(midi.calls(), (std::vector<Call>{Call::InUnprepare, Call::InStop, Call::InReset, Call::InClose,
                                               Call::OutReset, Call::OutClose}));
    EXPECT_FALSE(midi.inputOpen(in));
    EXPECT_FALSE(midi.outputOpen(0));
}

// Opening by name, on ports set up per case.
class PortOpening : public ProgrammerTest {
protected:
    void SetUp() override { CopyText(g_State.szPortName, sizeof g_State.szPortName, "ORVA:Q5 MIDI 1"); }
};

TEST_F(PortOpening, OpensTheHighestNumberedPortOfTheNameIgnoringCase) {
    midi.addOutputPort("ORVA:Q5 MIDI 1");
    midi.addOutputPort("Other");
    midi.addOutputPort("orva:q5 midi 1");
    midi.addOutputPort("ORVA:Q5 MIDI 10");
    midi.addOutputPort("ORVA:Q5 MIDI 1");
    // Output index 4 has unreadable caps and is skipped; of the matching indices 0, 2 and 4 (case
    // ignored, "MIDI 10" differs), 2 is the highest that remains; on input index 1 fails, so index
    // 0 opens.
    midi.failCaps(false, 4, true);  // unreadable: skipped
    midi.addInputPort("Orva:Q5 Midi 1");
    midi.addInputPort("ORVA:Q5 MIDI 1");
    midi.failCaps(true, 1, true);
    ASSERT_TRUE(OpenMidiOutput());
    ASSERT_TRUE(OpenMidiInput());
    EXPECT_TRUE(midi.outputOpen(2));
    EXPECT_FALSE(midi.outputOpen(0));
    EXPECT_TRUE(midi.inputOpen(0));
    EXPECT_TRUE(midi.inputBufferQueued(0)) << "input started with its buffer queued";
    EXPECT_TRUE(ui.boxes().empty());
}

// The system gives a port's name in a 32-byte field: a longer name arrives cut
// to 31 characters, and only that is compared.
TEST_F(PortOpening, NamesLongerThanTheirFieldAreComparedAsTheSystemCutsThem) {
    const std::string longName = "ORVA:Q5 MIDI 1 with a name far longer than its field";
    midi.addOutputPort(longName);
    midi.addInputPort(longName);
    // The system cuts the long name to 31 characters, which is not the wanted name.
    EXPECT_FALSE(OpenMidiOutput()) << "the cut name is not ORVA:Q5 MIDI 1";

    CopyText(g_State.szPortName, sizeof g_State.szPortName, longName.substr(0, 31).c_str());
    ASSERT_TRUE(OpenMidiOutput());
    ASSERT_TRUE(OpenMidiInput());
    EXPECT_TRUE(midi.outputOpen(0));
    EXPECT_TRUE(midi.inputOpen(0));

    CloseMidiInput();
    CloseMidiOutput();
    CopyText(g_State.szPortName, sizeof g_State.szPortName, longName.c_str());
    // A wanted name longer than 31 characters can never equal a name the system has cut.
    EXPECT_FALSE(OpenMidiOutput()) << "a wanted name longer than the field never matches";
}

TEST_F(PortOpening, ShowsEachErrorUnderThePortName) {
    const struct {
        bool input;
        bool portPresent;
        uint32_t result;
        const char* text;
    } cases[] = {
        {false, false, 0, "Error initialising midi device."},
        {false, true, 2, "MMSYSERR_BADDEVICEID"},
        {false, true, 4, "MMSYSERR_ALLOCATED"},
        {false, true, 7, "MMSYSERR_NOMEM"},
        {false, true, 11, "MMSYSERR_INVALPARAM"},
        {false, true, 68, "MIDIERR_NODEVICE"},
        {false, true, 1, "Error opening midi device."},
        {false, true, 6, "Error opening midi device."},
        {true, false, 0, "Error initialising midi device."},
        {true, true, 4, "Error opening midi device."},
        {true, true, 2, "Error opening midi device."},
    };
    for (const auto& c : cases) {
        // Each case installs fresh ports and boxes through Services(); the fixture's own are put
        // back after the loop.
        VirtualWinMM ports(clock, clock);
        ScriptedUserInterface boxes;
        Services() = {&ports, &boxes};
        // The "Other" ports keep the device lists from being empty, so a missing named port still
        // gives the initialising error.
        ports.addOutputPort("Other");
        ports.addInputPort("Other");
        if (c.portPresent) {
            const uint32_t n = c.input ? ports.addInputPort("ORVA:Q5 MIDI 1") : ports.addOutputPort("ORVA:Q5 MIDI 1");
            // Output open failures 2, 4, 7, 11 and 68 are shown by name and others as the generic
            // text; every input open failure shows the generic text.
            ports.setOpenResult(c.input, n, c.result);
        }
        EXPECT_FALSE(c.input ? OpenMidiInput() : OpenMidiOutput()) << c.text;
        ASSERT_EQ(boxes.boxes().size(), 1u) << c.text;
        EXPECT_EQ(boxes.boxes()[0].text, c.text);
        EXPECT_EQ(boxes.boxes()[0].caption, "ORVA:Q5 MIDI 1");
        EXPECT_EQ(boxes.boxes()[0].buttons, Buttons::Ok);
        EXPECT_EQ(boxes.boxes()[0].icon, Icon::Warning);
    }
    Services() = {&midi, &ui};
}

TEST_F(PortOpening, NoDevicesAtAllIsAnInitialisingError) {
    // With no ports at all, each open shows the initialising error once.
    EXPECT_FALSE(OpenMidiOutput());
    EXPECT_FALSE(OpenMidiInput());
    EXPECT_EQ(boxTexts(),
              (std::vector<std::string>{"Error initialising midi device.", "Error initialising midi device."}));
}

}  // namespace
}  // namespace orva::programmer::test
