#include "platform/midi/stream/MidiStreamDecoder.h"

#include <cassert>

namespace orva::platform::midi {

namespace {

// Length of a channel or system common message with this status byte.
size_t MessageLength(uint8_t status) {
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // program change, channel pressure: 1 data byte
    switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
        return 2;
    case 0xF2:  // song position
        return 3;
    default:  // 0xF6 tune request, and the undefined 0xF4 and 0xF5
        return 1;
    }
}

}  // namespace

MidiStreamDecoder::MidiStreamDecoder(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    assert(buffer != nullptr && capacity >= kMinCapacity);
}

void MidiStreamDecoder::reset() {
    inSysex_ = false;
    sysexFirst_ = true;
    used_ = 0;
    total_ = 0;
    pendingSysexStart_ = false;
    shortUsed_ = 0;
    shortNeeded_ = 0;
    pendingAfter_ = false;
}

bool MidiStreamDecoder::step(uint8_t byte) {
    if (byte >= 0xF8) {
        realTime_ = byte;
        out_ = MidiMessage{MidiMessageKind::RealTime, &realTime_, 1, true, true, false, 1};
        return true;
    }
    if (byte == 0xF0) {
        shortNeeded_ = 0;  // System Exclusive cancels running status
        if (inSysex_) {
            pendingSysexStart_ = true;
            return endSysex(true);
        }
        beginSysex();
        return false;
    }
    if (byte == 0xF7) {
        if (inSysex_) {
            appendSysex(byte);
            return endSysex(false);
        }
        shortNeeded_ = 0;
        ++strayBytes_;
        return false;
    }
    if (byte >= 0x80) {
        if (inSysex_) {
            const bool reported = endSysex(true);
            if (beginShort(byte, after_)) pendingAfter_ = true;
            return reported;
        }
        return beginShort(byte, out_);
    }
    if (inSysex_) return appendSysex(byte);
    if (takeData(byte)) {
        reportShort(out_);
        return true;
    }
    return false;
}

void MidiStreamDecoder::beginSysex() {
    pendingSysexStart_ = false;
    inSysex_ = true;
    sysexFirst_ = true;
    used_ = 0;
    total_ = 0;
    appendSysex(0xF0);
}

// Stores one byte of System Exclusive; true when the buffer filled up and out_
// holds a piece to report.
bool MidiStreamDecoder::appendSysex(uint8_t byte) {
    buffer_[used_++] = byte;
    ++total_;
    if (used_ < capacity_ || byte == 0xF7) return false;
    takePiece();
    return true;
}

void MidiStreamDecoder::takePiece() {
    out_ = MidiMessage{MidiMessageKind::Sysex, buffer_, used_, sysexFirst_, false, false, total_};
    sysexFirst_ = false;
    used_ = 0;
}

bool MidiStreamDecoder::endSysex(bool broken) {
    if (!inSysex_) return false;
    out_ = MidiMessage{MidiMessageKind::Sysex, buffer_, used_, sysexFirst_, true, broken, total_};
    inSysex_ = false;
    sysexFirst_ = true;
    used_ = 0;
    return true;
}

bool MidiStreamDecoder::beginShort(uint8_t status, MidiMessage& into) {
    short_[0] = status;
    shortUsed_ = 1;
    shortNeeded_ = MessageLength(status);
    if (shortNeeded_ > 1) return false;
    reportShort(into);
    return true;
}

// Takes a data byte outside System Exclusive; true when it completes a message.
bool MidiStreamDecoder::takeData(uint8_t byte) {
    if (shortNeeded_ == 0) {
        ++strayBytes_;
        return false;
    }
    short_[shortUsed_++] = byte;
    return shortUsed_ == shortNeeded_;
}

void MidiStreamDecoder::reportShort(MidiMessage& into) {
    const size_t length = shortUsed_;
    for (size_t i = 0; i < length; ++i) shortReport_[i] = short_[i];
    const bool channel = short_[0] < 0xF0;
    into = MidiMessage{channel ? MidiMessageKind::Channel : MidiMessageKind::SystemCommon,
                       shortReport_,
                       length,
                       true,
                       true,
                       false,
                       length};
    // Running status: the next data bytes form another message of this status.
    shortUsed_ = 1;
    if (!channel) shortNeeded_ = 0;
}

}  // namespace orva::platform::midi
