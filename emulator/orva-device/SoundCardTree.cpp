/*
 * Writes, under a scratch root, the sysfs folders, class links, dev/snd nodes and proc/asound
 * entries of one sound card, and removes them again. Files are written through a temporary file
 * and a rename, and links replace whatever was there before. The USB path also creates hub
 * folders, but only where they are missing, so several cards can share one bus. LayOut and Remove
 * take a flock on proc/asound while they pick the card id and rewrite the shared cards listing, so
 * two processes using the same root do not overwrite each other's entries.
 */
#include "emulator/orva-device/SoundCardTree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace orva::emu {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostController = "sys/devices/pci0000:00/0000:00:14.0";

// Four lowercase hex digits with no prefix, for example 0x1a2b gives "1a2b", as idVendor and
// idProduct hold them.
std::string Hex4(uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// Writes a whole file under a temporary name and renames it into place, so a
// reader (or another device process) never sees half of it.
bool WriteFile(const fs::path& path, const std::string& text) {
    // The process id in the temporary name keeps two processes writing the same file from sharing
    // a temporary file.
    const fs::path temporary = path.string() + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    std::error_code ec;
    // rename replaces any existing file at `path` in one step.
    fs::rename(temporary, path, ec);
    return !ec;
}

bool Link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    // An existing link is removed first because create_symlink fails when the name is taken. A
    // failed remove does not count, because create_symlink resets `ec`.
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    return !ec;
}

// Splits a devpath on dots, for example "2.4" gives {"2", "4"}. An empty devpath gives no ports.
std::vector<std::string> Ports(const std::string& devpath) {
    std::vector<std::string> ports;
    std::stringstream in(devpath);
    for (std::string part; std::getline(in, part, '.');) ports.push_back(part);
    return ports;
}

// The kernel's default card id: the last word of the short name, letters and
// digits only, a leading digit prefixed by the name's first letter (or 'D').
std::string DefaultCardId(const std::string& shortName) {
    // Example: "Orva Q5" gives "Q5", and "Orva 5X" gives "O5X". The 15-character cap is applied
    // before the prefix, so an id can reach 16 characters.
    const size_t space = shortName.find_last_of(' ');
    const std::string word = space == std::string::npos ? shortName : shortName.substr(space + 1);
    std::string id;
    for (char c : word) {
        if (std::isalnum(static_cast<unsigned char>(c)) && id.size() < 15) id += c;
    }
    if (!id.empty() && std::isdigit(static_cast<unsigned char>(id[0]))) {
        const char first = shortName.empty() ? 'D' : shortName[0];
        id.insert(id.begin(), std::isalpha(static_cast<unsigned char>(first)) ? first : 'D');
    }
    // An empty result, or one starting with "card", becomes "Default", so the id link can never
    // clash with the card<N> folders.
    if (id.empty() || id.rfind("card", 0) == 0) id = "Default";
    return id;
}

// Holds an exclusive lock on proc/asound while two device processes under one
// root update its shared entries (cards, the id links).
class AsoundLock {
public:
    // The lock lasts until the descriptor is closed in the destructor. If the folder cannot be
    // opened, no lock is taken and the section runs unlocked.
    explicit AsoundLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~AsoundLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    AsoundLock(const AsoundLock&) = delete;
    AsoundLock& operator=(const AsoundLock&) = delete;

private:
    int fd_;
};

// proc/asound/cards without the lines of `card`, plus `entry` (both lines)
// when given, ordered by card number.
bool RewriteCards(const fs::path& asound, int card, const std::string& entry) {
    std::map<int, std::string> cards;
    std::ifstream in(asound / "cards");
    // Each line belongs to the last line before it that starts, after spaces, with a number. Lines
    // before any such line are dropped, and so is the "no soundcards" placeholder.
    int current = -1;
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && std::isdigit(static_cast<unsigned char>(line[first]))) {
            current = std::atoi(line.c_str() + first);
        }
        if (current >= 0 && current != card && line != "--- no soundcards ---") cards[current] += line + "\n";
    }
    // A std::map keyed by card number keeps the output sorted, and a new entry replaces all the
    // old lines of that card.
    if (!entry.empty()) cards[card] = entry;
    std::string text;
    for (const auto& [number, lines] : cards) text += lines;
    // When no card is left, the placeholder is written instead of an empty file.
    if (text.empty()) text = "--- no soundcards ---\n";
    return WriteFile(asound / "cards", text);
}

}  // namespace

