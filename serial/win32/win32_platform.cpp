// The serial platform on Windows: the Win32 communications functions on a
// handle opened with CreateFileA, plain blocking reads and writes bounded by
// the handle's communication time-outs.
//
// Port names: a bare name such as "COM1", "COM12" or "NUL" is a device name
// and is opened in the device namespace ("\\.\COM12"). CreateFileA finds
// COM1 to COM9 and NUL without the prefix, but takes "COM10" and above for
// the name of a file in the current directory; with the prefix every port
// number works alike and no file can stand in for a port. A name that
// already holds a path separator or a colon ("\\.\COM12", "C:\...") is used
// as it stands.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "serial/platform.h"

namespace tclink {
namespace {

// The platform's notes in PlatformPort::flags.
constexpr uint32_t kNullDevice = 1u << 0;  // "NUL": no line state, no time-outs

constexpr char kNullName[] = "NUL";
constexpr char kDeviceNamespace[] = "\\\\.\\";

// Queue sizes asked of the device driver; a driver may keep its own.
constexpr DWORD kInputQueueBytes = 1200;
constexpr DWORD kOutputQueueBytes = 1200;
// Read time-out of a freshly configured port, until reads set their own.
constexpr DWORD kOpenReadTimeoutMs = 1000;
// Replaces a character received with a parity error; unused while
// fErrorChar is off, but a defined value all the same.
constexpr char kParityErrorChar = static_cast<char>(0xFC);

HANDLE Handle(const PlatformPort &port) { return reinterpret_cast<HANDLE>(port.handle); }

// The error of the call that just failed; never 0, so that a failure is
// never taken for success.
int LastError() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : ERROR_GEN_FAILURE;
}

int Result(BOOL done) { return done ? 0 : LastError(); }

// ---------------------------------------------------------------------------
// Opening

bool IsBareDeviceName(const char *name) { return std::strpbrk(name, "\\/:") == nullptr; }

// The name CreateFileA is given; false when it does not fit.
bool DevicePath(const char *name, char *path, size_t size) {
    const char *prefix = IsBareDeviceName(name) ? kDeviceNamespace : "";
    const size_t prefixLength = std::strlen(prefix);
    const size_t nameLength = std::strlen(name);
    if (prefixLength + nameLength + 1 > size) return false;
    std::memcpy(path, prefix, prefixLength);
    std::memcpy(path + prefixLength, name, nameLength + 1);
    return true;
}

// Opens for reading and writing with no sharing: a second open of a port
// that is open fails with ERROR_ACCESS_DENIED. No overlapped operation.
int Win32Open(const char *name, PlatformPort *port) {
    char path[MAX_PATH];
    if (!DevicePath(name, path, sizeof path)) return ERROR_FILENAME_EXCED_RANGE;
    const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    port->handle = reinterpret_cast<intptr_t>(handle);
    port->flags = std::strcmp(name, kNullName) == 0 ? kNullDevice : 0;
    port->hasLineSettings = (port->flags & kNullDevice) == 0;
    return 0;
}

int Win32Close(PlatformPort *port) {
    const int result = Result(CloseHandle(Handle(*port)));
    port->handle = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    return result;
}

// ---------------------------------------------------------------------------
// Line settings

bool ValidCodes(const LineConfig &config) {
    return config.baud >= 1 && config.dataBits >= 5 && config.dataBits <= 8 &&
           config.parity <= kParitySpace && config.stopBits <= kStopTwo;
}

DWORD DtrControlValue(DtrControl dtr) {
    switch (dtr) {
        case DtrControl::kEnable:
            return DTR_CONTROL_ENABLE;
        case DtrControl::kHandshake:
            return DTR_CONTROL_HANDSHAKE;
        case DtrControl::kDisable:
            break;
    }
    return DTR_CONTROL_DISABLE;
}

DWORD RtsControlValue(RtsControl rts) {
    switch (rts) {
        case RtsControl::kEnable:
            return RTS_CONTROL_ENABLE;
        case RtsControl::kHandshake:
            return RTS_CONTROL_HANDSHAKE;
        case RtsControl::kToggle:
            return RTS_CONTROL_TOGGLE;
        case RtsControl::kDisable:
            break;
    }
    return RTS_CONTROL_DISABLE;
}

BOOL ReadCommState(HANDLE handle, DCB *dcb) {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    return GetCommState(handle, dcb);
}

// Binary mode, parity checked, no flow control of any kind but what the
// DTR and RTS settings ask for, errors that do not abort reads and writes,
// and the framing asked. Every field not named here (XON/XOFF limits and
// characters, EofChar, EvtChar) keeps the value the device reported.
void SetLine(DCB *dcb, const LineConfig &config) {
    dcb->BaudRate = config.baud;
    dcb->fBinary = TRUE;
    dcb->fParity = TRUE;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDtrControl = DtrControlValue(config.dtr);
    dcb->fDsrSensitivity = FALSE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    dcb->fRtsControl = RtsControlValue(config.rts);
    dcb->fAbortOnError = FALSE;
    dcb->ByteSize = config.dataBits;
    dcb->Parity = config.parity;      // NOPARITY .. SPACEPARITY, the same codes
    dcb->StopBits = config.stopBits;  // ONESTOPBIT .. TWOSTOPBITS, the same codes
    dcb->ErrorChar = kParityErrorChar;
}

// Reads return after ReadTotalTimeoutConstant at the latest; writes have no
// time-out of their own until a write sets one.
BOOL SetOpenTimeouts(HANDLE handle) {
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = kOpenReadTimeoutMs;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(handle, &timeouts);
}

int Win32ReadLineState(const PlatformPort &port) {
    DCB dcb;
    return Result(ReadCommState(Handle(port), &dcb));
}

int Win32ApplyLineState(PlatformPort *port, const LineConfig &config) {
    if (!ValidCodes(config)) return ERROR_INVALID_PARAMETER;
    const HANDLE handle = Handle(*port);
    DCB dcb;
    if (!ReadCommState(handle, &dcb)) return LastError();
    if (!SetOpenTimeouts(handle)) return LastError();
    SetLine(&dcb, config);
    if (!SetCommState(handle, &dcb)) return LastError();
    // A request only: the driver may keep queues of its own size.
    SetupComm(handle, kInputQueueBytes, kOutputQueueBytes);
    return 0;
}

// ---------------------------------------------------------------------------
// Status, line control

int Win32Queues(const PlatformPort &port, uint32_t *inQueue, uint32_t *outQueue) {
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!ClearCommError(Handle(port), &errors, &status)) return LastError();
    *inQueue = status.cbInQue;
    *outQueue = status.cbOutQue;
    return 0;
}

