// The operations that install an instance, end the driver, and open, close
// and reconfigure the instance's port: slots 1, 2, 11, 12, 13 and 15 of the
// operation table.
#ifndef TCLINK_ENTRY_LIFECYCLE_H
#define TCLINK_ENTRY_LIFECYCLE_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

int32_t ColdStart(DriverRequest *request);
int32_t WarmStart(DriverRequest *request);
int32_t EndDrv(DriverRequest *request);
int32_t CloseCom(DriverRequest *request);
int32_t ReOpenCom(DriverRequest *request);
int32_t ChangeDrvParams(DriverRequest *request);

}  // namespace tclink

#endif  // TCLINK_ENTRY_LIFECYCLE_H
