/*
 * Lists the kernel's raw MIDI devices from sysfs and proc without opening a device node.
 * ScanRawMidi reads each midiC<c>D<d> entry of <sysfs>/class/sound, resolves its link inside the
 * canonical devices tree, walks up to a folder with USB identity, and groups the ports of one
 * identity key into a ScannedDevice. Every file goes through ReadSmallFile with a byte bound, and
 * each entry that fails becomes one line in skipped. PortOwner reads a port's proc entry and the
 * owning process's status and comm files. DeviceName and DefaultPortName derive names from a
 * scanned device.
 */
#include "platform/midi/rawmidi/SysfsScan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

namespace orva::platform::midi::rawmidi {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute is at most one page; /proc/asound/cards lists at most a
// few dozen cards in two lines each.
constexpr size_t kMaxAttributeBytes = 4096;
constexpr size_t kMaxCardsFileBytes = 64 * 1024;
// The deepest USB topology (7 tiers) with its PCI path stays far below this.
constexpr int kMaxWalkUp = 40;
// The kernel allows at most 256 cards, and few raw MIDI devices per card.
constexpr int kMaxCardOrDevice = 9999;

// Missing means only that open failed with ENOENT, which lets callers allow absent optional
// attributes. Every other failure is Bad with a readable reason in text.
struct FileText {
    enum Status { Ok, Missing, Bad } status = Missing;
    std::string text;  // Ok: the contents without the trailing newline; Bad: why
};

// Reads a small text file of the kernel's. O_NONBLOCK so that a FIFO planted
// in the tree cannot hang the scan; only regular files are read.
FileText ReadSmallFile(const std::string& path, size_t maxBytes) {
    FileText out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // The result stays Missing with empty text, unlike the other open errors, which become
        // Bad.
        if (errno == ENOENT) return out;
        out.status = FileText::Bad;
        out.text = path + ": cannot be read (" + std::strerror(errno) + ")";
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.status = FileText::Bad;
        out.text = path + ": not a regular file";
        return out;
    }
    // The buffer is one byte larger than maxBytes, so a file of exactly maxBytes fits and a longer
    // one shows itself. For example, with maxBytes 4096 a 5000-byte file fills all 4097 bytes, the
    // loop stops, and got 4097 > 4096 gives Bad.
    std::string text(maxBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read interrupted by a signal is retried; any other error makes the whole file Bad.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            out.status = FileText::Bad;
            out.text = path + ": cannot be read (" + std::strerror(error) + ")";
            return out;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > maxBytes) {
        out.status = FileText::Bad;
        out.text = path + ": larger than " + std::to_string(maxBytes) + " bytes";
        return out;
    }
    text.resize(got);
    // Only one trailing newline is removed: "abc\n\n" keeps "abc\n", which IsPlainLine then
    // rejects.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.status = FileText::Ok;
    out.text = std::move(text);
    return out;
}

// A single-line attribute: no NUL, no line break, no other control character.
// The kernel hands out USB strings as UTF-8, which this leaves alone.
bool IsPlainLine(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so multi-byte UTF-8 text is kept intact.
        return u < 0x20 || u == 0x7F;
    });
}

