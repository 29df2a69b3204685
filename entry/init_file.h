// The instance's initialisation file: an optional text file in the current
// directory whose one setting is the inter-frame gap.
#ifndef TCLINK_ENTRY_INIT_FILE_H
#define TCLINK_ENTRY_INIT_FILE_H

#include "driver_records.h"

namespace tclink {

// Reads the file of the request's instance and stores the last gap it names
// in the work area's IFG. A missing file or a bad line is only logged.
void ReadInitFile(const DriverRequest *request);

}  // namespace tclink

#endif  // TCLINK_ENTRY_INIT_FILE_H
