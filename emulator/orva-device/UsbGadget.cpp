/*
 * Builds a gadget under configfs by making folders with mkdir and writing each attribute file
 * once. It then links the function into the configuration, and binds or unbinds by writing the UDC
 * attribute. The created_ and bound_ flags gate each step, so repeating create, bind, unbind or
 * remove does nothing new.
 */
#include "emulator/orva-device/UsbGadget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orva::emu {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLanguage = "strings/0x409";  // English (United States)
constexpr const char* kConfig = "configs/c.1";
constexpr const char* kFunction = "functions/midi.orva";
constexpr const char* kFunctionLink = "configs/c.1/midi.orva";

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// One write of the whole value, as configfs takes an attribute.
std::string WriteAttribute(const std::string& path, const std::string& value) {
    // EINTR is retried, and a short write is reported as an error rather than finished with a
    // second write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SystemError(path, errno);
    const std::string line = value + "\n";
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd);
    if (n < 0) return SystemError(path, error);
    if (static_cast<size_t>(n) != line.size()) return path + ": written in part";
    return {};
}

std::string MakeFolder(const std::string& path) {
    // A folder that already exists counts as made.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    return SystemError(path, errno);
}

std::string Hex(uint16_t value) {
    char text[8];
    // A "0x" prefix and four digits, for example 0x100 gives "0x0100".
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

UsbGadget::UsbGadget(std::string configfs, std::string name)
    : configfs_(std::move(configfs)), folder_(configfs_ + "/usb_gadget/" + name) {}

UsbGadget::~UsbGadget() { remove(); }

std::string UsbGadget::create(const GadgetIdentity& identity, const MidiFunctionPorts& ports) {
    if (created_) return {};
    std::error_code ec;
    if (!fs::is_directory(configfs_ + "/usb_gadget", ec)) {
        return configfs_ + "/usb_gadget is missing (configfs mounted there, and libcomposite loaded?)";
    }
    // An existing folder is refused, so a later failure and its remove() cannot delete a gadget
    // this object did not make.
    if (fs::exists(folder_, ec)) return folder_ + " exists already";
    std::string error = MakeFolder(folder_);
    if (!error.empty()) return error;
    // The flag is set as soon as the top folder exists, so a failure in any later step still
    // triggers the cleanup.
    created_ = true;  // from here on remove() takes away what was made
    const std::string f = folder_ + "/";
    // The configuration folder is made before its strings folder, which lives inside it.
    for (const std::string& folder : {f + kLanguage, f + kConfig, f + kConfig + "/" + kLanguage, f + kFunction}) {
        error = MakeFolder(folder);
        if (!error.empty()) break;
    }
    if (error.empty()) error = WriteAttribute(f + "bcdUSB", "0x0200");
    if (error.empty()) error = WriteAttribute(f + kConfig + "/" + kLanguage + "/configuration", "MIDI");
    if (error.empty()) error = WriteAttribute(f + kFunction + "/in_ports", std::to_string(ports.inPorts));
    if (error.empty()) error = WriteAttribute(f + kFunction + "/out_ports", std::to_string(ports.outPorts));
    if (error.empty()) error = setIdentity(identity);
    // The function is linked into the configuration only after all attributes are written.
    if (error.empty() && ::symlink((f + kFunction).c_str(), (f + kFunctionLink).c_str()) != 0) {
        error = SystemError(f + kFunctionLink, errno);
    }
    if (!error.empty()) remove();
    return error;
}

std::string UsbGadget::setIdentity(const GadgetIdentity& identity) {
    // A bound gadget refuses the change.
    if (bound_) return "the identity of a bound gadget cannot change";
    const std::string f = folder_ + "/";
    const std::string strings = f + kLanguage + "/";
    std::string error = WriteAttribute(f + "idVendor", Hex(identity.vendorID));
    if (error.empty()) error = WriteAttribute(f + "idProduct", Hex(identity.productID));
    if (error.empty()) error = WriteAttribute(f + "bcdDevice", Hex(identity.deviceRelease));
    if (error.empty()) error = WriteAttribute(strings + "manufacturer", identity.manufacturer);
    if (error.empty()) error = WriteAttribute(strings + "product", identity.product);
    // Without a serial number the attribute is left unwritten.
    if (error.empty() && !identity.serial.empty()) error = WriteAttribute(strings + "serialnumber", identity.serial);
    return error;
}

std::string UsbGadget::bind(const std::string& udc) {
    if (!created_) return "no gadget to bind";
    if (bound_) return {};
    std::string error = WriteAttribute(folder_ + "/UDC", udc);
    // bound_ is set only when the controller name was written.
    if (error.empty()) bound_ = true;
    return error;
}

void UsbGadget::unbind() {
    if (!bound_) return;
    // Unbinding is writing an empty line; the controller is then free.
    const std::string error = WriteAttribute(folder_ + "/UDC", "");
    if (!error.empty()) std::fprintf(stderr, "orva-device: %s\n", error.c_str());
    // bound_ is cleared even when the write failed, so remove() still goes on to delete the
    // folders.
    bound_ = false;
}

void UsbGadget::remove() {
    if (!created_) return;
    unbind();
    const std::string f = folder_ + "/";
    ::unlink((f + kFunctionLink).c_str());
    for (const std::string& folder :
         {f + kConfig + "/" + kLanguage, f + kConfig, f + kFunction, f + kLanguage, folder_}) {
        // ENOENT is accepted, so cleanup after a partial create skips the folders that were never
        // made.
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "orva-device: cannot remove %s: %s\n", folder.c_str(), std::strerror(errno));
        }
    }
    created_ = false;
}

std::vector<std::string> UsbDeviceControllers(const std::string& sysfs) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing class/udc folder gives an empty list. Sorting gives a stable order from run to
    // run.
    for (fs::directory_iterator it(sysfs + "/class/udc", ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace orva::emu