std::optional<int> ParseDecimal(const std::string& text, int max) {
    // At most six digits keeps value at or below 999999, so the int cannot overflow before max is
    // checked. Leading zeros are accepted ("007" gives 7), and signs, blanks and an empty string
    // are rejected.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// Exactly four hex digits of either case: "04B4" gives 0x04b4, and "4b4" is rejected.
std::optional<uint16_t> ParseHex4(const std::string& text) {
    if (text.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value << 4 | digit;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

bool IsUsbPortPath(const std::string& text) {
    // Rejecting a leading dot also makes text[i - 1] safe, because a dot can then only appear at i
    // > 0. For example "2.4" passes, while "2..4", "1-2" and "2." fail.
    if (text.empty() || text.size() > 32 || text.front() == '.' || text.back() == '.') return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && text[i - 1] == '.') return false;
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return true;
}

namespace {

std::string Hex4(uint16_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out(4, '0');
    // Fills the digits from the last position backwards in lower case, zero-padded: 0x4B4 gives
    // "04b4".
    for (size_t i = 4; i-- > 0; value = static_cast<uint16_t>(value >> 4)) out[i] = digits[value & 0xF];
    return out;
}

// "midiC<c>D<d>" with both numbers in range, nothing else.
bool ParseMidiName(const std::string& name, int& card, int& device) {
    // rfind at position 0 is a prefix test.
    if (name.rfind("midiC", 0) != 0) return false;
    // The first 'D' after the prefix splits the numbers: "midiC1D0" gives card 1 and device 0.
    // "midiCD0" fails because the card part is empty, and "midiC1D0x" fails on the letter.
    const size_t d = name.find('D', 5);
    if (d == std::string::npos) return false;
    const auto c = ParseDecimal(name.substr(5, d - 5), kMaxCardOrDevice);
    const auto v = ParseDecimal(name.substr(d + 1), kMaxCardOrDevice);
    if (!c || !v) return false;
    card = *c;
    device = *v;
    return true;
}

// Card number -> short name, from the first line of each card in
// <proc>/asound/cards: "%2d [%-15s]: <driver> - <short name>".
std::map<int, std::string> ReadCardNames(const std::string& proc) {
    std::map<int, std::string> names;
    const FileText file = ReadSmallFile(proc + "/asound/cards", kMaxCardsFileBytes);
    if (file.status != FileText::Ok) return names;
    size_t start = 0;
    // The <= lets the last line, which no longer ends in a newline, be parsed too; an empty tail
    // line is passed over below.
    while (start <= file.text.size()) {
        size_t end = file.text.find('\n', start);
        if (end == std::string::npos) end = file.text.size();
        const std::string line = file.text.substr(start, end - start);
        start = end + 1;
        size_t i = line.find_first_not_of(' ');
        // Only a card's first line starts, after blanks, with a digit; other lines are passed over
        // here.
        if (i == std::string::npos || line[i] < '0' || line[i] > '9') continue;
        const size_t digitsEnd = line.find_first_not_of("0123456789", i);
        if (digitsEnd == std::string::npos || line.compare(digitsEnd, 2, " [") != 0) continue;
        const auto number = ParseDecimal(line.substr(i, digitsEnd - i), kMaxCardOrDevice);
        const size_t close = line.find("]: ", digitsEnd);
        if (!number || close == std::string::npos) continue;
        // The name is everything after the first " - " following "]: ". For example, " 1 [Synth
        // ]: USB-Audio - Synth 49" maps card 1 to "Synth 49".
        const size_t dash = line.find(" - ", close + 3);
        if (dash == std::string::npos) continue;
        std::string name = line.substr(dash + 3);
        if (!IsPlainLine(name)) continue;
        // A card number listed twice keeps the later name.
        names[*number] = std::move(name);
    }
    return names;
}

// Compares whole path elements, so "/sys/devices2" is not inside "/sys/devices", and a path equal
// to folder counts as inside. Both sides are expected to be canonical, so ".." elements cannot
// step out.
bool IsInside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Reads one attribute of the USB device or card into `out`. A missing file is
// allowed only when `optional`; every other failure sets `why`.
bool ReadAttribute(const fs::path& folder, const char* name, bool optional, std::string& out, std::string& why) {
    // When an optional file is missing, out is left untouched, so its earlier value, normally
    // empty, stays.
    const FileText file = ReadSmallFile((folder / name).string(), kMaxAttributeBytes);
    if (file.status == FileText::Missing) {
        if (optional) return true;
        why = (folder / name).string() + ": missing";
        return false;
    }
    if (file.status == FileText::Bad) {
        why = file.text;
        return false;
    }
    if (!IsPlainLine(file.text)) {
        why = (folder / name).string() + ": not a single line of text";
        return false;
    }
    out = file.text;
    return true;
}

// Fills the USB identity of `device` from its USB device folder.
bool ReadUsbIdentity(const fs::path& usbFolder, ScannedDevice& device, std::string& why) {
    std::string vendor, product, busnum;
    // The four identity attributes are required and the three strings optional. The chain stops at
    // the first failure, whose reason ends up in why.
    if (!ReadAttribute(usbFolder, "idVendor", false, vendor, why) ||
        !ReadAttribute(usbFolder, "idProduct", false, product, why) ||
        !ReadAttribute(usbFolder, "busnum", false, busnum, why) ||
        !ReadAttribute(usbFolder, "devpath", false, device.devpath, why) ||
        !ReadAttribute(usbFolder, "manufacturer", true, device.manufacturer, why) ||
        !ReadAttribute(usbFolder, "product", true, device.product, why) ||
        !ReadAttribute(usbFolder, "serial", true, device.serial, why)) {
        return false;
    }
    const auto vid = ParseHex4(vendor);
    const auto pid = ParseHex4(product);
    // A bus number must be 1 to 999: the parse caps it and zero is refused below.
    const auto bus = ParseDecimal(busnum, 999);
    if (!vid || !pid) {
        why = usbFolder.string() + ": idVendor/idProduct are not 4 hexadecimal digits";
        return false;
    }
    if (!bus || *bus == 0) {
        why = usbFolder.string() + ": busnum is not a bus number";
        return false;
    }
    if (!IsUsbPortPath(device.devpath)) {
        why = usbFolder.string() + ": devpath is not a USB port path";
        return false;
    }
    device.usb = true;
    device.vendorID = *vid;
    device.productID = *pid;
    device.busnum = *bus;
    // For example, bus 1, devpath "2.4", vendor 0x1234, product 0x00ab and no serial give
    // "usb:1:2.4:1234:00ab:", with a trailing colon for the empty serial.
    device.key = "usb:" + std::to_string(device.busnum) + ":" + device.devpath + ":" + Hex4(device.vendorID) + ":" +
                 Hex4(device.productID) + ":" + device.serial;
    return true;
}

// One midiC<c>D<d> entry: the device it belongs to (without its ports), or why not.
std::optional<ScannedDevice> ReadEntry(const Roots& roots, const fs::path& devicesRoot, const std::string& name,
                                       int card, std::string& why) {
    const fs::path classDir = fs::path(roots.sysfs) / "class" / "sound";
    std::error_code ec;
    // canonical follows the class entry's symlink into the device tree; a dangling or unreadable
    // link skips the entry.
    const fs::path resolved = fs::canonical(classDir / name, ec);
    if (ec) {
        why = name + ": cannot resolve its link (" + ec.message() + ")";
        return std::nullopt;
    }
    // A link that resolves outside the canonical devices root is refused, so every later read
    // stays within that tree.
    if (!IsInside(resolved, devicesRoot)) {
        why = name + ": its link leads outside " + devicesRoot.string();
        return std::nullopt;
    }
    const fs::path cardFolder = resolved.parent_path();
    // The node's parent folder must be named after the same card number the entry's name carries.
    if (cardFolder.filename() != "card" + std::to_string(card)) {
        why = name + ": not inside the folder of card " + std::to_string(card);
        return std::nullopt;
    }
    const std::string control = "controlC" + std::to_string(card);
    // symlink_status checks the control entry without following it; an error in looking also
    // counts as not there yet.
    if (!fs::exists(fs::symlink_status(classDir / control, ec))) {
        why = name + ": card " + std::to_string(card) + " not complete yet (no " + control + ")";
        return std::nullopt;
    }

    ScannedDevice device;
    device.card = card;
    std::string detail;
    // The card id may be absent here. It only matters at the end, when no USB device is found
    // above the card.
    if (!ReadAttribute(cardFolder, "id", true, device.cardId, detail)) {
        why = name + ": " + detail;
        return std::nullopt;
    }
    fs::path folder = cardFolder.parent_path();
    // The walk stops at the devices root, on leaving the tree, or after kMaxWalkUp steps. The
    // first folder with both idVendor and idProduct is taken, and if its attributes are malformed
    // the entry fails instead of the walk going higher.
    for (int depth = 0; depth < kMaxWalkUp && IsInside(folder, devicesRoot) && folder != devicesRoot; ++depth) {
        if (fs::exists(folder / "idVendor", ec) && fs::exists(folder / "idProduct", ec)) {
            if (!ReadUsbIdentity(folder, device, detail)) {
                why = name + ": " + detail;
                return std::nullopt;
            }
            return device;
        }
        folder = folder.parent_path();
    }
    if (device.cardId.empty()) {
        why = name + ": card " + std::to_string(card) + " has no id";
        return std::nullopt;
    }
    // A card without USB identity is keyed by its card id alone.
    device.key = "card:" + device.cardId;
    return device;
}

}  // namespace

Roots Roots::fromEnvironment() {
    Roots roots;
    // An unset or empty variable keeps the default.
    auto take = [](const char* variable, std::string& value) {
        const char* set = std::getenv(variable);
        if (set != nullptr && set[0] != '\0') value = set;
    };
    take("ORVA_SYSFS_ROOT", roots.sysfs);
    take("ORVA_DEV_DIR", roots.dev);
    take("ORVA_PROC_ROOT", roots.proc);
    return roots;
}

// For example, bus 1 and devpath "2.4" give "1-2.4".
std::string ScannedDevice::portPath() const { return usb ? std::to_string(busnum) + "-" + devpath : std::string(); }

ScanResult ScanRawMidi(const Roots& roots) {
    ScanResult result;
    const fs::path classDir = fs::path(roots.sysfs) / "class" / "sound";
    std::error_code ec;
    // Resolved once, so every IsInside test compares against the real tree. Without a devices
    // folder the result is empty, with no skip reasons.
    const fs::path devicesRoot = fs::canonical(fs::path(roots.sysfs) / "devices", ec);
    if (ec) return result;  // no device tree: no sound devices at all

    std::vector<std::string> names;
    fs::directory_iterator it(classDir, ec);
    if (ec) {
        // A missing class folder means no sound devices and is not reported; any other listing
        // error is.
        if (ec != std::errc::no_such_file_or_directory) {
            result.skipped.push_back(classDir.string() + ": cannot be listed (" + ec.message() + ")");
        }
        return result;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error during iteration ends the listing, keeping the names gathered so far.
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    // Sorting is by string, so "midiC10D0" comes before "midiC2D0". This is one reason the lowest
    // card number is chosen explicitly below.
    std::sort(names.begin(), names.end());

    const std::map<int, std::string> cardNames = ReadCardNames(roots.proc);
    std::map<std::string, ScannedDevice> byKey;
    for (const std::string& name : names) {
        int card = -1, device = -1;
        if (!ParseMidiName(name, card, device)) continue;  // controlC, pcm, card, seq, timer: not ours
        std::string why;
        std::optional<ScannedDevice> entry = ReadEntry(roots, devicesRoot, name, card, why);
        if (!entry) {
            result.skipped.push_back(why);
            continue;
        }
        auto named = cardNames.find(card);
        if (named != cardNames.end()) entry->cardName = named->second;
        // The node path joins the dev root with the entry's name, independent of where the link
        // resolved.
        PortNode port{card, device, roots.dev + "/" + name};
        auto [slot, added] = byKey.try_emplace(entry->key, std::move(*entry));
        // One device can register several cards. The entry with the lower card number supplies
        // card, cardId and cardName; for example, cards 3 and 1 under one key end with card 1. The
        // USB fields agree anyway, since they make up the key.
        if (!added && card < slot->second.card) {
            slot->second.card = card;
            slot->second.cardId = entry->cardId;
            slot->second.cardName = entry->cardName;
        }
        slot->second.ports.push_back(std::move(port));
    }
    // The map yields devices in key order.
    for (auto& [key, device] : byKey) {
        std::sort(device.ports.begin(), device.ports.end(), [](const PortNode& a, const PortNode& b) {
            return a.card != b.card ? a.card < b.card : a.device < b.device;
        });
        result.devices.push_back(std::move(device));
    }
    return result;
}

namespace {

// The proc entry of a raw MIDI device has a few lines per substream; a
// process's status some dozens.
constexpr size_t kMaxProcEntryBytes = 16 * 1024;

// The decimal number that follows `label` (and blanks or a colon) in `text`;
// 0 when none does.
long NumberAfter(const std::string& text, const char* label) {
    // Only the first occurrence of the label is looked at.
    const auto at = text.find(label);
    if (at == std::string::npos) return 0;
    size_t i = at + std::strlen(label);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':')) ++i;
    long value = 0;
    size_t digits = 0;
    // Up to nine digits are taken, so even a 32-bit long cannot overflow; a longer run is cut to
    // its first nine. For example, "Owner PID    : 1234" gives 1234.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9) {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    return digits == 0 ? 0 : value;
}

// The Owner PID of the port's substream of one direction: "Output <n>"
// sections come first, then "Input <n>". 0 when it does not say.
long OwnerThread(const Roots& roots, const PortNode& port, bool input) {
    const FileText info =
        ReadSmallFile(roots.proc + "/asound/card" + std::to_string(port.card) + "/midi" + std::to_string(port.device),
                      kMaxProcEntryBytes);
    if (info.status != FileText::Ok) return 0;
    const std::string heading = input ? "Input " : "Output ";
    const std::string& text = info.text;
    size_t start = 0;
    bool inSection = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // A line not starting with a blank is a heading: it ends the current section and opens a
        // matching one. With subdevice -1, every section of that direction matches, and the first
        // owner found wins.
        if (line.empty() || line[0] != ' ') {
            inSection = false;
            if (line.rfind(heading, 0) == 0) {
                const long number = NumberAfter(line, heading.c_str());
                inSection = port.subdevice < 0 || number == port.subdevice;
            }
            continue;
        }
        if (inSection && line.find("Owner PID") != std::string::npos) {
            const long pid = NumberAfter(line, "Owner PID");
            // A zero or absent PID keeps the search going into later lines.
            if (pid > 0) return pid;
        }
    }
    return 0;
}

}  // namespace

