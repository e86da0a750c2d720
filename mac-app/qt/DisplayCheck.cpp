#include "mac-app/qt/DisplayCheck.h"

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orva::app::qt {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// An X display opens when the server takes the connection and its
// authorisation.
bool XDisplayOpens(const std::string& name) {
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool open = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) xcb_disconnect(connection);
    return open;
}

// A Wayland display is a socket: the name as a path, or under XDG_RUNTIME_DIR.
// Empty when it takes a connection, else why not.
std::string WaylandDisplayFails(const std::string& name) {
    std::string path = name;
    if (name.front() != '/') {
        const std::string runtime = Variable("XDG_RUNTIME_DIR");
        if (runtime.empty()) return "XDG_RUNTIME_DIR is not set";
        path = runtime + "/" + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::strerror(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(fd);
    return open ? std::string() : std::strerror(error);
}

}  // namespace

std::string unreachableDisplay() {
    // A platform chosen for the toolkit other than these two (offscreen, for
    // one) needs no display.
    const std::string platform = Variable("QT_QPA_PLATFORM");
    if (!platform.empty() && platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0) return {};

    std::string why;
    const std::string x = Variable("DISPLAY");
    if (!x.empty()) {
        if (XDisplayOpens(x)) return {};
        why = "cannot open the display " + x;
    }
    const std::string wayland = Variable("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        const std::string failed = WaylandDisplayFails(wayland);
        if (failed.empty()) return {};
        why += (why.empty() ? "cannot open " : " nor ") + std::string("the Wayland display ") + wayland + " (" +
               failed + ")";
    }
    return why;
}

}  // namespace orva::app::qt