int Win32SetRts(const PlatformPort &port, bool raised) {
    return Result(EscapeCommFunction(Handle(port), raised ? SETRTS : CLRRTS));
}

// ---------------------------------------------------------------------------
// Data

// Reads and writes are bounded by the handle's time-outs. Each call sets
// the one it needs when it differs from what the handle holds, so a run of
// reads with the same time-out costs one query each and no change.
//
// A read time-out of 0 would make every field 0, which Windows takes as "no
// time-out": a read would wait for its bytes without end. Instead 0 asks for
// what has arrived already (an interval time-out of MAXDWORD with the totals
// at 0 returns at once).
void SetReadTimeout(COMMTIMEOUTS *timeouts, uint32_t timeoutMs) {
    timeouts->ReadIntervalTimeout = timeoutMs == 0 ? MAXDWORD : 0;
    timeouts->ReadTotalTimeoutMultiplier = 0;
    timeouts->ReadTotalTimeoutConstant = timeoutMs;
}

// A write time-out of 0 would mean none; the shortest bounded one is 1 ms.
void SetWriteTimeout(COMMTIMEOUTS *timeouts, uint32_t timeoutMs) {
    timeouts->WriteTotalTimeoutMultiplier = 0;
    timeouts->WriteTotalTimeoutConstant = timeoutMs == 0 ? 1 : timeoutMs;
}