std::string PortOwner(const Roots& roots, const PortNode& port, bool input) {
    // A port with negative card or device numbers has no proc entry to read.
    if (port.card < 0 || port.device < 0) return {};
    const long id = OwnerThread(roots, port, input);
    if (id <= 0) return {};
    const FileText status = ReadSmallFile(roots.proc + "/" + std::to_string(id) + "/status", kMaxProcEntryBytes);
    // The leading newline matches Tgid only at a line start. When status cannot be read or has no
    // Tgid, the recorded id itself is used.
    const long group = status.status == FileText::Ok ? NumberAfter(status.text, "\nTgid") : 0;
    const long pid = group > 0 ? group : id;
    // Compared against this process's own id, so a port held by any thread of this program reports
    // no owner.
    if (pid == static_cast<long>(::getpid())) return {};
    const FileText comm = ReadSmallFile(roots.proc + "/" + std::to_string(pid) + "/comm", kMaxAttributeBytes);
    std::string name = comm.status == FileText::Ok ? comm.text : std::string();
    // Control characters, including any remaining newline, are removed from the comm name.
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) {
                                  const auto u = static_cast<unsigned char>(c);
                                  return u < 0x20 || u == 0x7F;
                              }),
               name.end());
    // For example, comm "synthd" with process 4321 gives "synthd, PID 4321"; with no readable comm
    // it gives "PID 4321".
    return (name.empty() ? "" : name + ", ") + "PID " + std::to_string(pid);
}

