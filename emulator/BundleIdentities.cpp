#include "emulator/BundleIdentities.h"

namespace orva::emu {

Identity BundleIdentity(Protocol protocol) {
    Identity id;
    id.vendorID = 0x1F3A;
    if (protocol == Protocol::Standard) {
        id.productID = 0x0001;
        id.name = "Orva Q5";
        id.model = "Q5";
        id.uniqueID = 0x51A0C0DE;
        id.inputPortName = id.outputPortName = "ORVA:Q5";
        // The system names a USB-MIDI port after the product string; the
        // programmer finds the Q5 by "ORVA:Q5" in that name.
        id.usbProduct = "ORVA:Q5";
        id.versionMajor = '1';
        id.versionMinor = '0';
        id.versionBuild = '3';
        id.productIDInVersionReply = 0x0001;
    } else {
        id.productID = 0x0108;
        id.name = "Orva K8";
        id.model = "K8";
        id.uniqueID = 0x4B380108;
        id.inputPortName = id.outputPortName = "ORVA:K8";
        id.usbProduct = id.name;
        id.versionMajor = '2';
        id.versionMinor = '0';
        id.versionBuild = '7';
        id.productIDInVersionReply = 0x0108;
    }
    return id;
}

}  // namespace orva::emu
