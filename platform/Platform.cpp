/*
 * Returns the one process-wide Platform, created on first call with every pointer null.
 */
#include "platform/Platform.h"

namespace orva::platform {

Platform& current() {
    static Platform instance;
    return instance;
}

}  // namespace orva::platform