namespace {

// What the kernel names the card of a device without a product string, and
// the device itself: the card's short name where proc gave it, else the name
// snd-usb-audio makes up ("%#04x", so 0x0001 reads 0x01), else the card's id.
std::string NameWithoutProduct(const ScannedDevice& device) {
    if (!device.cardName.empty()) return device.cardName;
    if (device.usb) {
        char name[32];
        // With "%#04x" the width of 4 includes the "0x", so 0x0001 prints "0x01" while 0x1234
        // prints "0x1234".
        std::snprintf(name, sizeof name, "USB Device %#04x:%#04x", device.vendorID, device.productID);
        return name;
    }
    return device.cardId;
}

}  // namespace

std::string DeviceName(const ScannedDevice& device) {
    return device.product.empty() ? NameWithoutProduct(device) : device.product;
}

std::string DefaultPortName(const ScannedDevice& device, int subdevice) {
    std::string base = DeviceName(device);
    // The card's short name holds 31 bytes; a UTF-8 character is not cut.
    constexpr size_t kShortName = 31;
    // Only a product string is cut; a card name or id used as base is kept whole.
    if (!device.product.empty() && base.size() > kShortName) {
        size_t cut = kShortName;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    // Subdevice 0 becomes "MIDI 1".
    return base + " MIDI " + std::to_string(subdevice + 1);
}

}  // namespace orva::platform::midi::rawmidi