std::string UsbDeviceFolder(const SoundCardTree& tree) {
    if (!tree.usb) return {};
    const std::string bus = std::to_string(tree.usb->bus);
    // Each port adds one nested folder. For example, bus 1 with devpath "2.4" gives
    // .../usb1/1-2/1-2.4.
    fs::path folder = fs::path(tree.root) / kHostController / ("usb" + bus);
    std::string name = bus + "-";
    const std::vector<std::string> ports = Ports(tree.usb->devpath);
    for (size_t i = 0; i < ports.size(); ++i) {
        name += (i ? "." : "") + ports[i];
        folder /= name;
    }
    return folder.string();
}

std::string CardFolder(const SoundCardTree& tree) {
    const std::string card = "card" + std::to_string(tree.card);
    // A USB card sits under its interface folder, for example .../1-2.4/1-2.4:1.0/sound/card0. A
    // virtual card sits under devices/virtual/sound.
    if (!tree.usb) return (fs::path(tree.root) / "sys/devices/virtual/sound" / card).string();
    const fs::path usb = UsbDeviceFolder(tree);
    return (usb / (usb.filename().string() + ":" + tree.cardInterface) / "sound" / card).string();
}

std::string LayOut(SoundCardTree& tree) {
    const fs::path root = tree.root;
    const fs::path classDir = root / "sys/class/sound";
    const fs::path devDir = root / "dev/snd";
    const fs::path asound = root / "proc/asound";
    const fs::path cardFolder = CardFolder(tree);
    const std::string c = std::to_string(tree.card);
    std::error_code ec;
    // All four folders are made before anything is written, so a failure here leaves no files
    // behind.
    for (const fs::path& folder : {classDir, devDir, asound, cardFolder}) {
        fs::create_directories(folder, ec);
        if (ec) return folder.string() + ": " + ec.message();
    }

    if (tree.usb) {
        // The root hub and every hub on the way carry their own identity, as on
        // a real bus: a reader must stop at the first device above the card.
        const UsbDeviceEntry& usb = *tree.usb;
        const std::string bus = std::to_string(usb.bus);
        fs::path folder = root / kHostController / ("usb" + bus);
        auto identify = [&](const fs::path& at, const std::string& vid, const std::string& pid,
                            const std::string& devpath) {
            return WriteFile(at / "idVendor", vid + "\n") && WriteFile(at / "idProduct", pid + "\n") &&
                   WriteFile(at / "busnum", bus + "\n") && WriteFile(at / "devpath", devpath + "\n");
        };
        // The root hub's identity is written only when it is missing, since another card's layout
        // may already have made it. The returned text names what failed.
        if (!fs::exists(folder / "idVendor") && !identify(folder, "1d6b", "0002", "0")) return "root hub";
        const std::vector<std::string> ports = Ports(usb.devpath);
        std::string name = bus + "-", devpath;
        // Every port but the last is a hub. With "2.4" there is one hub folder, 1-2, whose devpath
        // is "2".
        for (size_t i = 0; i + 1 < ports.size(); ++i) {
            name += (i ? "." : "") + ports[i];
            devpath += (i ? "." : "") + ports[i];
            folder /= name;
            if (!fs::exists(folder / "idVendor") && !identify(folder, "05e3", "0608", devpath)) return "hub";
        }
        const fs::path device = UsbDeviceFolder(tree);
        // Unlike the hubs, the device's own identity is rewritten on each layout.
        if (!identify(device, Hex4(usb.vendorID), Hex4(usb.productID), usb.devpath)) return device.string();
        // The optional strings and the two interface folders are best effort: their errors do not
        // fail the layout.
        if (usb.manufacturer) WriteFile(device / "manufacturer", *usb.manufacturer + "\n");
        if (usb.product) WriteFile(device / "product", *usb.product + "\n");
        if (usb.serial) WriteFile(device / "serial", *usb.serial + "\n");
        const std::string interface = device.filename().string() + ":";
        fs::create_directories(device / (interface + "1.0"), ec);
        fs::create_directories(device / (interface + "1.1"), ec);
        WriteFile(device / (interface + "1.0") / "bInterfaceSubClass", "01\n");  // audio control
        WriteFile(device / (interface + "1.1") / "bInterfaceSubClass", "03\n");  // MIDI streaming
    }

    {
        AsoundLock lock(asound);
        // When no id is given, the candidates are base, base_1, base_2 and so on, up to 255, until
        // none is taken in proc/asound. symlink_status counts a dangling link as taken. The search
        // runs under the lock so two processes cannot pick the same id.
        if (tree.cardId.empty()) {
            const std::string base = DefaultCardId(tree.shortName);
            tree.cardId = base;
            for (int n = 1; fs::exists(fs::symlink_status(asound / tree.cardId)) && n < 256; ++n) {
                tree.cardId = base + "_" + std::to_string(n);
            }
        }
        const fs::path procCard = asound / ("card" + c);
        fs::create_directories(procCard, ec);
        WriteFile(procCard / "id", tree.cardId + "\n");
        for (int d = 0; d < tree.midiDevices; ++d) {
            WriteFile(procCard / ("midi" + std::to_string(d)),
                      tree.shortName + "\n\nOutput 0\n  Tx bytes     : 0\nInput 0\n  Rx bytes     : 0\n");
        }
        // The id link is relative ("card<c>"), so it stays valid wherever the root lives.
        Link("card" + c, asound / tree.cardId);
        char first[32];
        // This gives lines such as " 0 [Q5             ]: USB-Audio - Orva Q5". The second line,
        // indented 22 spaces, holds the long name, or the short name when the long one is empty.
        std::snprintf(first, sizeof first, "%2d [%-15s]: ", tree.card, tree.cardId.c_str());
        const std::string driver = tree.usb ? "USB-Audio" : "VirMIDI";
        if (!RewriteCards(asound, tree.card,
                          first + driver + " - " + tree.shortName + "\n                      " +
                              (tree.longName.empty() ? tree.shortName : tree.longName) + "\n")) {
            return (asound / "cards").string();
        }
    }

    if (!WriteFile(cardFolder / "id", tree.cardId + "\n") || !WriteFile(cardFolder / "number", c + "\n")) {
        return cardFolder.string();
    }
    // The class links sit two levels under sys, so "../.." plus the folder's path relative to sys
    // reaches the card folder, for example ../../devices/virtual/sound/card0.
    const fs::path fromClass = fs::path("../..") / fs::relative(cardFolder, root / "sys");
    for (int d = 0; d < tree.midiDevices; ++d) {
        const std::string midi = "midiC" + c + "D" + std::to_string(d);
        fs::create_directories(cardFolder / midi, ec);
        // The minor number is card*32 + 8 + d, so card 1, device 0 gives "116:40".
        WriteFile(cardFolder / midi / "dev", "116:" + std::to_string(tree.card * 32 + 8 + d) + "\n");
        // A node link is made only for devices with a non-empty target at their index.
        if (static_cast<size_t>(d) < tree.nodeTargets.size() && !tree.nodeTargets[static_cast<size_t>(d)].empty()) {
            if (!Link(tree.nodeTargets[static_cast<size_t>(d)], devDir / midi)) return (devDir / midi).string();
        }
        if (!Link(fromClass / midi, classDir / midi)) return (classDir / midi).string();
    }
    if (!Link(fromClass, classDir / ("card" + c))) return "card link";
    if (tree.control) {
        const std::string control = "controlC" + c;
        fs::create_directories(cardFolder / control, ec);
        // The control minor is card*32, so card 1 gives "116:32".
        WriteFile(cardFolder / control / "dev", "116:" + std::to_string(tree.card * 32) + "\n");
        if (!Link(fromClass / control, classDir / control)) return (classDir / control).string();
    }
    return {};
}

