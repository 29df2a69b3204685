// Port names and the devices they stand for, and why a port cannot be
// opened. Shared by the driver and the command-line tools: no logging, no
// allocation.
//
// A name resolves, in this order:
//   "NUL" (exactly)          -> /dev/null, opened without configuration
//   a name containing "/"    -> that path as it stands
//   an entry of that name in the directory $TCLINK_PORTS
//   (default /etc/tclink/ports), typically a symlink to the device
//   "COMn", n >= 1           -> /dev/ttyS(n-1)
//   anything else            -> /dev/<name>
#ifndef TCLINK_SERIAL_POSIX_PORT_NAMES_H
#define TCLINK_SERIAL_POSIX_PORT_NAMES_H

#include <cstddef>

namespace tclink {

// Room for any resolved path, terminator included.
constexpr size_t kPortPathSize = 256;
constexpr const char kPortsDirVariable[] = "TCLINK_PORTS";
constexpr const char kDefaultPortsDir[] = "/etc/tclink/ports";

enum class PortNameKind { kNullDevice, kPath, kPortsEntry, kComNumber, kDevName };

// Writes the device path for `name` into `path` (`size` bytes). Returns 0,
// ENOENT for an empty name, "." or "..", or ENAMETOOLONG when the path does
// not fit.
int ResolvePortName(const char *name, char *path, size_t size, PortNameKind *kind);

enum class PortProblem {
    kNone,        // the port can be opened now
    kBadName,     // the name resolves to no usable path
    kMissing,     // no device at that path
    kBusy,        // held by another open
    kPermission,  // not allowed to open it
    kNotSerial,   // opens, but is no serial device
    kOther        // any other failure; see error
};

struct PortDiagnosis {
    PortProblem problem;
    int error;  // the errno behind the problem, 0 for kNone
    PortNameKind kind;
    char path[kPortPathSize];
};

// Opens the port the way the driver does, without configuring it, and tells
// what stands in the way. Takes and drops the driver's lock for an instant.
PortDiagnosis DiagnosePort(const char *name);

// A short English text for a problem ("busy", "permission denied", ...).
const char *PortProblemText(PortProblem problem);

}  // namespace tclink

#endif  // TCLINK_SERIAL_POSIX_PORT_NAMES_H
