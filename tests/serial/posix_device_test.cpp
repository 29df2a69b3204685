// The POSIX platform against a simulated UART: a pseudo-terminal carries
// the bytes, and the system-call table answers the serial-driver requests
// the way a real device would, so the exact requests can be checked.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver_records.h"
#include "protocol/frame.h"
#include "pty_pair.h"
#include "serial/link.h"
#include "serial/port.h"
#include "serial/posix/posix_system.h"
#include "support/log_recorder.h"

namespace tclink {
namespace {

using testing::operator<<;
using testing::Clock;
using testing::LogRecorder;
using testing::MsSince;
using testing::PtyPair;

// What the simulated device can do and what it was asked.
struct FakeUart {
    // The device starts in cooked terminal state (CR translation, XON flow, parity check, echo,
    // canonical input, 38400 baud, 8 bits, VMIN 1), so each check on the applied line proves that
    // the open cleared or replaced that setting.
    FakeUart() {
        std::memset(&line, 0, sizeof line);
        line.c_iflag = ICRNL | IXON | INPCK;
        line.c_oflag = OPOST | ONLCR;
        line.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        line.c_cflag = B38400 | CS8 | CREAD | HUPCL;
        line.c_cc[VMIN] = 1;
        std::memset(&rs485, 0, sizeof rs485);
    }

    // Abilities and quirks.
    bool hasSerialInfo = true;
    // TIOCSSERIAL then fails with EPERM, while TIOCGSERIAL still answers.
    bool refusesSerialSet = false;
    bool hasRs485 = true;
    bool hasLineStatus = true;
    int busyLineStatusPolls = 0;  // -1: the transmitter never empties
    // TCSETS2 then silently drops CMSPAR, as a device without mark or space parity would.
    bool dropsMarkSpace = false;
    // When non-zero, TCSETS2 stores this rate as both speeds instead of the one asked for.
    uint32_t roundsRateTo = 0;
    int baudBase = 0;  // the clock TIOCGSERIAL reports; 0: none
    // Any ioctl with this request number fails with failingErrno before it is handled.
    unsigned long failingRequest = 0;
    int failingErrno = EIO;

    // Device state.
    struct termios2 line;
    // DTR and RTS start raised, so the open must lower whichever line the line-control word leaves
    // off.
    int modem = TIOCM_DTR | TIOCM_RTS;
    int serialFlags = 0;
    struct serial_rs485 rs485;

    // Record.
    int openFlags = 0;
    int lineStatusPolls = 0;
    std::vector<unsigned long> requests;

    // Each request is recorded before it can fail, so Asked and the order checks also see requests
    // that were refused.
    int Ioctl(int fd, unsigned long request, void *argument) {
        requests.push_back(request);
        if (request == failingRequest) {
            errno = failingErrno;
            return -1;
        }
        switch (request) {
            case TCGETS2:
                std::memcpy(argument, &line, sizeof line);
                return 0;
            case TCSETS2:
                return SetLine(*static_cast<struct termios2 *>(argument));
            case TIOCMBIS:
                modem |= *static_cast<int *>(argument);
                return 0;
            case TIOCMBIC:
                modem &= ~*static_cast<int *>(argument);
                return 0;
            case TIOCGSERIAL:
                if (!hasSerialInfo) return Refuse(ENOTTY);
                std::memset(argument, 0, sizeof(struct serial_struct));
                static_cast<struct serial_struct *>(argument)->flags = serialFlags;
                static_cast<struct serial_struct *>(argument)->baud_base = baudBase;
                return 0;
            case TIOCSSERIAL:
                if (!hasSerialInfo) return Refuse(ENOTTY);
                if (refusesSerialSet) return Refuse(EPERM);
                serialFlags = static_cast<struct serial_struct *>(argument)->flags;
                return 0;
            case TIOCGRS485:
                if (!hasRs485) return Refuse(ENOTTY);
                std::memcpy(argument, &rs485, sizeof rs485);
                return 0;
            case TIOCSRS485:
                if (!hasRs485) return Refuse(ENOTTY);
                std::memcpy(&rs485, argument, sizeof rs485);
                return 0;
            // Returns an empty transmitter only after busyLineStatusPolls polls. With 3, polls one
            // to three report busy and the fourth reports TEMT, which makes busy + 1 polls; with
            // -1 it never reports empty.
            case TIOCSERGETLSR: {
                if (!hasLineStatus) return Refuse(ENOTTY);
                ++lineStatusPolls;
                const bool empty =
                    busyLineStatusPolls >= 0 && lineStatusPolls > busyLineStatusPolls;
                *static_cast<unsigned int *>(argument) = empty ? TIOCSER_TEMT : 0;
                return 0;
            }
            // Requests the fake does not model, such as TIOCEXCL, reach the real pseudo-terminal.
            default:
                return RealPosixSystem().ioctl(fd, request, argument);
        }
    }

