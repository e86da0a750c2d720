#pragma once
// The platform services the program runs on, chosen in one place at start-up
// (the program's main, or a test fixture) and reached by the code through here.
namespace orva::platform {

class Clock;
class TaskQueue;
namespace midi {
class Services;
}
namespace foundation {
class NotificationCenter;
class LogSink;
class Bundle;
}
namespace drivers {
class DriverRegistry;
}

struct Platform {
    Clock* clock = nullptr;            // every wait and delay
    TaskQueue* mainQueue = nullptr;    // the main thread's queue
    TaskQueue* globalQueue = nullptr;  // worker tasks
    midi::Services* midi = nullptr;    // MIDI services
    foundation::NotificationCenter* notifications = nullptr;
    foundation::LogSink* log = nullptr;          // the system log
    foundation::Bundle* bundle = nullptr;        // the application's resources
    drivers::DriverRegistry* drivers = nullptr;  // installed device drivers
};

// The process-wide selection. Fields are plain pointers owned by whoever set them.
Platform& current();

}  // namespace orva::platform
