// The port layer on pseudo-terminal pairs, and through the fault seam for
// what a pseudo-terminal cannot show.
#include "serial/port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "entry/com_port.h"
#include "pty_pair.h"
#include "support/fault_platform.h"

namespace tclink {
namespace {

using testing::operator<<;
using testing::Clock;
using testing::FaultPlatform;
using testing::MsSince;
using testing::Primitive;
using testing::PtyPair;
using testing::WaitForInput;

// Line-control word the driver uses by default; as the LineControl cases below show, 0x0303 sets
// both DTR and RTS to plain enable, with no handshake or toggle.
constexpr uint16_t kDefaultLine = 0x0303;
// Only the address of this constant matters: it is the owner token handed to ComOpen and later
// compared by ComIsOwnedBy, which is false for any other address such as &pair.
const int kOwner = 0;

// Opens `name` at the driver's defaults, 9600 baud 7E2.
int32_t OpenDefault(const std::string &name, uint32_t *handle, const void *owner = &kOwner) {
    // Parity code 2 is even and stop-bits code 2 is two stop bits, which gives 7E2. Codes 0, 1, 3
    // and 4 give none, odd, mark and space parity, as the POSIX device cases check.
    return ComOpen(name.c_str(), 9600, 7, 2, 2, kDefaultLine, owner, handle);
}

TEST(ComOpen, OpensAPseudoTerminalAtTheDefaultsAgainAndAgain) {
    PtyPair pair;
    // Three rounds on one pair: each open can only succeed if the close before it gave the
    // exclusive hold on the device back.
    for (int round = 0; round < 3; ++round) {
        uint32_t handle = 0;
        ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone) << "round " << round;
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(ComClose(handle), kComDone);
    }
}

TEST(ComOpen, CarriesEveryByteValueUnchangedBothWays) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    // Timeouts are set in units of 10 ms, so 100 gives the read one second to collect all 256
    // bytes.
    ComSetReadTimeout(handle, 100);
    std::string all;
    // The 256 values include NUL, carriage return, line feed and the XON/XOFF bytes, which a
    // terminal left in cooked mode would translate or swallow on the way through.
    for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));

    pair.Send(all);
    std::vector<char> received(all.size());
    int32_t total = 0;
    ASSERT_EQ(ComRead(handle, received.data(), static_cast<int32_t>(all.size()), &total), kComDone);
    EXPECT_EQ(std::string(received.begin(), received.end()), all);

    int32_t written = 0;
    ASSERT_EQ(ComWrite(handle, all.data(), static_cast<int32_t>(all.size()), &written), kComDone);
    EXPECT_EQ(written, 256);
    EXPECT_EQ(pair.Read(all.size(), 5000), all);
    ComClose(handle);
}

TEST(ComOpen, HoldsTheDeviceAgainstEveryOtherOpenThroughTheDriver) {
    PtyPair pair;
    uint32_t first = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &first), kComDone);
    // The handle starts non-zero so the check after the refused open proves that the refusal wrote
    // 0 into it.
    uint32_t second = 7;
    // Tests run as root here, which TIOCEXCL alone would let through.
    EXPECT_EQ(OpenDefault(pair.name(), &second), kComOpenFailed);
    EXPECT_EQ(second, 0u);
    // The same device under its other path is refused too, so the hold belongs to the device and
    // not to the name it was opened by; after the first handle closes, that path opens.
    EXPECT_EQ(OpenDefault(pair.slavePath(), &second), kComOpenFailed);
    ASSERT_EQ(ComClose(first), kComDone);
    EXPECT_EQ(OpenDefault(pair.slavePath(), &second), kComDone);
    ComClose(second);
}

