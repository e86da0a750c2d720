/*
 * Runs one thread that polls an eventfd and an inotify descriptor with a timeout. It calls rescan_
 * when woken on purpose, when the debounce after a folder change has passed, or when the periodic
 * deadline has passed. The constructor sets up both descriptors and the watches before it starts
 * the thread. The destructor sets stopping_ and writes the eventfd before it joins. Either
 * descriptor may be missing, because poll ignores a negative descriptor, and the timeout alone
 * then drives the rescans.
 */
#include "platform/midi/rawmidi/Hotplug.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>

namespace orva::platform::midi::rawmidi {

namespace {

// Steady clock, so that deadlines are not moved by changes of the wall clock.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// "/dev/snd" gives "/dev", "/snd" gives "/", and a name without a slash gives ".".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Hotplug::Hotplug(std::string devDir, std::function<void()> rescan)
    : devDir_(std::move(devDir)), rescan_(std::move(rescan)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without inotify the periodic rescan still finds everything.
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // watch() is called here only before the thread exists; afterwards only the loop calls it, so
    // the watch descriptors are never touched by two threads.
    watch();
    thread_ = std::thread([this] { loop(); });
}

Hotplug::~Hotplug() {
    // Set before the eventfd write, so the loop, which reads stopping_ after draining the eventfd,
    // sees it.
    stopping_ = true;
    rescanNow();
    thread_.join();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Hotplug::rescanNow() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // The eventfd counter adds up repeated requests; the loop reads it once and runs one rescan
    // for all of them.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Hotplug::watch() {
    if (inotifyFd_ < 0) return;
    constexpr uint32_t kNodeEvents =
        IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
    // dirWatch_ is kept until the folder is reported gone; the parent watch is added only while
    // the folder cannot be watched, and then stays.
    if (dirWatch_ < 0) dirWatch_ = ::inotify_add_watch(inotifyFd_, devDir_.c_str(), kNodeEvents);
    // The device folder appears with the first sound card: watch for it.
    if (dirWatch_ < 0 && parentWatch_ < 0) {
        parentWatch_ = ::inotify_add_watch(inotifyFd_, parentOf(devDir_).c_str(), IN_CREATE | IN_MOVED_TO);
    }
}

void Hotplug::loop() {
    pthread_setname_np(pthread_self(), "midi-hotplug");
    std::array<char, 4096> events{};
    int64_t nextPeriodic = nowMs() + kPeriodMs;
    int64_t debounceUntil = -1;
    bool stopping = false;
    while (!stopping) {
        // Looked at every round: without its eventfd (no descriptor left when
        // it was made) nothing else would stop the thread.
        if (stopping_) break;
        const int64_t now = nowMs();
        int64_t due = nextPeriodic;
        // Waits until the earlier deadline: a change at t=50 with the periodic rescan due at 300
        // sets a debounce at 150, so poll waits 100 ms.
        if (debounceUntil >= 0 && debounceUntil < due) due = debounceUntil;
        const int timeout = due > now ? static_cast<int>(due - now) : 0;
        std::array<pollfd, 2> fds{pollfd{wakeFd_, POLLIN, 0}, pollfd{inotifyFd_, POLLIN, 0}};
        const int ready = ::poll(fds.data(), inotifyFd_ >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) return;
        bool now_ = false;
        if (ready > 0 && fds[0].revents != 0) {
            uint64_t value = 0;
            if (::read(wakeFd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) now_ = true;
            stopping = stopping_;
        }
        if (stopping) break;
        if (ready > 0 && inotifyFd_ >= 0 && fds[1].revents != 0) {
            bool dirGone = false;
            for (;;) {
                const ssize_t n = ::read(inotifyFd_, events.data(), events.size());
                if (n <= 0) break;
                // Events vary in length (a header plus ev->len bytes of name); only headers that
                // lie wholly within the bytes read are looked at.
                for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(events.data() + at);
                    // IN_IGNORED comes when the kernel drops the watch after the folder goes;
                    // clearing dirWatch_ lets watch() add it again or fall back to the parent.
                    if (ev->wd == dirWatch_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                        dirGone = true;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            if (dirGone) dirWatch_ = -1;
            watch();
            // Only the first change starts the debounce, and later ones do not push it back, so a
            // steady stream of events still rescans every 100 ms.
            if (debounceUntil < 0) debounceUntil = nowMs() + kDebounceMs;
        }
        const int64_t after = nowMs();
        // Any of the three reasons runs a single rescan and resets both deadlines, so a requested
        // rescan also postpones the periodic one by a full period.
        if (now_ || after >= nextPeriodic || (debounceUntil >= 0 && after >= debounceUntil)) {
            rescan_();
            debounceUntil = -1;
            nextPeriodic = nowMs() + kPeriodMs;
        }
    }
}

}  // namespace orva::platform::midi::rawmidi
