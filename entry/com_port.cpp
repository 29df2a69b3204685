// The adapter between the host's PortSettings record and the port layer.
#include "entry/com_port.h"

#include <cstring>

#include "serial/port.h"

namespace tclink {

uint32_t OpenComPort(const PortSettings &settings, const void *owner) {
    if (std::memchr(settings.name, '\0', sizeof settings.name) == nullptr) return 0;
    uint32_t handle = 0;
    const ComResult result =
        ComOpen(settings.name, settings.baud, static_cast<uint8_t>(settings.dataBits),
                static_cast<uint8_t>(settings.stopBits), static_cast<uint8_t>(settings.parity),
                settings.lineControl, owner, &handle);
    return result == kComDone ? handle : 0;
}

}  // namespace tclink