TEST(ComOpen, OpensNulAnyNumberOfTimesWithoutConfiguring) {
    // No failure is armed here: the platform only counts calls, which shows that opening NUL never
    // reads or applies a line state.
    FaultPlatform platform;
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(OpenDefault("NUL", &first), kComDone);
    ASSERT_EQ(OpenDefault("NUL", &second), kComDone);
    EXPECT_NE(first, second);
    EXPECT_EQ(platform.Calls(Primitive::kReadLineState), 0);
    EXPECT_EQ(platform.Calls(Primitive::kApplyLineState), 0);

    // NUL reports 0 as the previous timeout, where a device opened at the defaults reports 100.
    EXPECT_EQ(ComSetReadTimeout(first, 4), 0);
    EXPECT_EQ(ComQueueStatus(first, nullptr, nullptr), kComIoFailed);
    EXPECT_EQ(ComSetRts(first, true), kComIoFailed);
    int32_t written = 0;
    // Writes to NUL succeed in full and the bytes are dropped.
    EXPECT_EQ(ComWrite(first, "@00RX", 5, &written), kComDone);
    EXPECT_EQ(written, 5);
    char byte = 0;
    int32_t total = -1;
    const Clock::time_point start = Clock::now();
    // A read from NUL fails at once with no bytes, well under the 500 ms bound, and does not wait
    // out a timeout.
    EXPECT_EQ(ComRead(first, &byte, 1, &total), kComIoFailed);
    EXPECT_EQ(total, 0);
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(ComClose(first), kComDone);
    EXPECT_EQ(ComClose(second), kComDone);
}

struct OpenFailureCase {
    const char *label;
    Primitive failing;
    int32_t result;
    int closes;  // the device must be given back after every failure past the open
};

class ComOpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// The inner block ends the fault platform before the second open, so that open runs on the native
// platform and only succeeds if the failed open released the device.
TEST_P(ComOpenFailureTest, ReportsAndLeavesTheDeviceFree) {
    const OpenFailureCase &c = GetParam();
    PtyPair pair;
    {
        FaultPlatform platform;
        // The first call of the chosen primitive fails with EIO, and every later call runs
        // normally.
        platform.FailCall(c.failing, 1, EIO);
        uint32_t handle = 7;
        EXPECT_EQ(OpenDefault(pair.name(), &handle), c.result);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(platform.Calls(Primitive::kClose), c.closes);
    }
    uint32_t handle = 0;
    EXPECT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    ComClose(handle);
}

// When the open itself fails nothing is held, so no close is expected; when it fails while reading
// or applying the line state, exactly one close must follow.
const OpenFailureCase kOpenFailures[] = {
    {"DeviceDoesNotOpen", Primitive::kOpen, kComOpenFailed, 0},
    {"LineStateUnreadable", Primitive::kReadLineState, kComStateUnreadable, 1},
    {"LineStateRefused", Primitive::kApplyLineState, kComStateRefused, 1},
};

INSTANTIATE_TEST_SUITE_P(Failures, ComOpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         testing::CaseLabel());

TEST(ComOpen, FailsForANameThatNamesNoDevice) {
    uint32_t handle = 7;
    // A name with no device behind it fails at the open itself, and the handle is zeroed even
    // though it started at 7.
    EXPECT_EQ(OpenDefault("ttyTCLINK9", &handle), kComOpenFailed);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(OpenDefault("", &handle), kComOpenFailed);
}

// Why a port did not open, or why its last call failed, comes with the
// port layer's answer: nobody has to open the device again to find out.
TEST(ComOpen, KeepsThePlatformsErrorOfAFailure) {
    int error = 0;
    uint32_t handle = 7;
    // This overload also fills in the platform's errno: ENOENT for a missing device and for an
    // empty name, and 0 after a successful open.
    EXPECT_EQ(ComOpen("ttyTCLINK9", 9600, 7, 2, 2, kDefaultLine, &kOwner, &handle, &error),
              kComOpenFailed);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(ComOpen("", 9600, 7, 2, 2, kDefaultLine, &kOwner, &handle, &error), kComOpenFailed);
    EXPECT_EQ(error, ENOENT);

    PtyPair pair;
    ASSERT_EQ(ComOpen(pair.name().c_str(), 9600, 7, 2, 2, kDefaultLine, &kOwner, &handle, &error),
              kComDone);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ComLastError(handle), 0);
    {
        FaultPlatform platform;
        // The write's EIO is stored on the port, so ComLastError still returns it after the fault
        // platform has gone.
        platform.FailCall(Primitive::kWrite, 1, EIO);
        int32_t written = 0;
        EXPECT_EQ(ComWrite(handle, "@", 1, &written), kComIoFailed);
    }
    EXPECT_EQ(ComLastError(handle), EIO);
    ComClose(handle);
    // A closed handle no longer has an error to report, so ComLastError gives 0 for it.
    EXPECT_EQ(ComLastError(handle), 0);  // not open any more
}

