/*
 * Reads each port node's card control device to split the node into one port per subdevice, and
 * steers a later open toward one of them. LayOutSubdevices replaces device.ports with the expanded
 * list. OpenSubdevice passes a port's subdevice number to the control device as a preference, and
 * IsSubdevice checks afterwards which subdevice the open actually got. Each control descriptor is
 * opened and closed within the same call.
 */
#include "platform/midi/rawmidi/ControlDevice.h"

#include <fcntl.h>
#include <sound/asound.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orva::platform::midi::rawmidi {

namespace {

// A USB-MIDI interface has at most 16 ports per direction; a control device
// claiming more is not believed.
constexpr unsigned kMaxSubdevices = 16;

// The control node sits in the same folder as the port node: a node "/dev/snd/midiC1D0" of card 1
// gives "/dev/snd/controlC1", and a node without a slash gives a bare "controlC1".
std::string ControlPath(const PortNode& port) {
    const size_t slash = port.node.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : port.node.substr(0, slash + 1);
    return folder + "controlC" + std::to_string(port.card);
}

int OpenControl(Opener& opener, const PortNode& port) {
    // A port without a known card or device number has no control device to ask, so callers take
    // the path where the kernel picks the subdevice.
    if (port.card < 0 || port.device < 0) return -ENODEV;
    return opener.open(ControlPath(port).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool Ask(Opener& opener, int control, const PortNode& port, unsigned subdevice, bool input, snd_rawmidi_info& info) {
    // Zeroed first so that no field of an earlier request or answer is carried into this one.
    info = snd_rawmidi_info{};
    info.device = static_cast<unsigned>(port.device);
    info.subdevice = subdevice;
    info.stream = input ? SNDRV_RAWMIDI_STREAM_INPUT : SNDRV_RAWMIDI_STREAM_OUTPUT;
    return opener.ioctl(control, SNDRV_CTL_IOCTL_RAWMIDI_INFO, &info) == 0;
}

// A name field of the kernel's: up to its size, one line of printable text.
std::string Text(const unsigned char* field, size_t size) {
    const char* chars = reinterpret_cast<const char*>(field);
    std::string out(chars, strnlen(chars, size));
    // Any control byte (below 0x20, or DEL) rejects the whole name rather than being stripped, so
    // the caller falls back to another name; "Port\n1" gives an empty string.
    const bool plain = std::none_of(out.begin(), out.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    return plain ? out : std::string();
}

// The subdevice's own name, else the device's.
std::string NameOf(const snd_rawmidi_info& info) {
    std::string name = Text(info.subname, sizeof info.subname);
    return name.empty() ? Text(info.name, sizeof info.name) : name;
}

}  // namespace

void LayOutSubdevices(Opener& opener, ScannedDevice& device) {
    std::vector<PortNode> ports;
    for (const PortNode& node : device.ports) {
        const int control = OpenControl(opener, node);
        snd_rawmidi_info in{}, out{};
        // A direction the device lacks answers ENXIO (or ENOENT): no substreams.
        const int inAnswer = control >= 0 ? (Ask(opener, control, node, 0, true, in) ? 0 : -1) : -1;
        const int outAnswer = control >= 0 ? (Ask(opener, control, node, 0, false, out) ? 0 : -1) : -1;
        // Neither direction answered: the node stays one port with subdevice -1, which
        // OpenSubdevice takes as no preference and IsSubdevice as nothing to check.
        if (inAnswer != 0 && outAnswer != 0) {
            if (control >= 0) opener.close(control);
            PortNode port = node;
            port.subdevice = -1;
            port.hasInput = port.hasOutput = true;
            port.inputName = port.outputName = DefaultPortName(device, 0);
            ports.push_back(std::move(port));
            continue;
        }
        // Counts are clamped so that a bogus answer cannot make more than 16 ports per direction;
        // 4 inputs and 2 outputs give ports 0 to 3, of which 2 and 3 are input only.
        const unsigned inputs = inAnswer == 0 ? std::min(in.subdevices_count, kMaxSubdevices) : 0;
        const unsigned outputs = outAnswer == 0 ? std::min(out.subdevices_count, kMaxSubdevices) : 0;
        for (unsigned sub = 0; sub < std::max(inputs, outputs); ++sub) {
            PortNode port = node;
            port.subdevice = static_cast<int>(sub);
            port.hasInput = sub < inputs;
            port.hasOutput = sub < outputs;
            snd_rawmidi_info info{};
            const std::string fallback = DefaultPortName(device, static_cast<int>(sub));
            if (port.hasInput) {
                // Each subdevice is asked again for its own name; a refusal or an unprintable name
                // falls back to the kernel's default name for that index.
                port.inputName = Ask(opener, control, node, sub, true, info) ? NameOf(info) : std::string();
                if (port.inputName.empty()) port.inputName = fallback;
            }
            if (port.hasOutput) {
                port.outputName = Ask(opener, control, node, sub, false, info) ? NameOf(info) : std::string();
                if (port.outputName.empty()) port.outputName = fallback;
            }
            // Marks ports laid out from the control device's answers, unlike the single fallback
            // port above.
            port.controlAnswered = true;
            ports.push_back(std::move(port));
        }
        // Reached only when at least one direction answered, so control is open here.
        opener.close(control);
    }
    device.ports = std::move(ports);
}

int OpenSubdevice(Opener& opener, const PortNode& port, int flags) {
    int control = -1;
    if (port.subdevice >= 0) {
        control = OpenControl(opener, port);
        int wanted = port.subdevice;
        // If the preference is refused, the node is still opened and the kernel picks; IsSubdevice
        // then tells whether it picked the wanted one.
        if (control >= 0 && opener.ioctl(control, SNDRV_CTL_IOCTL_RAWMIDI_PREFER_SUBDEVICE, &wanted) != 0) {
            opener.close(control);
            control = -1;
        }
    }
    const int fd = opener.open(port.node.c_str(), flags);
    // The control descriptor stays open across the node's open, because the preference holds only
    // while it is open.
    if (control >= 0) opener.close(control);
    return fd;
}

bool IsSubdevice(Opener& opener, int fd, const PortNode& port, bool input) {
    if (port.subdevice < 0) return true;
    snd_rawmidi_info info{};
    info.stream = input ? SNDRV_RAWMIDI_STREAM_INPUT : SNDRV_RAWMIDI_STREAM_OUTPUT;
    // A descriptor that does not answer the info ioctl, such as a terminal, is accepted as it is.
    if (opener.ioctl(fd, SNDRV_RAWMIDI_IOCTL_INFO, &info) != 0) return true;
    return info.subdevice == static_cast<unsigned>(port.subdevice);
}

}  // namespace orva::platform::midi::rawmidi
