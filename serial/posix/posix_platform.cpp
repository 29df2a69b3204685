// The serial platform on Linux: device files, termios2, modem-control and
// serial-driver ioctls, poll with millisecond deadlines.
//
// Only <asm/termbits.h> is used for line settings (never <termios.h>, whose
// struct of the same name it would clash with): termios2 carries any baud
// rate through BOTHER, and the standard rates through their codes.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "serial/mutex.h"
#include "serial/platform.h"
#include "serial/posix/port_names.h"
#include "serial/posix/posix_system.h"

namespace tclink {
namespace {

// The platform's notes in PlatformPort::flags.
constexpr uint32_t kNullDevice = 1u << 0;         // "NUL": no lock, no settings
constexpr uint32_t kPseudoTerminal = 1u << 1;     // no line framing, no modem lines
constexpr uint32_t kRestoreLowLatency = 1u << 2;  // we set ASYNC_LOW_LATENCY
constexpr uint32_t kRestoreRs485 = 1u << 3;       // we switched RS-485 mode on
// Bits 8 to 15: the port's read-ahead buffer, 1-based; 0 when it has none.
constexpr uint32_t kReadAheadShift = 8;
constexpr uint32_t kReadAheadBits = 0xFFu << kReadAheadShift;

// Unix98 pseudo-terminal slaves have majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// A rate the driver reports back may differ from the one asked for by the
// rounding of the device's divisor; beyond this a UART link fails anyway.
constexpr uint32_t kBaudTolerancePercent = 3;

// Waiting for the transmitter to empty: poll interval, and the slack added
// to twice the line time of the bytes still possibly in the device.
constexpr long kTransmitterPollUs = 200;
constexpr int64_t kTransmitterSlackMs = 20;

const PosixSystem &Sys() { return CurrentPosixSystem(); }

int64_t MonotonicUs() {
    struct timespec now;
    Sys().clockGetTime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t PosixNowMs() { return MonotonicUs() / 1000; }

// The kernel lets a sleep run past its end by the thread's timer slack (50
// microseconds unless the host chose otherwise) so that it can group
// wake-ups. Every exchange sleeps at least twice on its way to the line, so
// the driver's own sleeps are taken with the least slack, and the thread's
// own setting is put back after each.
constexpr unsigned long kSleepSlackNs = 1;

void SleepUs(int64_t microseconds) {
    const int slack = Sys().prctl(PR_GET_TIMERSLACK, 0);
    const bool lowered = slack > static_cast<int>(kSleepSlackNs) &&
                         Sys().prctl(PR_SET_TIMERSLACK, kSleepSlackNs) == 0;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(microseconds / 1000000);
    left.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    while (Sys().nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (lowered) Sys().prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
}

int Fd(const PlatformPort &port) { return static_cast<int>(port.handle); }

int Ioctl(const PlatformPort &port, unsigned long request, void *argument) {
    return Sys().ioctl(Fd(port), request, argument) == 0 ? 0 : errno;
}

bool Unsupported(int error) {
    return error == ENOTTY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// ---------------------------------------------------------------------------
// Read-ahead
//
// Replies are read one byte at a time, and a poll and a read for each byte
// cost some thirty system calls for a reply that is already waiting whole.
// Instead, a read that finds input takes in all that is waiting, up to a
// buffer of the port's own, and the reads after it are served from there.
// Bytes read ahead still count as waiting input, and a flush reads them
// like any other. A port is used by one thread at a time, so only taking
// and giving back a buffer needs the lock.

constexpr int kReadAheadBuffers = 64;
constexpr uint32_t kReadAheadSize = 256;

struct ReadAhead {
    bool taken;
    uint32_t start;  // next byte to hand out
    uint32_t end;    // one past the last byte read
    char bytes[kReadAheadSize];
};

Mutex g_readAheadMutex;
ReadAhead g_readAhead[kReadAheadBuffers];
static_assert(kReadAheadBuffers < 0xFF, "the buffer number must fit its bits of the flags");

// Gives the port a buffer; a port opened when all are taken reads directly.
void TakeReadAhead(PlatformPort *port) {
    MutexLock lock(g_readAheadMutex);
    for (int i = 0; i < kReadAheadBuffers; ++i) {
        if (!g_readAhead[i].taken) {
            g_readAhead[i].taken = true;
            g_readAhead[i].start = g_readAhead[i].end = 0;
            port->flags |= static_cast<uint32_t>(i + 1) << kReadAheadShift;
            return;
        }
    }
}

void GiveBackReadAhead(PlatformPort *port) {
    const uint32_t number = (port->flags & kReadAheadBits) >> kReadAheadShift;
    if (number == 0) return;
    MutexLock lock(g_readAheadMutex);
    g_readAhead[number - 1].taken = false;
    port->flags &= ~kReadAheadBits;
}

ReadAhead *ReadAheadOf(const PlatformPort &port) {
    const uint32_t number = (port.flags & kReadAheadBits) >> kReadAheadShift;
    return number == 0 ? nullptr : &g_readAhead[number - 1];
}

uint32_t Buffered(const ReadAhead *ahead) {
    return ahead == nullptr ? 0 : ahead->end - ahead->start;
}

// Moves up to `count` buffered bytes to `to`; returns how many.
uint32_t TakeBuffered(ReadAhead *ahead, char *to, uint32_t count) {
    const uint32_t available = Buffered(ahead);
    const uint32_t n = available < count ? available : count;
    if (n == 0) return 0;
    std::memcpy(to, ahead->bytes + ahead->start, n);
    ahead->start += n;
    return n;
}

// ---------------------------------------------------------------------------
// Opening

bool IsPseudoTerminal(int fd) {
    struct stat status;
    if (Sys().fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    const unsigned deviceMajor = major(status.st_rdev);
    return deviceMajor >= kPtySlaveMajorFirst && deviceMajor <= kPtySlaveMajorLast;
}

// Asks the serial driver to hand received bytes on at once rather than on
// its next tick. Devices without the request (pseudo-terminals, some USB
// adapters) simply go without.
void RequestLowLatency(PlatformPort *port) {
    struct serial_struct serial;
    if (Ioctl(*port, TIOCGSERIAL, &serial) != 0) return;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (Ioctl(*port, TIOCSSERIAL, &serial) == 0) port->flags |= kRestoreLowLatency;
}

void RestoreLowLatency(const PlatformPort &port) {
    struct serial_struct serial;
    if (Ioctl(port, TIOCGSERIAL, &serial) != 0) return;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    Ioctl(port, TIOCSSERIAL, &serial);
}

void RestoreRs485(const PlatformPort &port) {
    struct serial_rs485 rs485;
    if (Ioctl(port, TIOCGRS485, &rs485) != 0) return;
    rs485.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED);
    Ioctl(port, TIOCSRS485, &rs485);
}

// Keeps every other open through this driver out (flock, which stops root
// too) and every other program that is not root (TIOCEXCL). A file that is
// no terminal has no TIOCEXCL; it fails later, when its line state is read.
int LockExclusively(int fd) {
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? EBUSY : errno;
    }
    if (Sys().ioctl(fd, TIOCEXCL, nullptr) != 0 && errno != ENOTTY) return errno;
    return 0;
}

int PosixOpen(const char *name, PlatformPort *port) {
    char path[kPortPathSize];
    PortNameKind kind;
    const int resolved = ResolvePortName(name, path, sizeof path, &kind);
    if (resolved != 0) return resolved;
    // No controlling terminal: losing the device must never send the host a
    // hang-up signal. Close-on-exec: children must not inherit port and lock.
    // Non-blocking: the open must not wait for carrier; reads and writes
    // wait through poll against their own deadlines.
    const int fd = Sys().open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    port->handle = fd;
    port->flags = 0;
    if (kind == PortNameKind::kNullDevice) {
        port->flags |= kNullDevice;
        port->hasLineSettings = false;
        return 0;
    }
    const int locked = LockExclusively(fd);
    if (locked != 0) {
        Sys().close(fd);
        return locked;
    }
    if (IsPseudoTerminal(fd)) port->flags |= kPseudoTerminal;
    RequestLowLatency(port);
    TakeReadAhead(port);
    return 0;
}

int PosixClose(PlatformPort *port) {
    if ((port->flags & kRestoreRs485) != 0) RestoreRs485(*port);
    if ((port->flags & kRestoreLowLatency) != 0) RestoreLowLatency(*port);
    // A port that is given up drops DTR and RTS, as closing does on other
    // platforms; the kernel would leave them up while any other descriptor
    // holds the device. Pseudo-terminals have neither line.
    if ((port->flags & (kNullDevice | kPseudoTerminal)) == 0) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        Sys().ioctl(Fd(*port), TIOCMBIC, &lines);
    }
    if ((port->flags & kNullDevice) == 0) Sys().ioctl(Fd(*port), TIOCNXCL, nullptr);
    GiveBackReadAhead(port);
    // Linux releases the descriptor (and with it the lock) even when close
    // reports an error, so the port is gone either way.
    const int result = Sys().close(Fd(*port)) == 0 ? 0 : errno;
    port->handle = -1;
    return result;
}

// ---------------------------------------------------------------------------
// Line settings

struct StandardRate {
    uint32_t baud;
    tcflag_t code;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

tcflag_t StandardCode(uint32_t baud) {
    for (const StandardRate &rate : kStandardRates) {
        if (rate.baud == baud) return rate.code;
    }
    return BOTHER;
}

uint32_t RateOfCode(tcflag_t code) {
    for (const StandardRate &rate : kStandardRates) {
        if (rate.code == code) return rate.baud;
    }
    return 0;
}

uint32_t OutputRate(const struct termios2 &line) {
    const tcflag_t code = line.c_cflag & CBAUD;
    return code == BOTHER ? line.c_ospeed : RateOfCode(code);
}

bool ValidCodes(const LineConfig &config) {
    return config.baud >= 1 && config.dataBits >= 5 && config.dataBits <= 8 &&
           config.parity <= kParitySpace && config.stopBits <= kStopTwo;
}

// No canonical input, echo, signals or translation; no software flow
// control; receiver on; modem status lines ignored. Parity is generated and
// the parity bit stripped, but bytes with a parity error are delivered as
// received (no INPCK): the frame check catches them, as it catches any
// other damaged byte.
void MakeRaw(struct termios2 *line) {
    line->c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                               ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
    line->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line->c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN |
                                            NOFLSH | TOSTOP);
    line->c_cflag |= CREAD | CLOCAL;
    line->c_cc[VMIN] = 0;
    line->c_cc[VTIME] = 0;
}

constexpr tcflag_t kFramingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

tcflag_t SizeBits(uint8_t dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

tcflag_t ParityBits(uint8_t parity) {
    switch (parity) {
        case kParityOdd:
            return PARENB | PARODD;
        case kParityEven:
            return PARENB;
        case kParityMark:
            return PARENB | PARODD | CMSPAR;
        case kParitySpace:
            return PARENB | CMSPAR;
        default:
            return 0;
    }
}

// Framing, flow control and speed as asked. One and a half stop bits exist
// only with five data bits, where a UART sends them for CSTOPB.
int SetFraming(struct termios2 *line, const LineConfig &config) {
    if (config.stopBits == kStopOneAndHalf && config.dataBits != 5) return EOPNOTSUPP;
    tcflag_t cflag = line->c_cflag & ~(kFramingBits | CBAUD | CIBAUD);
    cflag |= SizeBits(config.dataBits) | ParityBits(config.parity);
    if (config.stopBits != kStopOne) cflag |= CSTOPB;
    if (config.rts == RtsControl::kHandshake) cflag |= CRTSCTS;
    const tcflag_t code = StandardCode(config.baud);
    cflag |= code;  // CIBAUD 0: input speed follows output speed
    line->c_cflag = cflag;
    line->c_ispeed = config.baud;
    line->c_ospeed = config.baud;
    return 0;
}

// A driver may quietly drop what its hardware lacks (CMSPAR, CRTSCTS) or
// round the rate; read the settings back and refuse what differs.
bool AppliedAsAsked(const struct termios2 &asked, const struct termios2 &applied) {
    if ((asked.c_cflag & kFramingBits) != (applied.c_cflag & kFramingBits)) return false;
    const uint64_t want = OutputRate(asked);
    const uint64_t got = OutputRate(applied);
    const uint64_t difference = want > got ? want - got : got - want;
    return difference * 100 <= want * kBaudTolerancePercent;
}

int SetModemLine(const PlatformPort &port, int line, bool raised) {
    int bits = line;
    return Ioctl(port, raised ? TIOCMBIS : TIOCMBIC, &bits);
}

// RTS raised by the kernel for each transmission and dropped after its last
// bit; refused where the device has no RS-485 mode.
int EnableRs485(PlatformPort *port) {
    struct serial_rs485 rs485;
    std::memset(&rs485, 0, sizeof rs485);
    const int got = Ioctl(*port, TIOCGRS485, &rs485);
    if (got != 0) return Unsupported(got) ? EOPNOTSUPP : got;
    const bool wasEnabled = (rs485.flags & SER_RS485_ENABLED) != 0;
    rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs485.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND);
    const int set = Ioctl(*port, TIOCSRS485, &rs485);
    if (set != 0) return Unsupported(set) ? EOPNOTSUPP : set;
    if (!wasEnabled) port->flags |= kRestoreRs485;
    return 0;
}

int ApplyModemLines(PlatformPort *port, const LineConfig &config) {
    if (config.dtr != DtrControl::kHandshake) {
        const int dtr = SetModemLine(*port, TIOCM_DTR, config.dtr == DtrControl::kEnable);
        if (dtr != 0) return dtr;
    }
    switch (config.rts) {
        case RtsControl::kEnable:
            return SetModemLine(*port, TIOCM_RTS, true);
        case RtsControl::kDisable:
            return SetModemLine(*port, TIOCM_RTS, false);
        case RtsControl::kToggle:
            return EnableRs485(port);
        case RtsControl::kHandshake:
            return 0;  // CRTSCTS drives RTS
    }
    return 0;
}

// A pseudo-terminal holds a speed and the stop bits (network serial clients
// and port bridges read them from it) but no data bits or parity, which the
// kernel keeps at 8 and none, and it has no modem lines. Raw mode, speed and
// stop bits are set; the termios is set only when that changes something,
// since a set that changes nothing can be refused there.
int ApplyPseudoTerminal(const PlatformPort &port, const struct termios2 &current,
                        const LineConfig &config) {
    struct termios2 line = current;
    MakeRaw(&line);
    line.c_cflag &= ~(CBAUD | CIBAUD | CSTOPB);
    if (config.stopBits != kStopOne) line.c_cflag |= CSTOPB;
    line.c_cflag |= StandardCode(config.baud);
    line.c_ispeed = config.baud;
    line.c_ospeed = config.baud;
    if (std::memcmp(&line, &current, sizeof line) == 0) return 0;
    return Ioctl(port, TCSETS2, &line);
}

// A UART makes its rate by dividing its clock by a whole number, and the
// kernel reports the rate asked for rather than the one made. Where the
// device reports its clock (baud_base), the rate it will make is computed
// and a rate that would move by more than the tolerance is refused before
// anything is set. Devices that report no clock pass; their read-back check
// is all there is.
bool RateAttainable(const PlatformPort &port, uint32_t baud) {
    struct serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (Ioctl(port, TIOCGSERIAL, &serial) != 0 || serial.baud_base <= 0) return true;
    const uint64_t base = static_cast<uint64_t>(serial.baud_base);
    uint64_t divisor = (base + baud / 2) / baud;
    if (divisor == 0) divisor = 1;  // the fastest the device makes is its base
    // |base / divisor - baud| <= baud * tolerance, in whole numbers.
    const uint64_t asked = static_cast<uint64_t>(baud) * divisor;
    const uint64_t difference = base > asked ? base - asked : asked - base;
    return difference * 100 <= asked * kBaudTolerancePercent;
}

int PosixReadLineState(const PlatformPort &port) {
    struct termios2 line;
    return Ioctl(port, TCGETS2, &line);
}

int PosixApplyLineState(PlatformPort *port, const LineConfig &config) {
    // DTR handshake has no counterpart on this platform.
    if (!ValidCodes(config) || config.dtr == DtrControl::kHandshake) return EINVAL;
    struct termios2 current;
    const int read = Ioctl(*port, TCGETS2, &current);
    if (read != 0) return read;
    if ((port->flags & kPseudoTerminal) != 0) return ApplyPseudoTerminal(*port, current, config);
    if (!RateAttainable(*port, config.baud)) return EOPNOTSUPP;

    struct termios2 asked = current;
    MakeRaw(&asked);
    const int framed = SetFraming(&asked, config);
    if (framed != 0) return framed;
    const int set = Ioctl(*port, TCSETS2, &asked);
    if (set != 0) return set;
    struct termios2 applied;
    const int reread = Ioctl(*port, TCGETS2, &applied);
    if (reread != 0) return reread;
    if (!AppliedAsAsked(asked, applied)) return EOPNOTSUPP;
    return ApplyModemLines(port, config);
}

// ---------------------------------------------------------------------------
// Status, line control, data

int PosixQueues(const PlatformPort &port, uint32_t *inQueue, uint32_t *outQueue) {
    int waiting = 0;
    int queued = 0;
    const int in = Ioctl(port, FIONREAD, &waiting);
    if (in != 0) return in;
    const int out = Ioctl(port, TIOCOUTQ, &queued);
    if (out != 0) return out;
    *inQueue = static_cast<uint32_t>(waiting) + Buffered(ReadAheadOf(port));
    *outQueue = static_cast<uint32_t>(queued);
    return 0;
}

int PosixSetRts(const PlatformPort &port, bool raised) {
    return SetModemLine(port, TIOCM_RTS, raised);
}

// Deadlines are kept in microseconds so that a wait never ends before its
// full time-out; poll's millisecond argument is rounded up.
int64_t DeadlineUs(uint32_t timeoutMs) { return MonotonicUs() + int64_t{timeoutMs} * 1000; }

// Waits until `fd` is ready for `events` or the deadline passes; returns 0
// when ready, ETIMEDOUT at the deadline, or the error. Polls at least once,
// so what is ready at the deadline is still taken.
int WaitReady(int fd, short events, int64_t deadlineUs) {
    constexpr int64_t kLongestPollMs = 1000000;
    for (;;) {
        const int64_t leftUs = deadlineUs - MonotonicUs();
        const int64_t leftMs = leftUs <= 0 ? 0 : (leftUs + 999) / 1000;
        struct pollfd wait = {fd, events, 0};
        const int ready = Sys().poll(
            &wait, 1, static_cast<int>(leftMs > kLongestPollMs ? kLongestPollMs : leftMs));
        if (ready > 0) return (wait.revents & POLLNVAL) != 0 ? EBADF : 0;
        if (ready < 0 && errno != EINTR) return errno;
        if (ready == 0 && leftMs == 0) return ETIMEDOUT;
    }
}

// Serves what was read ahead first. Polls before each system read: with VMIN
// and VTIME at 0 a terminal read returns 0 both when nothing is waiting and
// at end of file, so only a read that poll found ready can tell end of file
// (a hang-up, or "NUL") from nothing. A read smaller than the read-ahead
// buffer fills the buffer with all that is waiting; a larger one (a flush)
// reads straight into the caller's buffer.
int PosixRead(const PlatformPort &port, char *buffer, uint32_t count, uint32_t timeoutMs,
              uint32_t *got) {
    ReadAhead *ahead = ReadAheadOf(port);
    *got = TakeBuffered(ahead, buffer, count);
    if (*got == count) return 0;
    const int64_t deadline = DeadlineUs(timeoutMs);
    while (*got < count) {
        const int ready = WaitReady(Fd(port), POLLIN, deadline);
        if (ready == ETIMEDOUT) return 0;
        if (ready != 0) return ready;
        const bool viaBuffer = ahead != nullptr && count - *got < kReadAheadSize;
        char *into = viaBuffer ? ahead->bytes : buffer + *got;
        const ssize_t n = Sys().read(Fd(port), into, viaBuffer ? kReadAheadSize : count - *got);
        if (n > 0 && viaBuffer) {
            ahead->start = 0;
            ahead->end = static_cast<uint32_t>(n);
            *got += TakeBuffered(ahead, buffer + *got, count - *got);
        } else if (n > 0) {
            *got += static_cast<uint32_t>(n);
        } else if (n == 0) {
            return 0;  // end of file: nothing more will come
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
    }
    return 0;
}

int PosixWrite(const PlatformPort &port, const char *bytes, uint32_t count, uint32_t timeoutMs,
               uint32_t *written) {
    const int64_t deadline = DeadlineUs(timeoutMs);
    *written = 0;
    while (*written < count) {
        const ssize_t n = Sys().write(Fd(port), bytes + *written, count - *written);
        if (n > 0) {
            *written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const int ready = WaitReady(Fd(port), POLLOUT, deadline);
        if (ready == ETIMEDOUT) return 0;
        if (ready != 0) return ready;
    }
    return 0;
}

// The output queue count leaves out what sits in the UART's FIFO or a USB
// adapter, and on an RS-485 line RTS must not fall before the last bit.
// Where the line status register can be read, poll its transmitter-empty
// bit against a deadline; elsewhere wait the line time of the bytes just
// written, the most that can still be in the device. Pseudo-terminals and
// "NUL" have no transmitter.
int PosixWaitTransmitted(const PlatformPort &port, uint32_t lineTimeMs) {
    if ((port.flags & (kNullDevice | kPseudoTerminal)) != 0) return 0;
    const int64_t deadline =
        DeadlineUs(lineTimeMs) + (int64_t{lineTimeMs} + kTransmitterSlackMs) * 1000;
    for (;;) {
        unsigned int status = 0;
        const int read = Ioctl(port, TIOCSERGETLSR, &status);
        if (read != 0 && Unsupported(read)) {
            SleepUs(static_cast<int64_t>(lineTimeMs) * 1000);
            return 0;
        }
        if (read != 0) return read;
        if ((status & TIOCSER_TEMT) != 0) return 0;
        if (MonotonicUs() >= deadline) return ETIMEDOUT;
        SleepUs(kTransmitterPollUs);
    }
}

void PosixSleepMs(uint32_t milliseconds) { SleepUs(static_cast<int64_t>(milliseconds) * 1000); }

// ---------------------------------------------------------------------------
// The initialisation file

// Non-blocking, so that a FIFO's open does not wait for a writer; then only
// a regular file is kept.
int PosixOpenFile(const char *name, intptr_t *file) {
    int fd;
    do {
        fd = Sys().open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat info;
    if (Sys().fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Sys().close(fd);
        return ENOENT;
    }
    *file = fd;
    return 0;
}

int PosixReadFile(intptr_t file, char *buffer, uint32_t size, uint32_t *got) {
    ssize_t n;
    do {
        n = Sys().read(static_cast<int>(file), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *got = 0;
        return errno;
    }
    *got = static_cast<uint32_t>(n);
    return 0;
}

int PosixCloseFile(intptr_t file) { return Sys().close(static_cast<int>(file)) == 0 ? 0 : errno; }

#define TCLINK_POSIX_ENTRY(field, Name, fallible, Result, Parameters) Posix##Name,
constexpr PlatformOps kPosixPlatform = {TCLINK_PLATFORM_PRIMITIVES(TCLINK_POSIX_ENTRY)};
#undef TCLINK_POSIX_ENTRY

}  // namespace

const PlatformOps &NativePlatform() { return kPosixPlatform; }

}  // namespace tclink
