// What the library does when the host unloads it: the ports its instances
// still hold are closed, so that a later load (or any other program) can
// open those devices again. EndDrv leaves the ports of other instances open
// and answers every later request without work, so nothing else could ever
// close them. Linked into the shared library only: the tests that link the
// driver's code statically manage their ports themselves.
#include "serial/port.h"

namespace {

__attribute__((destructor)) void ReleasePortsAtUnload() { tclink::ComCloseAll(); }

}  // namespace
