// The module-wide state behind DrvMain: the ended flag, one word for the
// whole library, shared by all instances. EndDrv sets it; nothing clears it
// while the library stays loaded.
#ifndef TCLINK_ENTRY_DRV_MAIN_H
#define TCLINK_ENTRY_DRV_MAIN_H

namespace tclink {

bool DriverEnded();
void SetDriverEnded();

}  // namespace tclink

#endif  // TCLINK_ENTRY_DRV_MAIN_H
