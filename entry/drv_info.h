// GetDrvInfo, slot 14 of the operation table: the model texts, the banner,
// the work-area size and the line defaults.
#ifndef TCLINK_ENTRY_DRV_INFO_H
#define TCLINK_ENTRY_DRV_INFO_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

int32_t GetDrvInfo(DriverRequest *request);

}  // namespace tclink

#endif  // TCLINK_ENTRY_DRV_INFO_H