    // Stores what the device actually made of the request, so a port that reads the line back
    // after setting it can see any difference.
    int SetLine(struct termios2 asked) {
        if (dropsMarkSpace) asked.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
        if (roundsRateTo != 0) asked.c_ospeed = asked.c_ispeed = roundsRateTo;
        line = asked;
        return 0;
    }

    static int Refuse(int error) {
        errno = error;
        return -1;
    }

    bool Asked(unsigned long request) const {
        return std::find(requests.begin(), requests.end(), request) != requests.end();
    }
};

// The system-call table holds plain function pointers, so the stubs reach the current fake through
// this global, which UartScope sets and clears.
FakeUart *g_uart = nullptr;

int UartOpen(const char *path, int flags) {
    g_uart->openFlags = flags;
    return RealPosixSystem().open(path, flags);
}

// Reports the pseudo-terminal as the first 16550 port.
int UartFstat(int fd, struct stat *status) {
    // The device number is overwritten after the real call, so every other field still describes
    // the pseudo-terminal.
    const int result = RealPosixSystem().fstat(fd, status);
    status->st_rdev = makedev(4, 64);
    return result;
}

int UartIoctl(int fd, unsigned long request, void *argument) {
    return g_uart->Ioctl(fd, request, argument);
}

// Installs a FakeUart behind the platform for its lifetime; the device is
// the slave of a fresh pair, named "COM1".
class UartScope {
public:
    // The table copy is a member, so it stays valid for as long as it is installed. Destruction
    // installs null and clears g_uart.
    UartScope() {
        g_uart = &uart;
        table_ = RealPosixSystem();
        table_.open = UartOpen;
        table_.fstat = UartFstat;
        table_.ioctl = UartIoctl;
        InstallPosixSystem(&table_);
    }
    ~UartScope() {
        InstallPosixSystem(nullptr);
        g_uart = nullptr;
    }

    int32_t Open(uint16_t baud, uint8_t dataBits, uint8_t stopBits, uint8_t parity,
                 uint16_t lineControl, uint32_t *handle) {
        // The scope itself is passed as the owner token.
        return ComOpen(pair.name().c_str(), baud, dataBits, stopBits, parity, lineControl, this,
                       handle);
    }

