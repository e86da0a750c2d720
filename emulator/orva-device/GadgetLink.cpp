#include "emulator/orva-device/GadgetLink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace orva::emu {

namespace fs = std::filesystem;

namespace {

// Binding registers the function's card before the write to UDC returns; its
// node comes from devtmpfs (and udev) a moment later.
constexpr auto kNodeWait = std::chrono::seconds(20);
constexpr auto kNodePoll = std::chrono::milliseconds(20);

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/';
}

}  // namespace

GadgetLink::GadgetLink(const DeviceOptions& options, const Identity& identity)
    : options_(options), gadget_(options.configfs, "orva-" + std::to_string(::getpid())) {
    identity_.vendorID = identity.vendorID;
    identity_.productID = identity.productID;
    identity_.manufacturer = "Orva";
    identity_.product = identity.usbProduct;
    identity_.serial = options.serial;
    ports_.inPorts = options.inPorts;
    ports_.outPorts = options.outPorts;
    udc_ = options.udc;
}

GadgetLink::~GadgetLink() { remove(); }

std::string GadgetLink::findNode(std::string& error) const {
    // The controller's folder: /sys/class/udc/<udc> is <controller>/udc/<udc>.
    std::error_code ec;
    const fs::path udc = fs::canonical(fs::path(options_.sysfs) / "class/udc" / udc_, ec);
    if (ec) {
        error = "no controller " + udc_ + " in " + options_.sysfs + "/class/udc";
        return {};
    }
    const std::string controller = udc.parent_path().parent_path().string();
    for (fs::directory_iterator it(fs::path(options_.sysfs) / "class/sound", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("card", 0) != 0) continue;
        std::error_code ignored;
        const fs::path card = fs::canonical(it->path(), ignored);
        if (ignored || !StartsWith(card.string(), controller)) continue;
        // The function's first raw MIDI device, midiC<c>D0.
        const std::string node = "midiC" + name.substr(4) + "D0";
        if (fs::exists(card / node, ignored)) return options_.devDir + "/" + node;
    }
    error = "no sound card of the gadget under " + controller;
    return {};
}

bool GadgetLink::openNode(const std::string& node, std::string& error) {
    // With ports both ways the device needs both. With one way left out, the
    // function's own card does not mirror what the host sees (in 6.1 its
    // input count is in_ports and its output count out_ports, and opening its
    // output wants in_ports as well), so the device takes whichever opens; it
    // may end up deaf or mute, which is what such a device is to the host.
    const bool bothWays = ports_.inPorts > 0 && ports_.outPorts > 0;
    for (const int flags : {O_RDWR, O_RDONLY, O_WRONLY}) {
        fd_ = ::open(node.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) return true;
        if (error.empty()) error = node + ": " + std::strerror(errno);
        if (bothWays) return false;
    }
    return false;
}

bool GadgetLink::plugIn(std::string& description) {
    if (gadget_.bound()) return true;
    std::string error = gadget_.create(identity_, ports_);
    if (error.empty() && udc_.empty()) {
        const auto controllers = UsbDeviceControllers(options_.sysfs);
        if (controllers.empty()) {
            error = "no USB device controller in " + options_.sysfs +
                    "/class/udc (its driver loaded? dummy_hcd makes one to try)";
        } else {
            udc_ = controllers.front();
        }
    }
    if (error.empty()) error = gadget_.setIdentity(identity_);
    if (error.empty()) error = gadget_.bind(udc_);
    std::string node;
    bool opened = false;
    if (error.empty()) {
        const auto until = std::chrono::steady_clock::now() + kNodeWait;
        for (;;) {
            error.clear();
            node = findNode(error);
            if (!node.empty() && openNode(node, error)) {
                opened = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(kNodePoll);
        }
    }
    const bool oneWay = ports_.inPorts == 0 || ports_.outPorts == 0;
    if (!opened && !(oneWay && !node.empty())) {
        std::fprintf(stderr, "orva-device: %s\n", error.c_str());
        gadget_.unbind();
        return false;
    }
    description = "gadget " + gadget_.folder() + " on " + udc_ + ", served on " + node;
    if (!opened) description += " (which opens in neither direction: " + error + ")";
    return true;
}

void GadgetLink::closeNode() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void GadgetLink::unplug() {
    if (!gadget_.bound()) return;
    // The node first: unbinding frees the function's card, which waits for its users.
    closeNode();
    gadget_.unbind();
    std::printf("orva-device: gadget unbound from %s\n", udc_.c_str());
    std::fflush(stdout);
}

void GadgetLink::remove() {
    closeNode();
    gadget_.remove();
}

}  // namespace orva::emu
