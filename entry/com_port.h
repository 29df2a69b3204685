// The port as the host records describe it: the adapter between a
// PortSettings record and the port layer, for the operations that open a
// port (ColdStart, ReOpenCom, ChangeDrvParams).
#ifndef TCLINK_ENTRY_COM_PORT_H
#define TCLINK_ENTRY_COM_PORT_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

// Opens and configures the port that `settings` name, for `owner`. Returns
// the handle, or 0 when it cannot (also for a name without a terminator
// within its 12 characters, which is refused, never cut short).
uint32_t OpenComPort(const PortSettings &settings, const void *owner);

}  // namespace tclink

#endif  // TCLINK_ENTRY_COM_PORT_H