TEST(OpenComPort, RefusesANameWithoutTerminatorWithoutCuttingIt) {
    // This device exists so that an open which cut the unterminated name at 11 characters would
    // find something to open; the zero kOpen count shows that the name is refused before any open
    // is tried.
    PtyPair pair("COM12345678");  // the first 11 characters of the name below
    FaultPlatform platform;
    PortSettings settings{};
    std::memcpy(settings.name, "COM123456789", sizeof settings.name);  // no terminator
    settings.baud = 9600;
    settings.dataBits = 7;
    settings.stopBits = 2;
    settings.parity = 2;
    settings.lineControl = kDefaultLine;
    EXPECT_EQ(OpenComPort(settings, &kOwner), 0u);
    EXPECT_EQ(platform.Calls(Primitive::kOpen), 0);

    // Once the name is terminated at index 11 it reads as the pair's name, and the same settings
    // open and record kOwner as owner.
    settings.name[11] = '\0';
    const uint32_t handle = OpenComPort(settings, &kOwner);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(ComIsOwnedBy(handle, &kOwner));
    ComClose(handle);
}

struct SettingsCase {
    const char *label;
    uint16_t baud;
    uint8_t dataBits;
    uint8_t stopBits;
    uint8_t parity;
    uint16_t lineControl;
    int32_t result;
};

// A pseudo-terminal accepts any framing, so only codes that are invalid on every line should fail
// here.
class PseudoTerminalSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// A pseudo-terminal has no framing: every setting that some line could
// have is taken; codes no line has, and DTR handshake, are refused.
TEST_P(PseudoTerminalSettingsTest, TakesAnyFramingAndRefusesInvalidCodes) {
    const SettingsCase &c = GetParam();
    PtyPair pair;
    uint32_t handle = 0;
    EXPECT_EQ(ComOpen(pair.name().c_str(), c.baud, c.dataBits, c.stopBits, c.parity, c.lineControl,
                      &kOwner, &handle),
              c.result);
    // Only a successful open leaves a handle to close; a refused open leaves 0.
    if (handle != 0) {
        EXPECT_EQ(ComClose(handle), kComDone);
    }
}

// Baud is 16 bits wide, so 65535 is the highest rate that can be asked for. Data bits outside 5 to
// 8, parity codes above 4, stop-bits codes above 2, a zero rate and the DTR handshake bit 0x8000
// are refused. Rates that have no standard code, such as 12345, are accepted.
const SettingsCase kSettingsCases[] = {
    {"Defaults7E2", 9600, 7, 2, 2, 0x0303, kComDone},
    {"CustomRate8N1", 12345, 8, 0, 0, 0x0303, kComDone},
    {"Lowest5M15", 1, 5, 1, 3, 0x0000, kComDone},
    {"OneAndHalfStopWith7Bits", 65535, 7, 1, 4, 0x0303, kComDone},
    {"RtsToggle", 9600, 7, 2, 2, 0x2000, kComDone},
    {"RtsHandshake", 9600, 7, 2, 2, 0x1000, kComDone},
    {"DtrHandshake", 9600, 7, 2, 2, 0x8000, kComStateRefused},
    {"BaudZero", 0, 7, 2, 2, 0x0303, kComStateRefused},
    {"NineDataBits", 9600, 9, 2, 2, 0x0303, kComStateRefused},
    {"FourDataBits", 9600, 4, 2, 2, 0x0303, kComStateRefused},
    {"ParityCode5", 9600, 7, 2, 5, 0x0303, kComStateRefused},
    {"StopBitsCode3", 9600, 7, 3, 2, 0x0303, kComStateRefused},
};

INSTANTIATE_TEST_SUITE_P(Settings, PseudoTerminalSettingsTest, ::testing::ValuesIn(kSettingsCases),
                         testing::CaseLabel());

struct LineControlCase {
    const char *label;
    uint16_t lineControl;
    DtrControl dtr;
    RtsControl rts;
};

class LineControlTest : public ::testing::TestWithParam<LineControlCase> {};

