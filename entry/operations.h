// The handlers of the operation table and the module-wide ended flag.
#ifndef TCLINK_ENTRY_OPERATIONS_H
#define TCLINK_ENTRY_OPERATIONS_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

using Handler = int32_t (*)(DriverRequest *request);

// Start-up and port control.
int32_t ColdStart(DriverRequest *request);
int32_t WarmStart(DriverRequest *request);
int32_t EndDrv(DriverRequest *request);
int32_t CloseCom(DriverRequest *request);
int32_t ReOpenCom(DriverRequest *request);
int32_t GetDrvInfo(DriverRequest *request);
int32_t ChangeDrvParams(DriverRequest *request);

// Gate addressing.
int32_t SingleParse(DriverRequest *request);
int32_t BlockAddressParser(DriverRequest *request);

// Transactions.
int32_t SingleRead(DriverRequest *request);
int32_t BlockRead(DriverRequest *request);
int32_t SingleWrite(DriverRequest *request);
int32_t BlockWrite(DriverRequest *request);

// The ended flag: one word for the whole library, shared by all instances.
// Set by EndDrv; nothing clears it while the library stays loaded.
bool DriverEnded();
void SetDriverEnded();

}  // namespace tclink

#endif  // TCLINK_ENTRY_OPERATIONS_H
