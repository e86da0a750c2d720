#pragma once
// Where the process may be stopped while it talks to a device. A stop (Ctrl-C,
// SIGTERM, SIGHUP) must never cut a message in two: the device would be left
// with half a frame in its SysEx buffer. Every send path holds a
// MessageInFlight while it hands one message over; the front that ends the
// process calls HoldMessageBoundary first. Platform-free: a mutex and a counter.
namespace orva::stop {

// Held for as long as one message is being handed to the MIDI system.
class MessageInFlight {
public:
    MessageInFlight();
    ~MessageInFlight();
    MessageInFlight(const MessageInFlight&) = delete;
    MessageInFlight& operator=(const MessageInFlight&) = delete;
};

// Waits until no message is being handed over and keeps any new one from
// starting. Never released: the caller ends the process.
void HoldMessageBoundary();

// Held while the device is being erased, written, checksummed, reset and
// waited for. Until the reset has been sent, stopping leaves the device in its
// bootloader (now()); once it has (resetSent()), the device is restarting into
// its firmware (restarting()) until the scope ends.
class DeviceBeingWritten {
public:
    DeviceBeingWritten();
    ~DeviceBeingWritten();
    DeviceBeingWritten(const DeviceBeingWritten&) = delete;
    DeviceBeingWritten& operator=(const DeviceBeingWritten&) = delete;
    static bool now();
    // Called once the reset command has been handed over; outside a scope it does nothing.
    static void resetSent();
    static bool restarting();
};

}  // namespace orva::stop