// The result of the open is not checked: with 0x8000 the open is refused, yet the test expects the
// configuration it built to have reached the platform with DTR set to handshake.
TEST_P(LineControlTest, MapsTheWordToDtrAndRtsHandling) {
    const LineControlCase &c = GetParam();
    PtyPair pair;
    FaultPlatform platform;
    uint32_t handle = 0;
    ComOpen(pair.name().c_str(), 9600, 7, 2, 2, c.lineControl, &kOwner, &handle);
    const LineConfig line = platform.LastLineConfig();
    EXPECT_EQ(line.dtr, c.dtr);
    EXPECT_EQ(line.rts, c.rts);
    if (handle != 0) ComClose(handle);
}

// Enable bits take precedence over handshake and toggle bits. 0x8100 gives DTR enable over
// handshake, 0x2002 gives RTS enable over toggle, and 0x3000 gives handshake over toggle. Either
// 0x0200 or 0x0002 alone enables RTS.
const LineControlCase kLineControlCases[] = {
    {"Default0303", 0x0303, DtrControl::kEnable, RtsControl::kEnable},
    {"None", 0x0000, DtrControl::kDisable, RtsControl::kDisable},
    {"HighByteEnables", 0x0200, DtrControl::kDisable, RtsControl::kEnable},
    {"DtrHandshake", 0x8000, DtrControl::kHandshake, RtsControl::kDisable},
    {"EnableBeatsDtrHandshake", 0x8100, DtrControl::kEnable, RtsControl::kDisable},
    {"RtsHandshake", 0x1000, DtrControl::kDisable, RtsControl::kHandshake},
    {"HandshakeBeatsToggle", 0x3000, DtrControl::kDisable, RtsControl::kHandshake},
    {"RtsToggle", 0x2000, DtrControl::kDisable, RtsControl::kToggle},
    {"EnableBeatsToggle", 0x2002, DtrControl::kDisable, RtsControl::kEnable},
};

INSTANTIATE_TEST_SUITE_P(Words, LineControlTest, ::testing::ValuesIn(kLineControlCases),
                         testing::CaseLabel());

// Each call returns the value set before it. -1 is refused, returns 0 and leaves 4 in place, so
// the following set of 0 still returns 4.
TEST(ComSetReadTimeout, ReturnsThePreviousValueInUnits) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    EXPECT_EQ(ComSetReadTimeout(handle, 4), 100);  // the 1000 ms of the open
    EXPECT_EQ(ComSetReadTimeout(handle, 4), 4);
    EXPECT_EQ(ComSetReadTimeout(handle, -1), 0);  // refused, nothing changes
    EXPECT_EQ(ComSetReadTimeout(handle, 0), 4);
    EXPECT_EQ(ComSetReadTimeout(handle, 4), 0);
    ComClose(handle);
}

// Bounds on the elapsed time of a read that gets nothing: at least atLeastMs and below `below`.
struct TimeoutCase {
    const char *label;
    int32_t units;
    long long atLeastMs;
    long long below;
};

class ReadTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ReadTimeoutTest, ReadOfNothingEndsAtItsDeadline) {
    const TimeoutCase &c = GetParam();
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    ComSetReadTimeout(handle, c.units);
    char byte = 0;
    int32_t total = -1;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ComRead(handle, &byte, 1, &total), kComIoFailed);
    const long long elapsed = MsSince(start);
    EXPECT_EQ(total, 0);
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_LT(elapsed, c.below);
    ComClose(handle);
}

// Four units are 4 × 10 = 40 ms at the least.
const TimeoutCase kTimeoutCases[] = {
    {"FourUnits", 4, 40, 1000},
    // 0 units would mean "wait for ever" to a host; it waits one second.
    {"ZeroUnits", 0, kZeroTimeoutReadMs, kZeroTimeoutReadMs + 4000},
};

INSTANTIATE_TEST_SUITE_P(Timeouts, ReadTimeoutTest, ::testing::ValuesIn(kTimeoutCases),
                         testing::CaseLabel());

