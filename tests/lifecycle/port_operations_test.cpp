// Installing an instance and opening, closing and reconfiguring its port,
// on pseudo-terminals that stand in for serial devices.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "driver_records.h"
#include "instance.h"
#include "lifecycle_support.h"
#include "serial/port.h"
#include "support/log_recorder.h"

namespace {

using tclink::testing::Change;
using tclink::testing::DeviceIsFree;
using tclink::testing::InScratchDir;
using tclink::testing::Instance;
using tclink::testing::LogLine;
using tclink::testing::LogRecorder;
using tclink::testing::PortMap;
using tclink::testing::PseudoTerminal;
using tclink::testing::Start;

// Drives the port requests through tclink::testing::Instance on pseudo-terminals that PortMap
// makes reachable under short names, in a scratch current directory with no initialisation files.
// Each test checks the status, the work area's handle and settings, the exact log lines, whether
// the port layer counts the handle as the instance's own, the read time-out on the open handle,
// and whether a device is still held. The table-driven ChangeDrvParams cases start from TTA with
// time-out 4. The last cases read the line settings back from the pseudo-terminal's master end.
// kTrace and kWarning are log levels.
constexpr int kTrace = 64;
constexpr int kWarning = 32;

// The first line of every ColdStart, logged before the initialisation file is looked for.
const LogLine kVersion{kTrace, "TCLINK> version compiled on Nov 21 1997 at time 14:35:01"};
const LogLine kNoInitFile{kWarning, "TCLINK> ColdStart() Warning, no initfile found"};
const LogLine kInstalled{kTrace, "TCLINK> ColdStart() installation OK!"};
const LogLine kColdStartOpenFailed{kWarning, "TCLINK> ColdStart() error opening COM port"};
// Logged whenever ReOpenCom cannot open, whether the handle is still open or there is no stored
// name to open.
const LogLine kReOpenFailed{kWarning, "TCLINK> ReOpenCom() open COM port failed, exited 2"};
const LogLine kReOpened{kTrace, "TCLINK> ReOpenCom() exited 0"};
const LogLine kChangeOpenFailed{kTrace, "TCLINK> ChangeDrvParams() open new COM port failed"};
const LogLine kWarmStartExited{kTrace, "TCLINK> WarmStart() exited"};

// The trace line naming the handle an operation opened; tests build it from the handle found in
// the work area afterwards, so the logged number must match the stored one.
LogLine Handle(const char *operation, uint32_t handle) {
    return {kTrace,
            std::string("TCLINK> ") + operation + "() File handle " + std::to_string(handle)};
}

// Two pseudo-terminals under the names TTA and TTB (and tta, a second name
// for the first), in a current directory without initialisation files.
class PortOperations : public ::testing::Test {
protected:
    // The members are built before this body runs, so the links go into the PortMap's own
    // directory; tta and TTA_LONGNAM reach the same device as TTA.
    PortOperations() {
        ports_.Add("TTA", ttyA_);
        ports_.Add("tta", ttyA_);
        ports_.Add("TTB", ttyB_);
        ports_.Add("TTA_LONGNAM", ttyA_);  // 11 characters
    }

    InScratchDir here_;
    PseudoTerminal ttyA_, ttyB_;
    // Declared last, so it is destroyed first: TCLINK_PORTS is put back before the terminals close
    // and before the old current directory returns.
    PortMap ports_;
};

TEST_F(PortOperations, ColdStartInstallsAndOpensThePort) {
    Instance a;
    LogRecorder log;
    // Start's second argument shows up as the time-out, 7 both in the work area and on the open
    // handle.
    ASSERT_EQ(a.ColdStart(Start("TTA", 7)), TCLINK_STATUS_DONE);

    ASSERT_NE(a.state.port, 0u);
    // The order is fixed: version line, missing-file warning, the opened handle, then the
    // installation line.
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{kVersion, kNoInitFile,
                                                 Handle("ColdStart", a.state.port), kInstalled}));
    EXPECT_TRUE(a.OwnsPort());
    EXPECT_EQ(a.PortTimeout(), 7);
    EXPECT_EQ(a.state.timeout, 7u);
    EXPECT_STREQ(a.state.settings.name, "TTA");
    // Start's line defaults as stored: 9600 baud, 7 data bits, stop-bit code 2 and parity code 2.
    EXPECT_EQ(a.state.settings.baud, 9600);
    EXPECT_EQ(a.state.settings.dataBits, 7);
    EXPECT_EQ(a.state.settings.stopBits, 2);
    EXPECT_EQ(a.state.settings.parity, 2);
    EXPECT_EQ(a.state.settings.lineControl, 0x0303);
    // Both start at 0 even though the Instance filled the work area with 0xA5.
    EXPECT_EQ(a.state.afterReply, 0);
    EXPECT_EQ(a.state.IFG, 0);
    EXPECT_FALSE(DeviceIsFree("TTA"));
}

