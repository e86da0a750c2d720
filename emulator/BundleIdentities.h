#pragma once
// The identities of the controllers that the default bundle's orva.plist names:
// the Orva Q5 with the standard bootloader and the Orva K8 with the TL8 one. The
// built-in emulated device of --emulate and orva-device play them.
#include "emulator/EmulatedDevice.h"

namespace orva::emu {

Identity BundleIdentity(Protocol protocol);

}  // namespace orva::emu
