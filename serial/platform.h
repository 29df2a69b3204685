// The seam between the driver and the operating system.
//
// Everything the driver needs from the platform goes through one table of
// primitives: the serial device, the clock and sleeps, and the reading of
// one small file. Exactly one implementation is compiled into a build
// (serial/posix on Linux, serial/win32 on Windows); tests install a table of
// their own that wraps it to count calls, inject faults and fake time.
#ifndef TCLINK_SERIAL_PLATFORM_H
#define TCLINK_SERIAL_PLATFORM_H

#include <cstdint>

namespace tclink {

enum class DtrControl : uint8_t { kDisable, kEnable, kHandshake };
enum class RtsControl : uint8_t { kDisable, kEnable, kHandshake, kToggle };

// Parity and stop-bit codes as the host records carry them.
enum ParityCode : uint8_t { kParityNone, kParityOdd, kParityEven, kParityMark, kParitySpace };
enum StopBitsCode : uint8_t { kStopOne, kStopOneAndHalf, kStopTwo };

// The line settings a port is opened with.
struct LineConfig {
    uint32_t baud;
    uint8_t dataBits;  // 5 to 8
    uint8_t parity;    // ParityCode
    uint8_t stopBits;  // StopBitsCode
    DtrControl dtr;
    RtsControl rts;
};

// An open device as the platform sees it: its handle (a descriptor on
// POSIX) and the platform's own notes about the device, which the port layer
// keeps with the handle and hands back on every call. `hasLineSettings` is
// the one note the port layer reads: false for a device that swallows
// writes and has no line, time-outs or settings ("NUL").
struct PlatformPort {
    intptr_t handle;
    uint32_t flags;
    bool hasLineSettings;
};

// Every primitive, once: its field name, its name as the platforms and the
// fault platform spell their functions, whether it can fail, its result
// and its parameters. The table's fields, the fault platform's list of
// primitives and every table of functions are made from this list, so they
// cannot fall out of step.
//
// Every fallible primitive returns 0 or a platform error number (errno on
// POSIX, GetLastError() on Windows). None of them blocks without end.
//
//   open             Resolves a port name and opens the device exclusively
//                    for reading and writing; "NUL" opens a device without
//                    line settings that swallows writes and never delivers.
//   close            Releases the device; released even when an error is
//                    reported.
//   readLineState    Reads the device's line settings: fails on a device
//                    that has none.
//   applyLineState   Puts the line into raw mode with the settings. Refuses
//                    (EINVAL or EOPNOTSUPP) what the device cannot do
//                    exactly as asked.
//   queues           Bytes received and not yet read, bytes queued and not
//                    yet sent.
//   setRts           Raises or lowers RTS.
//   read             Returns once `count` bytes arrived or `timeoutMs`
//                    passed since the call began, with the bytes that
//                    arrived by then in *got (possibly none).
//   write            Hands the bytes to the device; gives up after
//                    `timeoutMs` with the bytes taken so far in *written
//                    (success, but short).
//   waitTransmitted  Once the output queue is empty: waits until the
//                    transmitter has sent its last bit. `lineTimeMs` is how
//                    long the bytes just written take on the line; the wait
//                    is bounded by a small multiple of it.
//   sleepMs          Sleeps; never ends early.
//   nowMs            A monotonic millisecond count.
//   openFile         Opens an existing regular file for reading without
//                    waiting: anything else under the name (a directory, a
//                    FIFO, a device) is refused like a missing file.
//   readFile         Reads up to `size` bytes; *got 0 at the end.
//   closeFile        Releases the file.
#define TCLINK_PLATFORM_PRIMITIVES(X)                                                              \
    X(open, Open, true, int, (const char *name, PlatformPort *port))                               \
    X(close, Close, true, int, (PlatformPort * port))                                              \
    X(readLineState, ReadLineState, true, int, (const PlatformPort &port))                         \
    X(applyLineState, ApplyLineState, true, int, (PlatformPort * port, const LineConfig &config))  \
    X(queues, Queues, true, int,                                                                   \
      (const PlatformPort &port, uint32_t *inQueue, uint32_t *outQueue))                           \
    X(setRts, SetRts, true, int, (const PlatformPort &port, bool raised))                          \
    X(read, Read, true, int,                                                                       \
      (const PlatformPort &port, char *buffer, uint32_t count, uint32_t timeoutMs, uint32_t *got)) \
    X(write, Write, true, int,                                                                     \
      (const PlatformPort &port, const char *bytes, uint32_t count, uint32_t timeoutMs,            \
       uint32_t *written))                                                                         \
    X(waitTransmitted, WaitTransmitted, true, int,                                                 \
      (const PlatformPort &port, uint32_t lineTimeMs))                                             \
    X(sleepMs, SleepMs, false, void, (uint32_t milliseconds))                                      \
    X(nowMs, NowMs, false, int64_t, ())                                                            \
    X(openFile, OpenFile, true, int, (const char *name, intptr_t *file))                           \
    X(readFile, ReadFile, true, int, (intptr_t file, char *buffer, uint32_t size, uint32_t *got))  \
    X(closeFile, CloseFile, true, int, (intptr_t file))

struct PlatformOps {
#define TCLINK_PLATFORM_FIELD(field, Name, fallible, Result, Parameters) Result(*field) Parameters;
    TCLINK_PLATFORM_PRIMITIVES(TCLINK_PLATFORM_FIELD)
#undef TCLINK_PLATFORM_FIELD
};

// A table of functions named by a prefix and the primitive's name, e.g.
// PosixOpen, PosixClose, ...:
//   #define POSIX_ENTRY(field, Name, fallible, Result, Parameters) Posix##Name,
//   constexpr PlatformOps kPosixPlatform = {TCLINK_PLATFORM_PRIMITIVES(POSIX_ENTRY)};

// The implementation compiled into this build.
const PlatformOps &NativePlatform();

// The table in use. Installing is meant for tests, before the ports they
// use are opened; the table must outlive its use.
const PlatformOps &CurrentPlatform();
void InstallPlatform(const PlatformOps *ops);
void RestoreNativePlatform();

}  // namespace tclink

#endif  // TCLINK_SERIAL_PLATFORM_H