TEST_F(PortOperations, ColdStartReadsTheInstancesGap) {
    here_.Dir().Write("TCLINK03.INT", "IFG = 25\n");
    Instance a(3);
    LogRecorder log;
    ASSERT_EQ(a.ColdStart(Start("TTA")), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.state.IFG, 25);
    EXPECT_TRUE(log.Contains("TCLINK> ReadInitFile() IFG = 25"));
}

TEST_F(PortOperations, ColdStartWithoutPortClearsTheSettings) {
    Instance a;
    StartParams params = Start("TTA");
    params.openPort = 0;
    LogRecorder log;
    ASSERT_EQ(a.ColdStart(params), TCLINK_STATUS_DONE);

    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{kVersion, kNoInitFile, kInstalled}));
    EXPECT_EQ(a.state.port, 0u);
    const PortSettings cleared{};
    // Compared byte by byte, so padding must be zero as well: the whole settings block is cleared,
    // not only its named fields.
    EXPECT_EQ(std::memcmp(&a.state.settings, &cleared, sizeof cleared), 0);

    // Nothing left over from the allocation can be opened later.
    log.Clear();
    // With no stored name there is nothing to reopen, so the status is FAILED and the work area
    // still holds no handle.
    EXPECT_EQ(a.ReOpenCom(), TCLINK_STATUS_FAILED);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{kReOpenFailed});
    EXPECT_EQ(a.state.port, 0u);
}

TEST_F(PortOperations, ColdStartThatCannotOpenStillAnswersDone) {
    Instance a;
    LogRecorder log;
    // The open fails, yet the instance is installed with status DONE, and the name, baud and
    // time-out 9 are stored anyway.
    ASSERT_EQ(a.ColdStart(Start("NOSUCHPORT", 9)), TCLINK_STATUS_DONE);

    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{kVersion, kNoInitFile, kColdStartOpenFailed, kInstalled}));
    EXPECT_EQ(a.state.port, 0u);
    EXPECT_STREQ(a.state.settings.name, "NOSUCHPORT");
    EXPECT_EQ(a.state.settings.baud, 9600);
    EXPECT_EQ(a.state.timeout, 9u);
}

// A name that fills all 12 characters has no terminator. It is refused
// rather than shortened to the 11-character name of another device.
TEST_F(PortOperations, NameWithoutTerminatorIsRefusedNotCut) {
    Instance a;
    LogRecorder log;
    ASSERT_EQ(a.ColdStart(Start("TTA_LONGNAME")), TCLINK_STATUS_DONE);
    EXPECT_TRUE(log.Contains(kColdStartOpenFailed.text));
    EXPECT_EQ(a.state.port, 0u);

    log.Clear();
    // ChangeDrvParams answers FAILED for the same name where ColdStart answered DONE.
    EXPECT_EQ(a.ChangeDrvParams(Change("TTA_LONGNAME")), TCLINK_STATUS_FAILED);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{kChangeOpenFailed});
    // TTA_LONGNAM is the 11-character name the fixture links to TTA's device; its being free shows
    // that neither request opened it.
    EXPECT_TRUE(DeviceIsFree("TTA_LONGNAM"));
}

