// The port layer: the driver's only access to the serial line.
//
// Ports are named by 32-bit handles that are never 0; a handle that is
// closed, stale or made up is recognised and refused. No operation logs:
// the callers turn results into log lines and status codes.
#ifndef TCLINK_SERIAL_PORT_H
#define TCLINK_SERIAL_PORT_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

// Results of the port layer.
constexpr int32_t kComDone = 0;
constexpr int32_t kComOpenFailed = 1;       // device did not open
constexpr int32_t kComShortWrite = 2;       // fewer bytes written than asked
constexpr int32_t kComStateUnreadable = 4;  // line settings could not be read
constexpr int32_t kComStateRefused = 5;     // line settings refused
constexpr int32_t kComIoFailed = 7;         // read, write or close failed; no byte

// How many ports may be open at once, across all instances.
constexpr int kMaxOpenPorts = 64;
// Read time-out of a freshly opened port.
constexpr int32_t kOpenReadTimeoutMs = 1000;
// A reply time-out of 0 units makes each read wait at most this long.
constexpr int32_t kZeroTimeoutReadMs = 1000;
// Each read of a flush waits at most this long.
constexpr int32_t kFlushReadTimeoutMs = 50;
constexpr int32_t kFlushChunk = 512;
// A whole flush ends after this long, however much input keeps arriving.
constexpr int64_t kFlushDeadlineMs = 300;

// Opens and configures the port that `settings` name, for `owner`. Returns
// the handle, or 0 when it cannot (also for a name without a terminator
// within its 12 characters, which is refused, never cut short).
uint32_t OpenComPort(const PortSettings &settings, const void *owner);

// Opens `name` exclusively and configures it; 0, 1, 4 or 5. "NUL" opens
// without configuration. `lineControl` selects DTR and RTS handling.
int32_t ComOpen(const char *name, uint16_t baud, uint8_t dataBits, uint8_t stopBits, uint8_t parity,
                uint16_t lineControl, const void *owner, uint32_t *handle);

// 0, or 7 when the close failed or the handle is not open. The handle is
// given up either way.
int32_t ComClose(uint32_t handle);

// Sets the read time-out to `units` x 10 ms and returns the previous one in
// 10 ms units (truncated), or 0 when the port has no time-outs ("NUL"), the
// handle is not open, or `units` is negative (then nothing changes).
int32_t ComSetReadTimeout(uint32_t handle, int32_t units);

// Discards input waiting on the port, for at most kFlushDeadlineMs; 0, or
// 1 when its last platform call failed. The port's read time-out is left exactly as it was.
int32_t ComFlushInput(uint32_t handle);

// 0, 2 (written holds the smaller count) or 7.
int32_t ComWrite(uint32_t handle, const char *bytes, int32_t count, int32_t *written);

// Reads `count` bytes, each platform read waiting at most the read
// time-out; 0, or 7 when a read failed or delivered nothing (total holds
// the bytes read before).
int32_t ComRead(uint32_t handle, char *buffer, int32_t count, int32_t *total);

// Holds a break on the line for `milliseconds`; 0, or 7 for a handle that
// is not open.
int32_t ComBreak(int32_t milliseconds, uint32_t handle);
int32_t ComSleep(int32_t milliseconds);

// Closes every port that is open, whoever opened it: for the library's
// unload, when no handle may outlive the code that knows it.
void ComCloseAll();

// The handle is open and was opened for `owner`.
bool ComIsOwnedBy(uint32_t handle, const void *owner);

// Bytes received and not read, bytes queued and not sent; 0 or 7 (also on
// a device that is not a serial port).
int32_t ComQueueStatus(uint32_t handle, uint32_t *inQueue, uint32_t *outQueue);

// Raises or lowers RTS; 0, or 7 on a device without modem lines.
int32_t ComSetRts(uint32_t handle, bool raised);

// How long `bytes` characters take on the line at the port's settings,
// rounded up to whole milliseconds.
uint32_t ComLineTimeMs(uint32_t handle, uint32_t bytes);

// After the output queue was found empty: waits, bounded, until the last of
// `bytes` just written has left the transmitter; 0 or 7.
int32_t ComWaitTransmitted(uint32_t handle, uint32_t bytes);

}  // namespace tclink

#endif  // TCLINK_SERIAL_PORT_H