bool SameTimeouts(const COMMTIMEOUTS &a, const COMMTIMEOUTS &b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// "NUL" has no time-outs: its reads end at once and its writes never wait.
int PrepareTimeouts(const PlatformPort &port, void (*set)(COMMTIMEOUTS *, uint32_t),
                    uint32_t timeoutMs) {
    if ((port.flags & kNullDevice) != 0) return 0;
    COMMTIMEOUTS current;
    if (!GetCommTimeouts(Handle(port), &current)) return LastError();
    COMMTIMEOUTS wanted = current;
    set(&wanted, timeoutMs);
    if (SameTimeouts(wanted, current)) return 0;
    return Result(SetCommTimeouts(Handle(port), &wanted));
}

int Win32Read(const PlatformPort &port, char *buffer, uint32_t count, uint32_t timeoutMs,
              uint32_t *got) {
    *got = 0;
    const int prepared = PrepareTimeouts(port, SetReadTimeout, timeoutMs);
    if (prepared != 0) return prepared;
    DWORD read = 0;
    if (!ReadFile(Handle(port), buffer, count, &read, nullptr)) return LastError();
    *got = read;
    return 0;
}

int Win32Write(const PlatformPort &port, const char *bytes, uint32_t count, uint32_t timeoutMs,
               uint32_t *written) {
    *written = 0;
    const int prepared = PrepareTimeouts(port, SetWriteTimeout, timeoutMs);
    if (prepared != 0) return prepared;
    DWORD done = 0;
    if (!WriteFile(Handle(port), bytes, count, &done, nullptr)) return LastError();
    *written = done;
    return 0;
}

// Windows reports no transmitter-empty state for a port: once the output
// queue is empty, the most that can still be in the device is the bytes just
// written, so wait their line time. "NUL" has no transmitter.
int Win32WaitTransmitted(const PlatformPort &port, uint32_t lineTimeMs) {
    if ((port.flags & kNullDevice) == 0) Sleep(lineTimeMs);
    return 0;
}

void Win32SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

// The performance counter: monotonic, with far finer steps than the tick
// count's 10 to 16 ms, which would make short gaps look unkept.
int64_t Win32NowMs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const int64_t perSecond = frequency.QuadPart;
    const int64_t ticks = counter.QuadPart;
    return ticks / perSecond * 1000 + ticks % perSecond * 1000 / perSecond;
}

// ---------------------------------------------------------------------------
// The initialisation file

// Only a file on a disk counts: a pipe or a device under the name is
// refused like a missing file (a directory does not open at all).
int Win32OpenFile(const char *name, intptr_t *file) {
    const HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return ERROR_FILE_NOT_FOUND;
    }
    *file = reinterpret_cast<intptr_t>(handle);
    return 0;
}

int Win32ReadFile(intptr_t file, char *buffer, uint32_t size, uint32_t *got) {
    DWORD read = 0;
    const BOOL done = ::ReadFile(reinterpret_cast<HANDLE>(file), buffer, size, &read, nullptr);
    *got = done ? read : 0;
    return Result(done);
}

int Win32CloseFile(intptr_t file) { return Result(CloseHandle(reinterpret_cast<HANDLE>(file))); }

#define TCLINK_WIN32_ENTRY(field, Name, fallible, Result, Parameters) Win32##Name,
constexpr PlatformOps kWin32Platform = {TCLINK_PLATFORM_PRIMITIVES(TCLINK_WIN32_ENTRY)};
#undef TCLINK_WIN32_ENTRY

}  // namespace

const PlatformOps &NativePlatform() { return kWin32Platform; }

}  // namespace tclink
