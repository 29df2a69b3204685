// The seam between the serial layer and the operating system.
//
// Everything the port layer, Send, Receive and the stopwatch need from the
// platform goes through one table of primitives. Exactly one implementation
// is compiled into a build (serial/posix on Linux); tests install a table of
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
// keeps with the handle and hands back on every call.
struct PlatformPort {
    intptr_t handle;
    uint32_t flags;
};

// Every fallible primitive returns 0 or a platform error number (errno on
// POSIX). None of them blocks without end.
struct PlatformOps {
    // Resolves a port name, opens the device exclusively for reading and
    // writing. "NUL" opens a device that swallows writes and never delivers.
    int (*open)(const char *name, PlatformPort *port);
    // Releases the device; it is released even when an error is reported.
    int (*close)(PlatformPort *port);
    // Reads the device's current line settings: fails on a device that has
    // none.
    int (*readLineState)(const PlatformPort &port);
    // Puts the line into raw mode with `config`. Refuses (EINVAL or
    // EOPNOTSUPP) what the device cannot do exactly as asked.
    int (*applyLineState)(PlatformPort *port, const LineConfig &config);
    // Bytes received and not yet read, bytes queued and not yet sent.
    int (*queues)(const PlatformPort &port, uint32_t *inQueue, uint32_t *outQueue);
    int (*setRts)(const PlatformPort &port, bool raised);
    int (*setBreak)(const PlatformPort &port, bool on);
    // Returns once `count` bytes arrived or `timeoutMs` passed since the call
    // began, with the bytes that arrived by then in *got (possibly none).
    int (*read)(const PlatformPort &port, char *buffer, uint32_t count, uint32_t timeoutMs,
                uint32_t *got);
    // Hands the bytes to the device; gives up after `timeoutMs` with the
    // bytes taken so far in *written (success, but short).
    int (*write)(const PlatformPort &port, const char *bytes, uint32_t count, uint32_t timeoutMs,
                 uint32_t *written);
    // Once the output queue is empty: waits until the transmitter has sent
    // its last bit. `lineTimeMs` is how long the bytes just written take on
    // the line; the wait is bounded by a small multiple of it.
    int (*waitTransmitted)(const PlatformPort &port, uint32_t lineTimeMs);
    void (*sleepMs)(uint32_t milliseconds);
    // A monotonic millisecond count.
    int64_t (*nowMs)();
};

// The implementation compiled into this build.
const PlatformOps &NativePlatform();

// The table in use. Installing is meant for tests, before the ports they
// use are opened; the table must outlive its use.
const PlatformOps &CurrentPlatform();
void InstallPlatform(const PlatformOps *ops);
void RestoreNativePlatform();

}  // namespace tclink

#endif  // TCLINK_SERIAL_PLATFORM_H