TEST_F(PortOperations, SecondColdStartOnTheSamePortGetsItBack) {
    Instance a;
    ASSERT_EQ(a.ColdStart(Start("TTA", 4)), TCLINK_STATUS_DONE);
    ASSERT_NE(a.state.port, 0u);

    LogRecorder log;
    // This succeeds although an open TTA cannot be opened again, as the ReOpenCom test shows, so
    // the first handle is let go before the new open; time-out 6 then applies.
    ASSERT_EQ(a.ColdStart(Start("TTA", 6)), TCLINK_STATUS_DONE);
    ASSERT_NE(a.state.port, 0u);
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{kVersion, kNoInitFile,
                                                 Handle("ColdStart", a.state.port), kInstalled}));
    EXPECT_EQ(a.PortTimeout(), 6);
    EXPECT_TRUE(a.OwnsPort());
}

// A handle in the work area that the port layer does not know as this
// work area's own is forgotten, never closed: here it is another instance's.
TEST_F(PortOperations, ColdStartLeavesAForeignHandleAlone) {
    Instance a, b;
    ASSERT_EQ(a.ColdStart(Start("TTA", 3)), TCLINK_STATUS_DONE);
    ASSERT_TRUE(a.OwnsPort());

    // b's work area now holds a's handle, which the port layer knows as a's, not b's.
    b.state.port = a.state.port;
    ASSERT_EQ(b.ColdStart(Start("TTB")), TCLINK_STATUS_DONE);
    EXPECT_NE(b.state.port, a.state.port);
    // a keeps its handle, its time-out 3 and the device.
    EXPECT_TRUE(a.OwnsPort());
    EXPECT_EQ(a.PortTimeout(), 3);
    EXPECT_FALSE(DeviceIsFree("TTA"));
}

TEST_F(PortOperations, ReOpenComFailsWhileThePortIsOpenAndWorksAfterClose) {
    Instance a;
    ASSERT_EQ(a.ColdStart(Start("TTA", 5)), TCLINK_STATUS_DONE);
    const uint32_t open = a.state.port;

    LogRecorder log;
    // TTA is still open on this instance, so the reopen fails and the old handle stays in place
    // and owned.
    EXPECT_EQ(a.ReOpenCom(), TCLINK_STATUS_FAILED);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{kReOpenFailed});
    EXPECT_EQ(a.state.port, open);
    EXPECT_TRUE(a.OwnsPort());

    ASSERT_EQ(a.CloseCom(), TCLINK_STATUS_DONE);
    log.Clear();
    // After CloseCom the stored name and time-out 5 are used again.
    ASSERT_EQ(a.ReOpenCom(), TCLINK_STATUS_DONE);
    ASSERT_NE(a.state.port, 0u);
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{Handle("ReOpenCom", a.state.port), kReOpened}));
    EXPECT_EQ(a.PortTimeout(), 5);
}

TEST_F(PortOperations, CloseComTwiceAnswersDoneWithoutLogLines) {
    Instance a;
    ASSERT_EQ(a.ColdStart(Start("TTA")), TCLINK_STATUS_DONE);
    const uint32_t open = a.state.port;

    LogRecorder log;
    EXPECT_EQ(a.CloseCom(), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.state.port, 0u);
    // The old handle number is no longer tied to this work area after the close.
    EXPECT_FALSE(tclink::ComIsOwnedBy(open, &a.state));
    EXPECT_TRUE(DeviceIsFree("TTA"));
    // A second close finds handle 0, does nothing and still answers DONE.
    EXPECT_EQ(a.CloseCom(), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.state.port, 0u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(PortOperations, WarmStartFlushesAnOpenPort) {
    Instance a;
    ASSERT_EQ(a.ColdStart(Start("TTA")), TCLINK_STATUS_DONE);
    LogRecorder log;
    EXPECT_EQ(a.WarmStart(), TCLINK_STATUS_DONE);
    // The flush result is logged only while a port is open; the exit line comes every time.
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{kTrace, "TCLINK> WarmStart() Flushresult 0"},
                                                 kWarmStartExited}));

    ASSERT_EQ(a.CloseCom(), TCLINK_STATUS_DONE);
    log.Clear();
    EXPECT_EQ(a.WarmStart(), TCLINK_STATUS_DONE);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{kWarmStartExited});
}

