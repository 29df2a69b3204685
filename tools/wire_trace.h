// Frames on the wire, as the driver writes and reads them, for --trace.
//
// The tool cannot see the line through DrvMain, and a relay between the
// driver and the device would change what is traced (line settings, RTS,
// timing, the exclusive open). So the tclink executable puts its own read()
// and write() in front of the C library's (wire_tap.cpp): the driver, loaded
// with dlopen, calls them, and they hand every byte that passes on the
// traced device to WireTap() before or after the real call. The bytes, the
// order and the times are the driver's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace tclink::tool {

enum class WireDirection { kSent, kReceived };

// Called by the read() and write() of the executable for every byte moved;
// a null pointer while no trace is on.
using WireTapFunction = void (*)(int fd, WireDirection direction, const void *bytes, size_t count);
extern std::atomic<WireTapFunction> g_wireTap;

// While set, the executable's write() refuses (EIO, nothing written) the
// bytes for the descriptors it returns true for: a scan gives up the
// driver's remaining attempts on a silent unit this way.
using WireRefuseFunction = bool (*)(int fd);
extern std::atomic<WireRefuseFunction> g_wireRefuse;

// Refuses writes to the device of `port` from now until WireAllow().
// Returns false when this program has no tap.
bool WireRefuse(const std::string &port);
void WireAllow();

// Starts the trace of the device the driver port name `port` resolves to.
// Lines go through DriverLog::Show (standard error, or above the live
// table). Returns false when the name leads to no device, or when this
// program has no tap (a test linking the library alone).
bool StartWireTrace(const std::string &port);
void StopWireTrace();
bool WireTraceOn();

// The driver's own line about an exchange (a rejected reply, a retry, no
// reply), shown among the frames; false for lines that are no such line.
bool WireTraceNote(const std::string &driverLine, std::string *shown);

}  // namespace tclink::tool
