// The instance's initialisation file: an optional text file in the current
// directory whose one setting is the inter-frame gap.
#ifndef TCLINK_ENTRY_INIT_FILE_H
#define TCLINK_ENTRY_INIT_FILE_H

#include <cstddef>
#include <cstdint>

#include "driver_records.h"

namespace tclink {

// Base name of the file: TCLINK<instance>.INT and TCLINK.INT.
constexpr const char kInitFileBase[] = "TCLINK";

// Room for the longest name: the base, the largest 32-bit number, ".INT" and
// the terminator.
constexpr size_t kInitFileNameSize = 21;

// Opens the first of "<base><instance, two digits at least>.INT",
// "<base><instance>.INT" and "<base>.INT" that can be opened for reading.
// The name that was tried last stays in `name`. Returns the descriptor, or -1
// when none of the three can be opened.
int OpenInitFile(const char *base, char (&name)[kInitFileNameSize], uint32_t instance);

// Reads the file of the request's instance and stores the last gap it names
// in the work area's IFG. A missing file or a bad line is only logged.
void ReadInitFile(const DriverRequest *request);

// Matches one upper-cased line against " IFG = %u" with the standard
// scanning rules: white space anywhere a blank stands, an optional sign,
// decimal digits, anything after them ignored. The value wraps modulo 2^32
// and a minus sign negates it modulo 2^32, as an unsigned conversion does.
bool ScanGapLine(const char *line, uint32_t *value);

}  // namespace tclink

#endif  // TCLINK_ENTRY_INIT_FILE_H
