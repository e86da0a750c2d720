#pragma once
// Records the notifications a MIDI client receives. The procedure runs on the
// notification queue's thread and reads the offline property back there, as
// the updater does.
#include "platform/midi/MidiServices.h"

#include <string>
#include <thread>
#include <vector>

namespace orva::test {

struct Notified {
    struct Seen {
        int32_t messageID;
        platform::midi::Ref object;
        platform::midi::Ref child;
        std::string propertyName;
        int32_t offlineRead;  // -1: not read or failed
        std::thread::id thread;
    };
    platform::midi::Services* midi = nullptr;
    std::vector<Seen> seen;
    static void notify(const platform::midi::Notification& n, void* refCon) {
        using namespace platform::midi;
        auto* self = static_cast<Notified*>(refCon);
        int32_t offline = -1;
        if (n.messageID == kMsgPropertyChanged &&
            self->midi->getIntegerProperty(n.object, kPropertyOffline, &offline) != kOk) {
            offline = -1;
        }
        self->seen.push_back(Seen{n.messageID, n.object, n.child, n.propertyName, offline, std::this_thread::get_id()});
    }
    bool sawOffline(platform::midi::Ref device, int32_t value) const {
        for (const auto& s : seen) {
            if (s.messageID == platform::midi::kMsgPropertyChanged && s.object == device &&
                s.propertyName == platform::midi::kPropertyOffline && s.offlineRead == value) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace orva::test