TEST(ComRead, ReportsTheBytesOfAReadThatBrokeOff) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    ComSetReadTimeout(handle, 4);
    pair.Send("ab");
    // Waiting until both bytes are queued makes sure the read sees them before its 40 ms run out.
    ASSERT_TRUE(WaitForInput(handle, 2));
    char buffer[3] = {};
    int32_t total = -1;
    // Asking for 3 bytes and getting 2 counts as a failure, but total and the buffer still report
    // the 2 bytes that did arrive.
    EXPECT_EQ(ComRead(handle, buffer, 3, &total), kComIoFailed);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    ComClose(handle);
}

TEST(ComFlushInput, Discards1100BytesInThreeReadsAndKeepsTheTimeout) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    ComSetReadTimeout(handle, 3);
    // 1100 bytes need three reads of up to 512 bytes each, and the last one comes back short.
    pair.Send(std::string(1100, 'x'));
    ASSERT_TRUE(WaitForInput(handle, 1100));

    FaultPlatform platform;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ComFlushInput(handle), 0);
    const long long elapsed = MsSince(start);
    EXPECT_EQ(platform.Calls(Primitive::kRead), 3);  // 512, 512, 76
    EXPECT_GE(elapsed, kFlushReadTimeoutMs);         // the short last read waits out its time
    EXPECT_LT(elapsed, 2000);
    // Returning 3 shows that the flush restored the timeout that was set before it, rather than
    // keeping its own.
    EXPECT_EQ(ComSetReadTimeout(handle, 4), 3);

    uint32_t waiting = 9;
    ASSERT_EQ(ComQueueStatus(handle, &waiting, nullptr), kComDone);
    EXPECT_EQ(waiting, 0u);
    ComClose(handle);
}

// A line that never stops delivering: every read comes back full, one a
// millisecond, for five seconds. The flush must end at its own deadline.
std::atomic<int64_t> g_endlessUntilMs{0};

// Fills every read completely until the deadline and returns zero bytes after it, sleeping 1 ms
// per call so the flood does not spin.
int EndlessRead(const PlatformPort &, char *buffer, uint32_t count, uint32_t, uint32_t *got) {
    NativePlatform().sleepMs(1);
    const bool flooding = NativePlatform().nowMs() < g_endlessUntilMs.load();
    *got = flooding ? count : 0;
    if (flooding) std::memset(buffer, 'x', count);
    return 0;
}

// Always reports one byte waiting to be read, so a flush that relied on the queue emptying would
// never stop.
int EndlessQueues(const PlatformPort &, uint32_t *inQueue, uint32_t *outQueue) {
    *inQueue = 1;
    *outQueue = 0;
    return 0;
}

TEST(ComFlushInput, EndsAtItsDeadlineWhileInputKeepsArriving) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    // A copy of the native table with only read and queues replaced, so every other call still
    // reaches the real pseudo-terminal.
    PlatformOps endless = NativePlatform();
    endless.read = EndlessRead;
    endless.queues = EndlessQueues;
    g_endlessUntilMs = NativePlatform().nowMs() + 5000;
    InstallPlatform(&endless);

    const Clock::time_point start = Clock::now();
    const int32_t result = ComFlushInput(handle);
    const long long elapsed = MsSince(start);

    // The native platform comes back before the checks, so the close at the end runs on the real
    // table even when an expectation fails.
    RestoreNativePlatform();
    EXPECT_EQ(result, 0);  // as after a short read
    // The deadline is kept on a whole-millisecond clock.
    EXPECT_GE(elapsed + 1, kFlushDeadlineMs);
    EXPECT_LT(elapsed, 2500) << "the flush read for as long as input arrived";
    ComClose(handle);
}

TEST(ComFlushInput, PutsAZeroTimeoutBackExactly) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    // A timeout of 0 is its own setting (a one-second wait), so the flush must put back exactly 0
    // and not the timeout it used itself.
    ComSetReadTimeout(handle, 0);
    pair.Send("leftover");
    ASSERT_TRUE(WaitForInput(handle, 8));
    EXPECT_EQ(ComFlushInput(handle), 0);
    EXPECT_EQ(ComSetReadTimeout(handle, 4), 0);  // not the flush's 5 units
    ComClose(handle);
}

struct FlushCase {
    const char *label;
    bool inputWaiting;
    Primitive failing;
    int32_t result;
    int reads;
};

class ComFlushInputTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(ComFlushInputTest, ReportsWhetherItsLastCallFailed) {
    const FlushCase &c = GetParam();
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    if (c.inputWaiting) {
        pair.Send("abc");
        ASSERT_TRUE(WaitForInput(handle, 3));
    }
    FaultPlatform platform;
    platform.FailCall(c.failing, 1, EIO);
    EXPECT_EQ(ComFlushInput(handle), c.result);
    EXPECT_EQ(platform.Calls(Primitive::kRead), c.reads);
    ComClose(handle);
}

// In the first case the failing primitive is close, which a flush never calls, so it runs without
// a fault and reads nothing because the queue is empty. When the queue status call fails the flush
// still reads once and returns 0, and a failed read returns 1.
const FlushCase kFlushCases[] = {
    {"NothingWaitingReadsNothing", false, Primitive::kClose, 0, 0},
    {"StatusFailsThenReadsOnce", false, Primitive::kQueues, 0, 1},
    {"ReadFails", true, Primitive::kRead, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Flushes, ComFlushInputTest, ::testing::ValuesIn(kFlushCases),
                         testing::CaseLabel());

TEST(ComWrite, ReportsShortAndFailedWrites) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    FaultPlatform platform;
    // The first write passes only 5 of its 11 bytes and the second fails with EIO.
    platform.ShortenCall(Primitive::kWrite, 1, 5);
    platform.FailCall(Primitive::kWrite, 2, EIO);
    int32_t written = -1;
    EXPECT_EQ(ComWrite(handle, "@01RX00000*", 11, &written), kComShortWrite);
    EXPECT_EQ(written, 5);
    written = -1;
    EXPECT_EQ(ComWrite(handle, "@01RX00000*", 11, &written), kComIoFailed);
    // A failed write leaves the count untouched, unlike a short write, which reports how many
    // bytes went out.
    EXPECT_EQ(written, -1);
    ComClose(handle);
}

TEST(ComHandles, RefusesClosedStaleAndMadeUpHandles) {
    PtyPair pair;
    uint32_t closed = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &closed), kComDone);
    ASSERT_EQ(ComClose(closed), kComDone);
    uint32_t reopened = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &reopened), kComDone);
    EXPECT_NE(reopened, closed);  // same slot, new generation
    EXPECT_TRUE(ComIsOwnedBy(reopened, &kOwner));
    EXPECT_FALSE(ComIsOwnedBy(reopened, &pair));

    // Each value is refused: the closed handle has an old generation, 0 and all-ones are never
    // issued, and the two offsets differ from the live handle in high and low bits. Every call
    // must reject them, with the flush returning 1 and the timeout setter returning 0.
    for (uint32_t handle : {closed, 0u, 0xFFFFFFFFu, reopened + 0x100u, reopened + 1u}) {
        SCOPED_TRACE(handle);
        char byte = 0;
        int32_t count = 0;
        EXPECT_EQ(ComClose(handle), kComIoFailed);
        EXPECT_EQ(ComSetReadTimeout(handle, 4), 0);
        EXPECT_EQ(ComFlushInput(handle), 1);
        EXPECT_EQ(ComWrite(handle, "x", 1, &count), kComIoFailed);
        EXPECT_EQ(ComRead(handle, &byte, 1, &count), kComIoFailed);
        EXPECT_FALSE(ComIsOwnedBy(handle, &kOwner));
    }
    EXPECT_EQ(ComClose(reopened), kComDone);
}

TEST(ComClose, AFailedCloseStillGivesTheDeviceBack) {
    PtyPair pair;
    uint32_t handle = 0;
    ASSERT_EQ(OpenDefault(pair.name(), &handle), kComDone);
    {
        FaultPlatform platform;
        platform.FailCall(Primitive::kClose, 1, EIO);
        EXPECT_EQ(ComClose(handle), kComIoFailed);
    }
    // The first close already released the handle even though it failed, so a second close finds
    // nothing to close while a new open succeeds.
    EXPECT_EQ(ComClose(handle), kComIoFailed);
    uint32_t again = 0;
    EXPECT_EQ(OpenDefault(pair.name(), &again), kComDone);
    ComClose(again);
}

}  // namespace
}  // namespace tclink