    PtyPair pair;
    FakeUart uart;

private:
    PosixSystem table_{};
};

// The framing bits the line cases compare, with all other c_cflag bits masked off.
constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

struct LineCase {
    const char *label;
    uint16_t baud;
    uint8_t dataBits;
    uint8_t stopBits;
    uint8_t parity;
    tcflag_t framing;
    tcflag_t speedCode;
};

class UartLineSettingsTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(UartLineSettingsTest, AppliesRawModeWithTheFramingAsked) {
    const LineCase &c = GetParam();
    UartScope scope;
    uint32_t handle = 0;
    ASSERT_EQ(scope.Open(c.baud, c.dataBits, c.stopBits, c.parity, 0x0303, &handle), kComDone);
    const struct termios2 &line = scope.uart.line;
    EXPECT_EQ(line.c_cflag & kFraming, c.framing);
    EXPECT_EQ(line.c_cflag & CBAUD, c.speedCode);
    // CIBAUD clear means the input speed is not set separately from the output speed.
    EXPECT_EQ(line.c_cflag & CIBAUD, 0u);  // input speed follows output speed
    if (c.speedCode == BOTHER) {
        EXPECT_EQ(line.c_ospeed, c.baud);
        EXPECT_EQ(line.c_ispeed, c.baud);
    }
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(line.c_cflag & HUPCL, static_cast<tcflag_t>(HUPCL));  // not named: kept
    EXPECT_EQ(line.c_iflag & (ICRNL | IXON | INPCK | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // VMIN and VTIME both 0 mean the terminal layer never waits by itself, so read timeouts must
    // come from the port layer.
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    EXPECT_EQ(ComClose(handle), kComDone);
}

// Stop code 1 sets CSTOPB only with 5 data bits, where it means one and a half stop bits; code 2
// sets CSTOPB for two. Rates without a standard code use BOTHER and carry the exact speed in
// c_ospeed and c_ispeed.
const LineCase kLineCases[] = {
    {"Defaults9600_7E2", 9600, 7, 2, 2, CS7 | PARENB | CSTOPB, B9600},
    {"Odd7O1", 19200, 7, 0, 1, CS7 | PARENB | PARODD, B19200},
    {"Mark8M1", 9600, 8, 0, 3, CS8 | PARENB | PARODD | CMSPAR, B9600},
    {"Space8S1", 9600, 8, 0, 4, CS8 | PARENB | CMSPAR, B9600},
    {"FiveBitsOneAndHalfStop", 110, 5, 1, 0, CS5 | CSTOPB, B110},
    {"SixBits", 300, 6, 0, 0, CS6, B300},
    {"CustomRate12345", 12345, 8, 0, 0, CS8, BOTHER},
    {"CustomRate1", 1, 8, 0, 0, CS8, BOTHER},
    {"CustomRate65535", 65535, 8, 2, 0, CS8 | CSTOPB, BOTHER},
};

INSTANTIATE_TEST_SUITE_P(Lines, UartLineSettingsTest, ::testing::ValuesIn(kLineCases),
                         testing::CaseLabel());

struct RefusalCase {
    const char *label;
    uint16_t baud;
    uint8_t dataBits;
    uint8_t stopBits;
    uint8_t parity;
    uint16_t lineControl;
    void (*quirk)(FakeUart &uart);
    int32_t result;
};

class UartRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// What the device would quietly do otherwise is refused, and the device is
// given back.
TEST_P(UartRefusalTest, RefusesWhatTheDeviceCannotDoAsAsked) {
    const RefusalCase &c = GetParam();
    UartScope scope;
    c.quirk(scope.uart);
    uint32_t handle = 7;
    EXPECT_EQ(scope.Open(c.baud, c.dataBits, c.stopBits, c.parity, c.lineControl, &handle),
              c.result);
    if (c.result == kComDone) {
        EXPECT_EQ(ComClose(handle), kComDone);
        return;
    }
    EXPECT_EQ(handle, 0u);
    // Assigning a fresh fake keeps the same object, so g_uart still points at it, but all quirks
    // and records are reset.
    scope.uart = FakeUart();
    EXPECT_EQ(scope.Open(9600, 7, 2, 2, 0x0303, &handle), kComDone);
    ComClose(handle);
}

void AsIs(FakeUart &) {}

// A rate rounded from 12345 to 12336 (9 off) is accepted, while one rounded to 11000 (1345 off) is
// refused. One and a half stop bits with 8 data bits are refused because CSTOPB can only give two
// there.
const RefusalCase kRefusals[] = {
    {"OneAndHalfStopWith8Bits", 9600, 8, 1, 0, 0x0303, AsIs, kComStateRefused},
    {"MarkParityDropped", 9600, 8, 0, 3, 0x0303, [](FakeUart &uart) { uart.dropsMarkSpace = true; },
     kComStateRefused},
    {"RateRoundedFarOff", 12345, 8, 0, 0, 0x0303, [](FakeUart &uart) { uart.roundsRateTo = 11000; },
     kComStateRefused},
    {"RateRoundedWithinTolerance", 12345, 8, 0, 0, 0x0303,
     [](FakeUart &uart) { uart.roundsRateTo = 12336; }, kComDone},
    {"SettingsRefused", 9600, 7, 2, 2, 0x0303,
     [](FakeUart &uart) { uart.failingRequest = TCSETS2; }, kComStateRefused},
    {"SettingsUnreadable", 9600, 7, 2, 2, 0x0303,
     [](FakeUart &uart) { uart.failingRequest = TCGETS2; }, kComStateUnreadable},
    {"DtrLineFails", 9600, 7, 2, 2, 0x0303, [](FakeUart &uart) { uart.failingRequest = TIOCMBIS; },
     kComStateRefused},
    {"RtsToggleWithoutRs485", 9600, 7, 2, 2, 0x2000, [](FakeUart &uart) { uart.hasRs485 = false; },
     kComStateRefused},
    {"DtrHandshake", 9600, 7, 2, 2, 0x8000, AsIs, kComStateRefused},
    // A 16550 divides 115200 by a whole number, and its driver reports the
    // rate asked for, not the one made: 10000 would run at 9600, 31250 at
    // 28800, 65535 at 57600.
    {"Rate10000On16550", 10000, 8, 0, 0, 0x0303, [](FakeUart &uart) { uart.baudBase = 115200; },
     kComStateRefused},
    {"Rate31250On16550", 31250, 8, 0, 0, 0x0303, [](FakeUart &uart) { uart.baudBase = 115200; },
     kComStateRefused},
    {"Rate65535On16550", 65535, 8, 0, 0, 0x0303, [](FakeUart &uart) { uart.baudBase = 115200; },
     kComStateRefused},
    {"RateAboveTheClock", 60000, 8, 0, 0, 0x0303, [](FakeUart &uart) { uart.baudBase = 50000; },
     kComStateRefused},
    {"Rate9600On16550", 9600, 7, 2, 2, 0x0303, [](FakeUart &uart) { uart.baudBase = 115200; },
     kComDone},
    {"Rate57600On16550", 57600, 8, 0, 0, 0x0303, [](FakeUart &uart) { uart.baudBase = 115200; },
     kComDone},
    {"Rate110On16550", 110, 7, 2, 2, 0x0303, [](FakeUart &uart) { uart.baudBase = 115200; },
     kComDone},
    {"Rate31250OnAFineClock", 31250, 8, 0, 0, 0x0303,
     [](FakeUart &uart) { uart.baudBase = 24000000; }, kComDone},
};

INSTANTIATE_TEST_SUITE_P(Refusals, UartRefusalTest, ::testing::ValuesIn(kRefusals),
                         testing::CaseLabel());

struct ModemCase {
    const char *label;
    uint16_t lineControl;
    int modem;
    bool rtsctsFlow;
    bool rs485;
};

class UartModemLinesTest : public ::testing::TestWithParam<ModemCase> {};

TEST_P(UartModemLinesTest, SetsDtrAndRtsHandling) {
    const ModemCase &c = GetParam();
    UartScope scope;
    uint32_t handle = 0;
    ASSERT_EQ(scope.Open(9600, 7, 2, 2, c.lineControl, &handle), kComDone);
    EXPECT_EQ(scope.uart.modem, c.modem);
    EXPECT_EQ((scope.uart.line.c_cflag & CRTSCTS) != 0, c.rtsctsFlow);
    EXPECT_EQ((scope.uart.rs485.flags & SER_RS485_ENABLED) != 0, c.rs485);
    if (c.rs485) {
        EXPECT_NE(scope.uart.rs485.flags & SER_RS485_RTS_ON_SEND, 0u);
        EXPECT_EQ(scope.uart.rs485.flags & SER_RS485_RTS_AFTER_SEND, 0u);
    }
    ComClose(handle);
    EXPECT_EQ(scope.uart.rs485.flags & SER_RS485_ENABLED, 0u);  // as it was before the open
    // Given up, the port drops both lines, whoever else holds the device.
    EXPECT_EQ(scope.uart.modem & (TIOCM_DTR | TIOCM_RTS), 0);
}

// With the RTS handshake, CRTSCTS is set and RTS is left raised for the driver to drive. With the
// RTS toggle, RTS stays raised while RS485 mode drives it on send and drops it afterwards.
const ModemCase kModemCases[] = {
    {"BothOn", 0x0303, TIOCM_DTR | TIOCM_RTS, false, false},
    {"BothOff", 0x0000, 0, false, false},
    {"DtrOnly", 0x0101, TIOCM_DTR, false, false},
    {"RtsHandshakeLeavesRtsToTheDriver", 0x1000, TIOCM_RTS, true, false},
    {"RtsToggleThroughRs485", 0x2000, TIOCM_RTS, false, true},
};

INSTANTIATE_TEST_SUITE_P(Lines, UartModemLinesTest, ::testing::ValuesIn(kModemCases),
                         testing::CaseLabel());

TEST(UartOpen, OpensExclusivelyWithoutControllingTerminalOrInheritance) {
    UartScope scope;
    uint32_t handle = 0;
    ASSERT_EQ(scope.Open(9600, 7, 2, 2, 0x0303, &handle), kComDone);
    // O_NONBLOCK lets the open return without waiting for the carrier, and O_NOCTTY keeps the
    // device from becoming the process's controlling terminal.
    EXPECT_EQ(scope.uart.openFlags & (O_ACCMODE | O_NOCTTY | O_CLOEXEC | O_NONBLOCK),
              O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    EXPECT_TRUE(scope.uart.Asked(TIOCEXCL));
    ComClose(handle);
}

struct LowLatencyCase {
    const char *label;
    bool hasSerialInfo;
    bool refusesSet;
    bool initiallyOn;
    bool onWhileOpen;
    bool onAfterClose;
};

class UartLowLatencyTest : public ::testing::TestWithParam<LowLatencyCase> {};

TEST_P(UartLowLatencyTest, AsksForLowLatencyAndPutsTheSettingBack) {
    const LowLatencyCase &c = GetParam();
    UartScope scope;
    scope.uart.hasSerialInfo = c.hasSerialInfo;
    scope.uart.refusesSerialSet = c.refusesSet;
    scope.uart.serialFlags = c.initiallyOn ? ASYNC_LOW_LATENCY : 0;
    uint32_t handle = 0;
    ASSERT_EQ(scope.Open(9600, 7, 2, 2, 0x0303, &handle), kComDone);
    EXPECT_EQ((scope.uart.serialFlags & ASYNC_LOW_LATENCY) != 0, c.onWhileOpen);
    EXPECT_EQ(ComClose(handle), kComDone);
    EXPECT_EQ((scope.uart.serialFlags & ASYNC_LOW_LATENCY) != 0, c.onAfterClose);
}

// Low latency is set while the port is open and cleared at close, unless it was already on. A
// refusal or a device without serial info does not stop the open.
const LowLatencyCase kLowLatencyCases[] = {
    {"SetAndRestored", true, false, false, true, false},
    {"AlreadyOnIsLeftOn", true, false, true, true, true},
    {"RefusedOpensAllTheSame", true, true, false, false, false},
    {"UnsupportedOpensAllTheSame", false, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Devices, UartLowLatencyTest, ::testing::ValuesIn(kLowLatencyCases),
                         testing::CaseLabel());

struct TransmitterCase {
    const char *label;
    bool hasLineStatus;
    int busyPolls;
    int32_t result;
    long long atLeastMs;
};

class UartTransmitterTest : public ::testing::TestWithParam<TransmitterCase> {};

// 14 bytes at 9600 baud 7E2 take 17 ms on the line.
TEST_P(UartTransmitterTest, WaitsForTheLastBitWithinABound) {
    const TransmitterCase &c = GetParam();
    UartScope scope;
    scope.uart.hasLineStatus = c.hasLineStatus;
    scope.uart.busyLineStatusPolls = c.busyPolls;
    uint32_t handle = 0;
    ASSERT_EQ(scope.Open(9600, 7, 2, 2, 0x0303, &handle), kComDone);
    // Each 7E2 character is 1 start, 7 data, 1 parity and 2 stop bits, 11 bits in all; 14 × 11 =
    // 154 bits at 9600 baud take 16.04 ms, which rounds up to 17.
    ASSERT_EQ(ComLineTimeMs(handle, 14), 17u);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ComWaitTransmitted(handle, 14), c.result);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_LT(elapsed, 2000);
    if (c.hasLineStatus && c.busyPolls >= 0) {
        EXPECT_EQ(scope.uart.lineStatusPolls, c.busyPolls + 1);
    }
    ComClose(handle);
}

// A transmitter that never empties is given up after at least 2 × 17 + 20 = 54 ms; without line
// status the wait is the bare line time of 17 ms.
const TransmitterCase kTransmitterCases[] = {
    {"EmptiesAfterThreePolls", true, 3, kComDone, 0},
    {"NeverEmptiesGivesUp", true, -1, kComIoFailed, 2 * 17 + 20},
    {"NoLineStatusWaitsTheLineTime", false, 0, kComDone, 17},
};

INSTANTIATE_TEST_SUITE_P(Transmitters, UartTransmitterTest, ::testing::ValuesIn(kTransmitterCases),
                         testing::CaseLabel());

TEST(UartSend, RaisesRtsForTheFrameAndDropsItAfterTheLastBit) {
    UartScope scope;
    DriverState state{};
    // Line control 0x0000 opens with RTS lowered, so any raised RTS here comes from Send.
    ASSERT_EQ(scope.Open(9600, 7, 2, 2, 0x0000, &state.port), kComDone);
    scope.uart.busyLineStatusPolls = 2;
    // Clearing the record after the open leaves only the requests made by the send.
    scope.uart.requests.clear();
    std::memcpy(state.request, "@01RX0000", 9);
    LogRecorder log;
    EXPECT_EQ(Send(state.port, state.IFG, state.request, AppendTrailer(state.request, 9)), 0);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(scope.uart.modem & TIOCM_RTS, 0);

    const std::vector<unsigned long> &asked = scope.uart.requests;
    // Any of these requests that is missing compares as end(); the expected order is RTS raised,
    // then the transmitter polled, then RTS dropped, and the last check makes sure the drop
    // actually happened.
    const auto raised = std::find(asked.begin(), asked.end(), TIOCMBIS);
    const auto status = std::find(asked.begin(), asked.end(), TIOCSERGETLSR);
    const auto lowered = std::find(asked.begin(), asked.end(), TIOCMBIC);
    EXPECT_LT(raised, status);
    EXPECT_LT(status, lowered);
    EXPECT_NE(lowered, asked.end());
    ComClose(state.port);
}

}  // namespace
}  // namespace tclink