// The null device opens any number of times, without configuration.
TEST_F(PortOperations, NullDevice) {
    // NUL has no link in the port map, yet both instances open it.
    Instance a, b;
    ASSERT_EQ(a.ColdStart(Start("NUL")), TCLINK_STATUS_DONE);
    ASSERT_EQ(b.ColdStart(Start("NUL")), TCLINK_STATUS_DONE);
    EXPECT_TRUE(a.OwnsPort());
    EXPECT_TRUE(b.OwnsPort());

    // Reopening an open null device yields a second handle; the first one
    // is closed rather than lost.
    const uint32_t first = a.state.port;
    // Unlike TTA above, an open NUL can be reopened.
    ASSERT_EQ(a.ReOpenCom(), TCLINK_STATUS_DONE);
    EXPECT_NE(a.state.port, first);
    EXPECT_TRUE(a.OwnsPort());
    // The first handle is no longer tied to this work area.
    EXPECT_FALSE(tclink::ComIsOwnedBy(first, &a.state));
}

// ChangeDrvParams from an installed instance on TTA with time-out 4 and the
// default line settings.
struct ChangeCase {
    const char *name;
    bool portOpen;  // TTA still open when the change arrives
    ChangeParams change;
    int32_t status;
    uint32_t timeout;  // stored afterwards
    uint16_t baud;     // stored afterwards
    // Which handle the work area holds afterwards: the one from before the change, a newly opened
    // one, or none.
    enum { kKept, kNew, kNone } port;
    bool ttaFree;  // nobody holds TTA afterwards
};

// Same name TTA while open fails, yet time-out 9 and baud 4800 are stored while the old handle
// keeps time-out 4. TTB opens and frees TTA. tta is another name, so it opens, reaching TTA's
// device through its second link; the time-out stays 4 and TTA stays busy. An unknown name closes
// the old port and fails; baud 1200 is stored, but the all-ones time-out leaves 4 in place.
const std::vector<ChangeCase> kChangeCases = {
    {"SameNameWhileOpenFailsAndKeepsOldPort", true, Change("TTA", 9, 4800), TCLINK_STATUS_FAILED, 9,
     4800, ChangeCase::kKept, false},
    {"SameNameWhileClosedOpens", false, Change("TTA", 9, 4800), TCLINK_STATUS_DONE, 9, 4800,
     ChangeCase::kNew, false},
    {"OtherNameClosesOldPort", true, Change("TTB", 8), TCLINK_STATUS_DONE, 8, 9600,
     ChangeCase::kNew, true},
    {"NameDifferingInCaseIsAnotherName", true, Change("tta"), TCLINK_STATUS_DONE, 4, 9600,
     ChangeCase::kNew, false},
    {"UnknownNameClosesOldPortAndFails", true, Change("NOSUCHPORT", 0xFFFFFFFFu, 1200),
     TCLINK_STATUS_FAILED, 4, 1200, ChangeCase::kNone, true},
};

