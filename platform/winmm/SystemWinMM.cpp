/*
 * Maps the WinMM interface onto the Windows multimedia MIDI calls, passing each port handle
 * straight through as the system's HMIDIOUT or HMIDIIN. Our MidiHeader cannot be handed to the
 * system, so Impl pairs each one with a system MIDIHDR kept in a fixed slot. Prepare copies data,
 * length and byte count into that MIDIHDR, and the byte count and flags are copied back after
 * output prepare and unprepare and on each long-data input message. Input arrives on the system's
 * thread at SystemInputProc, which reaches the Impl of the latest input open through a
 * process-wide pointer, swaps the system header for ours and calls the program's callback.
 */
#include "platform/winmm/SystemWinMM.h"

// windows.h first: the other Windows headers rely on its types.
#include <windows.h>

#include <mmsystem.h>

#include <cstring>

namespace orva::platform::winmm {

// Each of our headers is backed by one system header for as long as the
// process runs; the programmer uses two.
struct SystemWinMM::Impl {
    // Pairs one of our headers with the header the system sees; ours is null while the slot is
    // free, and system keeps its address because the slots live inside Impl.
    struct Slot {
        const MidiHeader* ours = nullptr;
        MIDIHDR system{};
    };
    // Every header prepared in either direction takes a slot, so a fifth distinct header makes
    // prepare fail with MMSYSERR_NOMEM.
    static constexpr int kSlots = 4;
    Slot slots[kSlots];
    // Set by inOpen and read by SystemInputProc on the system's thread.
    InputCallback callback = nullptr;
    std::uintptr_t instance = 0;

