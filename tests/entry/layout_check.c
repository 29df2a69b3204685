/* The public header compiles as C with the same layout assertions. */
#include "driver_records.h"

int tclink_layout_checked_in_c(void) { return (int)sizeof(DriverState); }
