// The port on real threads: replies arrive on the input thread, which only
// sets the flag; the program's thread polls it, reads the buffer and queues it
// again. No time-out is waited for: every exchange is answered.
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/win32ui/ScriptedUserInterface.h"
#include "platform/winmm/VirtualWinMM.h"
#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgrammerState.h"

#include "Common/Update/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace orva::programmer::test {
namespace {

TEST(RealThreads, BlocksAreWrittenAndVerifiedAcrossTheInputThread) {
    platform::SystemClock clock;
    platform::ThreadTimeline inputThread(clock);
    emu::EmulatedDevice device(emu::Protocol::Standard, emu::Identity{}, clock);
    emu::Timing timing;
    // Replies come 200 µs after each command on the real clock.
    timing.replyLatencyUs = 200;
    device.setTiming(timing);
    emu::FaultPlan faults;
    // Replies arrive split and with noise between them, so the port must gather a whole reply
    // before the flag is set.
    faults.splitReplies = true;
    faults.noiseBetweenReplies = true;
    device.setFaults(faults);
    platform::win32ui::ScriptedUserInterface ui;
    {
        // The inner scope destroys the ports and the attached device before the boxes are checked.
        platform::winmm::VirtualWinMM midi(clock, inputThread);
        emu::EmulatedWinMMDevice attached(midi, device);
        ResetProgrammerState();
        Services() = {&midi, &ui};
        // The port name is set directly, so no search is run.
        CopyText(g_State.szPortName, sizeof g_State.szPortName, "ORVA:Q5");
        ASSERT_TRUE(OpenMidiOutput());
        ASSERT_TRUE(OpenMidiInput());

        SendCommand(protocol::CMD_BOOTLOADER, 0, nullptr, 0);
        ASSERT_TRUE(WaitMIDIReply(2000));
        SendCommand(protocol::CMD_ERASE, 0, nullptr, 0);
        ASSERT_TRUE(WaitMIDIReply(2000));
        std::vector<uint8_t> block(256);
        // 64 blocks of 256 bytes, filled with n * 31 + i. Block 0 starts at 0 and block 1 at 31,
        // so neighbouring blocks differ.
        for (uint32_t n = 0; n < 64; ++n) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(n * 31 + i);
            SendCommand(protocol::CMD_WRITE, n * 256, block.data(), block.size());
            ASSERT_TRUE(WaitMIDIReply(2000)) << n;
            SendCommand(protocol::CMD_READ, n * 256, nullptr, 0);
            // The read-back is compared with the block just written; a mismatch makes it return
            // false.
            ASSERT_TRUE(WaitMIDIReplyAndCompare(2000, block.data(), block.size())) << n;
            // The emulated flash is checked directly as well, at offset n * 256.
            ASSERT_TRUE(std::equal(block.begin(), block.end(), device.flash().begin() + n * 256));
        }
        CloseMidiInput();
        CloseMidiOutput();
        // The input thread is stopped after both ports are closed and before the virtual services
        // go away.
        inputThread.stop();
        // Services are cleared before the ports they point to go out of scope.
        Services() = {};
    }
    // An exchange with no errors shows no box.
    EXPECT_TRUE(ui.boxes().empty());
}

}  // namespace
}  // namespace orva::programmer::test