    // A header that is already bound gets its own slot back, so preparing it again reuses the same
    // MIDIHDR; only when none is bound and make is set does the first free slot get bound.
    Slot* slotFor(const MidiHeader* header, bool make) {
        for (Slot& s : slots) {
            if (s.ours == header) return &s;
        }
        if (!make) return nullptr;
        for (Slot& s : slots) {
            if (s.ours == nullptr) {
                s.ours = header;
                return &s;
            }
        }
        return nullptr;
    }
    // Reverse lookup for the input callback: the system passes back a pointer to its MIDIHDR, and
    // that address names the slot; null for a header that is not ours.
    Slot* slotOf(const MIDIHDR* system) {
        for (Slot& s : slots) {
            if (&s.system == system) return &s;
        }
        return nullptr;
    }
    // Our header's data and length go to the system header, unless the system
    // holds it right now.
    // A header handed over afresh starts with no flags, as the system asks.
    static void toSystem(Slot& s, MidiHeader* header) {
        // While the header sits in the system's queue its fields are left untouched.
        if (s.system.dwFlags & MHDR_INQUEUE) return;
        if ((s.system.dwFlags & MHDR_PREPARED) == 0) s.system.dwFlags = 0;
        s.system.lpData = reinterpret_cast<LPSTR>(header->data);
        s.system.dwBufferLength = header->bufferLength;
        s.system.dwBytesRecorded = header->bytesRecorded;
    }
    // The release store lets a thread that loads flags with acquire ordering also see the
    // bytesRecorded written before it.
    static void fromSystem(const Slot& s, MidiHeader* header) {
        header->bytesRecorded = s.system.dwBytesRecorded;
        header->flags.store(s.system.dwFlags, std::memory_order_release);
    }
};

namespace {

// midiInOpen is given instance 0, so the callback finds its Impl here instead; each inOpen
// overwrites it, so with two objects the latest input open receives input.
SystemWinMM::Impl* g_InputOwner = nullptr;

// For long data, param1 is the system's own MIDIHDR; after copying its byte count and flags into
// our header, our header goes to the callback instead. A system header with no slot is dropped,
// and every other message passes through unchanged.
void CALLBACK SystemInputProc(HMIDIIN port, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2) {
    SystemWinMM::Impl* impl = g_InputOwner;
    if (impl == nullptr || impl->callback == nullptr) return;
    std::uintptr_t p1 = param1;
    if (message == MIM_LONGDATA || message == MIM_LONGERROR) {
        auto* slot = impl->slotOf(reinterpret_cast<const MIDIHDR*>(param1));
        if (slot == nullptr) return;
        auto* ours = const_cast<MidiHeader*>(slot->ours);
        SystemWinMM::Impl::fromSystem(*slot, ours);
        p1 = reinterpret_cast<std::uintptr_t>(ours);
    }
    impl->callback(reinterpret_cast<PortHandle>(port), message, impl->instance, p1, param2);
}

// Port handles are the system handles themselves, cast in both directions.
HMIDIOUT Out(PortHandle port) { return reinterpret_cast<HMIDIOUT>(port); }
HMIDIIN In(PortHandle port) { return reinterpret_cast<HMIDIIN>(port); }

// The system's name field holds at most 31 characters and its terminator;
// an unterminated one is cut there.
void CopyName(const char (&name)[32], PortCaps* caps) {
    // The loop stops at the terminator or one short of caps->name's size, and the memset then
    // zeroes the rest, so caps->name always ends in a zero.
    size_t n = 0;
    while (n < sizeof caps->name - 1 && name[n] != '\0') {
        caps->name[n] = name[n];
        ++n;
    }
    std::memset(caps->name + n, 0, sizeof caps->name - n);
}

}  // namespace

SystemWinMM::SystemWinMM() : impl_(std::make_unique<Impl>()) {}

SystemWinMM::~SystemWinMM() {
    // Clears the pointer only if it is still ours, so another object's later inOpen is not undone;
    // callbacks arriving afterwards see null and return.
    if (g_InputOwner == impl_.get()) g_InputOwner = nullptr;
}

uint32_t SystemWinMM::outNumDevs() { return midiOutGetNumDevs(); }

Result SystemWinMM::outDevCaps(uint32_t device, PortCaps* caps) {
    MIDIOUTCAPSA system{};
    const MMRESULT result = midiOutGetDevCapsA(device, &system, sizeof system);
    // On failure caps is left exactly as the caller passed it.
    if (result == MMSYSERR_NOERROR) CopyName(system.szPname, caps);
    return result;
}

Result SystemWinMM::outOpen(PortHandle* port, uint32_t device) {
    HMIDIOUT handle = nullptr;
    // CALLBACK_NULL gives output no completion callback, so the caller learns that a long message
    // is finished only by polling headerFlags.
    const MMRESULT result = midiOutOpen(&handle, device, 0, 0, CALLBACK_NULL);
    *port = reinterpret_cast<PortHandle>(handle);
    return result;
}

Result SystemWinMM::outPrepareHeader(PortHandle port, MidiHeader* header) {
    // Binds or reuses the header's slot, fills its MIDIHDR, prepares it, then copies the flags
    // back so ours show what the system set.
    Impl::Slot* slot = impl_->slotFor(header, true);
    if (slot == nullptr) return MMSYSERR_NOMEM;
    Impl::toSystem(*slot, header);
    const MMRESULT result = midiOutPrepareHeader(Out(port), &slot->system, sizeof slot->system);
    Impl::fromSystem(*slot, header);
    return result;
}

Result SystemWinMM::outLongMsg(PortHandle port, MidiHeader* header) {
    // An unprepared header has no slot and is refused here, without reaching the system.
    Impl::Slot* slot = impl_->slotFor(header, false);
    if (slot == nullptr) return MIDIERR_UNPREPARED;
    const MMRESULT result = midiOutLongMsg(Out(port), &slot->system, sizeof slot->system);
    return result;
}

uint32_t SystemWinMM::headerFlags(const MidiHeader* header) {
    // The flags come from the system header, not ours, because nothing copies them back to our
    // header between outLongMsg and unprepare.
    Impl::Slot* slot = impl_->slotFor(header, false);
    if (slot == nullptr) return 0;
    // Set by the system's own thread.
    return *static_cast<volatile DWORD*>(&slot->system.dwFlags);
}

Result SystemWinMM::outUnprepareHeader(PortHandle port, MidiHeader* header) {
    Impl::Slot* slot = impl_->slotFor(header, false);
    if (slot == nullptr) return MIDIERR_UNPREPARED;
    const MMRESULT result = midiOutUnprepareHeader(Out(port), &slot->system, sizeof slot->system);
    Impl::fromSystem(*slot, header);
    return result;
}

Result SystemWinMM::outReset(PortHandle port) { return midiOutReset(Out(port)); }
Result SystemWinMM::outClose(PortHandle port) { return midiOutClose(Out(port)); }

uint32_t SystemWinMM::inNumDevs() { return midiInGetNumDevs(); }

Result SystemWinMM::inDevCaps(uint32_t device, PortCaps* caps) {
    MIDIINCAPSA system{};
    const MMRESULT result = midiInGetDevCapsA(device, &system, sizeof system);
    if (result == MMSYSERR_NOERROR) CopyName(system.szPname, caps);
    return result;
}

Result SystemWinMM::inOpen(PortHandle* port, uint32_t device, InputCallback callback, std::uintptr_t instance) {
    // Callback, instance and owner are set before midiInOpen, because the system may call
    // SystemInputProc with MIM_OPEN during the open itself.
    impl_->callback = callback;
    impl_->instance = instance;
    g_InputOwner = impl_.get();
    HMIDIIN handle = nullptr;
    const MMRESULT result =
        midiInOpen(&handle, device, reinterpret_cast<DWORD_PTR>(&SystemInputProc), 0, CALLBACK_FUNCTION);
    *port = reinterpret_cast<PortHandle>(handle);
    return result;
}

Result SystemWinMM::inPrepareHeader(PortHandle port, MidiHeader* header) {
    Impl::Slot* slot = impl_->slotFor(header, true);
    if (slot == nullptr) return MMSYSERR_NOMEM;
    Impl::toSystem(*slot, header);
    // Unlike output, flags are not copied back here; they reach our header only through long-data
    // messages in SystemInputProc.
    const MMRESULT result = midiInPrepareHeader(In(port), &slot->system, sizeof slot->system);
    return result;
}

Result SystemWinMM::inUnprepareHeader(PortHandle port, MidiHeader* header) {
    Impl::Slot* slot = impl_->slotFor(header, false);
    if (slot == nullptr) return MIDIERR_UNPREPARED;
    return midiInUnprepareHeader(In(port), &slot->system, sizeof slot->system);
}

Result SystemWinMM::inAddBuffer(PortHandle port, MidiHeader* header) {
    Impl::Slot* slot = impl_->slotFor(header, false);
    if (slot == nullptr) return MIDIERR_UNPREPARED;
    // A header that is not queued is being handed in afresh, so both byte counts restart at zero;
    // data and length stay as copied at prepare.
    if ((slot->system.dwFlags & MHDR_INQUEUE) == 0) {
        slot->system.dwBytesRecorded = 0;
        header->bytesRecorded = 0;
    }
    return midiInAddBuffer(In(port), &slot->system, sizeof slot->system);
}

Result SystemWinMM::inStart(PortHandle port) { return midiInStart(In(port)); }
Result SystemWinMM::inStop(PortHandle port) { return midiInStop(In(port)); }
Result SystemWinMM::inReset(PortHandle port) { return midiInReset(In(port)); }
Result SystemWinMM::inClose(PortHandle port) { return midiInClose(In(port)); }

// A 32-bit millisecond count that wraps after about 49.7 days.
uint32_t SystemWinMM::tickCount() { return GetTickCount(); }
void SystemWinMM::sleep(uint32_t ms) { Sleep(ms); }

}  // namespace orva::platform::winmm
