/*
 * Builds one USB sound card tree from the options and the identity, with one MIDI node pointing at
 * a new pseudo-terminal's slave. plugIn opens the terminal and then lays out the tree. unplug
 * closes the terminal and then removes the card entries but keeps the USB device folder. remove
 * also takes away that folder. laidOut_ records whether the card is present now. everLaidOut_
 * records whether entries may still need removing and whether the card number must move on the
 * next plug.
 */
#include "emulator/orva-device/TerminalLink.h"

#include <cstdio>
#include <filesystem>

namespace orva::emu {

namespace fs = std::filesystem;

TerminalLink::TerminalLink(const DeviceOptions& options, const Identity& identity) : root_(options.root) {
    tree_.root = options.root;
    UsbDeviceEntry usb;
    usb.bus = options.bus;
    usb.devpath = options.portPath;
    usb.vendorID = identity.vendorID;
    usb.productID = identity.productID;
    usb.manufacturer = "Orva";
    usb.product = identity.usbProduct;
    if (!options.serial.empty()) usb.serial = options.serial;
    tree_.usb = usb;
    tree_.card = options.card;
    tree_.shortName = identity.name;
    // For example, name "Q5" and portPath "2.4" give "Orva Q5 at usb-0000:00:14.0-2.4, full
    // speed".
    tree_.longName = "Orva " + identity.name + " at usb-0000:00:14.0-" + options.portPath + ", full speed";
}

TerminalLink::~TerminalLink() { remove(); }

int TerminalLink::nextFreeCard() const {
    const fs::path root = root_;
    // Tries card+1, card+2 and so on, wrapping at 256, and takes the first number with neither a
    // class link nor a proc folder. For example, card 3 with card4 taken gives 5. If all 256 are
    // taken, it falls back to card+1.
    for (int step = 1; step <= 256; ++step) {
        const std::string card = "card" + std::to_string((tree_.card + step) % 256);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(root / "sys/class/sound" / card, ec)) &&
            !fs::exists(root / "proc/asound" / card, ec)) {
            return (tree_.card + step) % 256;
        }
    }
    return (tree_.card + 1) % 256;
}

bool TerminalLink::plugIn(std::string& description) {
    if (laidOut_) return true;
    if (everLaidOut_) tree_.card = nextFreeCard();
    std::string error;
    if (!terminal_.open(error)) {
        std::fprintf(stderr, "orva-device: %s\n", error.c_str());
        return false;
    }
    // The id is cleared so LayOut derives a fresh unique one. The node target is the new slave
    // path, which can differ from one open to the next.
    tree_.cardId.clear();
    tree_.nodeTargets = {terminal_.slavePath()};
    error = LayOut(tree_);
    if (!error.empty()) {
        std::fprintf(stderr, "orva-device: cannot lay out %s\n", error.c_str());
        terminal_.close();
        // Passing false keeps the USB device folder.
        Remove(tree_, false);
        return false;
    }
    laidOut_ = true;
    everLaidOut_ = true;
    const std::string node = root_ + "/dev/snd/midiC" + std::to_string(tree_.card) + "D0";
    description = "card " + std::to_string(tree_.card) + " " + node + " -> " + terminal_.slavePath();
    return true;
}

void TerminalLink::unplug() {
    if (!laidOut_) return;
    // The link dies first, as when the cable is pulled; the kernel's entries follow.
    terminal_.close();
    Remove(tree_, false);
    laidOut_ = false;
    std::printf("orva-device: card %d removed\n", tree_.card);
    std::fflush(stdout);
}

void TerminalLink::remove() {
    if (!everLaidOut_) return;
    terminal_.close();
    Remove(tree_, true);
    laidOut_ = false;
    everLaidOut_ = false;
}

}  // namespace orva::emu
