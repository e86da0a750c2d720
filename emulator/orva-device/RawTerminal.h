#pragma once
// A pseudo-terminal in raw mode, standing in for a USB-MIDI device node: the
// host opens the slave side (through dev/snd/midiC<c>D<d>), the device process
// holds the master. Raw mode so that every byte passes unchanged both ways (no
// echo, no line discipline, no newline translation).
#include <string>

namespace orva::emu {

class RawTerminal {
public:
    RawTerminal() = default;
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // Opens a new pair; false with `error` set when the system refuses one.
    bool open(std::string& error);
    // Closing the master hangs up whoever holds the slave, as an unplugged
    // device does to its node.
    void close();
    bool isOpen() const { return master_ >= 0; }
    int master() const { return master_; }  // non-blocking
    const std::string& slavePath() const { return slavePath_; }
    // Whether a host holds the slave open now. Without one the master reports a
    // hang-up, and whatever is written to it would wait for the next host.
    bool hostAttached() const;

private:
    int master_ = -1;
    std::string slavePath_;
};

}  // namespace orva::emu