class ChangeDrvParamsTest : public PortOperations,
                            public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeDrvParamsTest, ReconfiguresThePort) {
    const ChangeCase &c = GetParam();
    Instance a;
    ASSERT_EQ(a.ColdStart(Start("TTA", 4)), TCLINK_STATUS_DONE);
    // Closing first turns the same-name case from a failure into a fresh open.
    if (!c.portOpen) {
        ASSERT_EQ(a.CloseCom(), TCLINK_STATUS_DONE);
    }
    // Compared in the kKept case; after the CloseCom above it is 0.
    const uint32_t before = a.state.port;

    LogRecorder log;
    EXPECT_EQ(a.ChangeDrvParams(c.change), c.status);

    EXPECT_EQ(a.state.timeout, c.timeout);
    // The requested name is stored whatever the outcome, even when nothing could be opened.
    EXPECT_STREQ(a.state.settings.name, c.change.name);
    EXPECT_EQ(a.state.settings.baud, c.baud);
    // The line-control value set at ColdStart stays in every case.
    EXPECT_EQ(a.state.settings.lineControl, 0x0303);
    switch (c.port) {
        case ChangeCase::kKept:
            EXPECT_EQ(a.state.port, before);
            EXPECT_TRUE(a.OwnsPort());
            EXPECT_EQ(a.PortTimeout(), 4);  // the old time-out stays on the old port
            EXPECT_EQ(log.Lines(), std::vector<LogLine>{kChangeOpenFailed});
            break;
        case ChangeCase::kNew:
            EXPECT_TRUE(a.OwnsPort());
            EXPECT_EQ(a.PortTimeout(), static_cast<int32_t>(c.timeout));
            // On success only the new handle's line is logged.
            EXPECT_EQ(log.Lines(), std::vector<LogLine>{Handle("ChangeDrvParams", a.state.port)});
            break;
        case ChangeCase::kNone:
            EXPECT_EQ(a.state.port, 0u);
            EXPECT_EQ(log.Lines(), std::vector<LogLine>{kChangeOpenFailed});
            break;
    }
    EXPECT_EQ(DeviceIsFree("TTA"), c.ttaFree);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeDrvParamsTest, ::testing::ValuesIn(kChangeCases),
                         [](const ::testing::TestParamInfo<ChangeCase> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(PortOperations, ChangeDrvParamsKeepsTimeoutAndLineSettingsOnZero) {
    Instance a;
    ASSERT_EQ(a.ColdStart(Start("TTA", 4)), TCLINK_STATUS_DONE);
    ASSERT_EQ(a.CloseCom(), TCLINK_STATUS_DONE);

    ChangeParams change = Change("TTA", 0, 0);  // other line settings differ
    // A zero time-out and zero baud keep time-out 4 and the whole line setup from ColdStart,
    // including data bits, stop bits and parity.
    ASSERT_EQ(a.ChangeDrvParams(change), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.state.timeout, 4u);
    EXPECT_EQ(a.PortTimeout(), 4);
    EXPECT_EQ(a.state.settings.baud, 9600);
    EXPECT_EQ(a.state.settings.dataBits, 7);
    EXPECT_EQ(a.state.settings.stopBits, 2);
    EXPECT_EQ(a.state.settings.parity, 2);
}

// A pseudo-terminal holds the speed and the stop bits it is opened with,
// and network serial clients and port bridges read them there; data bits
// and parity stay as the kernel keeps them.
struct PtySettingsCase {
    std::string name;
    uint16_t baud;
    // Any nonzero code sets CSTOPB on the line, so 1 and 2 read back alike.
    uint16_t stopBits;
};
// Makes gtest print only the case name for a failing parameter.
void PrintTo(const PtySettingsCase &c, std::ostream *out) { *out << c.name; }

class PseudoTerminalSettings : public PortOperations,
                               public ::testing::WithParamInterface<PtySettingsCase> {};

TEST_P(PseudoTerminalSettings, HoldTheSpeedAndStopBitsAsked) {
    const PtySettingsCase &c = GetParam();
    Instance a;
    StartParams params = Start("TTA");
    params.baud = c.baud;
    params.stopBits = c.stopBits;
    ASSERT_EQ(a.ColdStart(params), TCLINK_STATUS_DONE);
    ASSERT_TRUE(a.OwnsPort());

    struct termios2 line;
    // termios2 read with TCGETS2 carries the speed as a plain number in c_ospeed, so rates without
    // a standard constant, such as 31250 and 65535, can be checked; the test reads it through the
    // master end it holds.
    ASSERT_EQ(ioctl(ttyA_.Master(), TCGETS2, &line), 0);
    EXPECT_EQ(line.c_ospeed, c.baud);
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.stopBits != 0);
    // Start asks for 7 data bits, yet the line reads CS8, and canonical mode is off.
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_lflag & ICANON, 0u);
}

// 31250 and 65535 lie between the standard rates, so the line holds them exactly only through a
// custom speed.
INSTANTIATE_TEST_SUITE_P(PortOperations, PseudoTerminalSettings,
                         ::testing::ValuesIn(std::vector<PtySettingsCase>{
                             {"Standard19200TwoStopBits", 19200, 2},
                             {"Standard1200OneStopBit", 1200, 0},
                             {"Custom31250OneAndAHalf", 31250, 1},
                             {"Custom65535TwoStopBits", 65535, 2},
                         }),
                         [](const auto &tested) { return tested.param.name; });

}  // namespace