void Remove(const SoundCardTree& tree, bool usbDevice) {
    const fs::path root = tree.root;
    const fs::path classDir = root / "sys/class/sound";
    const fs::path asound = root / "proc/asound";
    const std::string c = std::to_string(tree.card);
    std::error_code ec;
    fs::remove(classDir / ("controlC" + c), ec);
    for (int d = 0; d < tree.midiDevices; ++d) {
        const std::string midi = "midiC" + c + "D" + std::to_string(d);
        fs::remove(classDir / midi, ec);
        fs::remove(root / "dev/snd" / midi, ec);
    }
    fs::remove(classDir / ("card" + c), ec);
    fs::remove_all(CardFolder(tree), ec);
    {
        AsoundLock lock(asound);
        // The id link is removed only while it still points at this card's folder, since another
        // card may hold an id with the same name.
        if (!tree.cardId.empty() && fs::read_symlink(asound / tree.cardId, ec) == fs::path("card" + c)) {
            fs::remove(asound / tree.cardId, ec);
        }
        fs::remove_all(asound / ("card" + c), ec);
        // The listing is rewritten only when it exists, so removing from an empty root does not
        // create one.
        if (fs::exists(asound / "cards", ec)) RewriteCards(asound, tree.card, {});
    }
    // The bus and hub folders stay because other cards may share them.
    if (usbDevice && tree.usb) fs::remove_all(UsbDeviceFolder(tree), ec);
}

}  // namespace orva::emu
