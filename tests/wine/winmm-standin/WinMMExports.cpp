// The MIDI calls the Q5 Programmer imports from winmm.dll, with the
// signatures of the system's header and the results its documentation gives,
// each handed to the stand-in's driver.
#include "tests/wine/winmm-standin/StandinDriver.h"

using orva::standin::Driver;

extern "C" {

// Each count is whatever numDevs returns, so input and output show the same one device, or none.
UINT WINAPI midiInGetNumDevs() { return Driver::Get().numDevs(); }
UINT WINAPI midiOutGetNumDevs() { return Driver::Get().numDevs(); }

// The caps pointer and its size pass through unchanged for the driver to check and fill.
MMRESULT WINAPI midiInGetDevCapsA(UINT_PTR device, LPMIDIINCAPSA caps, UINT size) {
    return Driver::Get().inCaps(device, caps, size);
}
MMRESULT WINAPI midiOutGetDevCapsA(UINT_PTR device, LPMIDIOUTCAPSA caps, UINT size) {
    return Driver::Get().outCaps(device, caps, size);
}

// The driver accepts only null and function callbacks and refuses window, thread and event ones.
// The handle written through port is what every later call must pass.
MMRESULT WINAPI midiInOpen(LPHMIDIIN port, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    return Driver::Get().inOpen(port, device, callback, instance, flags);
}
MMRESULT WINAPI midiOutOpen(LPHMIDIOUT port, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    return Driver::Get().outOpen(port, device, callback, instance, flags);
}

// The four prepare and unprepare calls share two driver methods. The bool says which port the
// handle must match: true for input, false for output.
MMRESULT WINAPI midiInPrepareHeader(HMIDIIN port, LPMIDIHDR header, UINT size) {
    return Driver::Get().prepare(true, port, header, size);
}
MMRESULT WINAPI midiInUnprepareHeader(HMIDIIN port, LPMIDIHDR header, UINT size) {
    return Driver::Get().unprepare(true, port, header, size);
}
MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT port, LPMIDIHDR header, UINT size) {
    return Driver::Get().prepare(false, port, header, size);
}
MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT port, LPMIDIHDR header, UINT size) {
    return Driver::Get().unprepare(false, port, header, size);
}

// Buffers queue with the input port, and the emulated device's replies fill them on the driver's
// own thread.
MMRESULT WINAPI midiInAddBuffer(HMIDIIN port, LPMIDIHDR header, UINT size) {
    return Driver::Get().addBuffer(port, header, size);
}
// The driver hands the header to the device on its own thread and reports it done there.
MMRESULT WINAPI midiOutLongMsg(HMIDIOUT port, LPMIDIHDR header, UINT size) {
    return Driver::Get().longMsg(port, header, size);
}

// Start, stop and reset run on the driver's thread while the caller waits, so none lands halfway
// through a delivery.
MMRESULT WINAPI midiInStart(HMIDIIN port) { return Driver::Get().inStart(port); }
MMRESULT WINAPI midiInStop(HMIDIIN port) { return Driver::Get().inStop(port); }
MMRESULT WINAPI midiInReset(HMIDIIN port) { return Driver::Get().inReset(port); }
// When the last open port closes, the driver stops its thread and writes the flash and report
// files.
MMRESULT WINAPI midiInClose(HMIDIIN port) { return Driver::Get().inClose(port); }
MMRESULT WINAPI midiOutReset(HMIDIOUT port) { return Driver::Get().outReset(port); }
MMRESULT WINAPI midiOutClose(HMIDIOUT port) { return Driver::Get().outClose(port); }

}  // extern "C"
