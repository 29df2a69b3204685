// Ending the driver. The ended flag belongs to the whole library and only a
// fresh load clears it, so every scenario runs in a child process of its own
// and reports through its exit code; failed expectations are printed there.
#include <gtest/gtest.h>

#include <vector>

#include "driver_records.h"
#include "entry/drv_main.h"
#include "entry/lifecycle.h"
#include "instance.h"
#include "lifecycle_support.h"
#include "support/child_scenario.h"
#include "support/log_recorder.h"

namespace {

using tclink::testing::DeviceIsFree;
using tclink::testing::ExitWithResultOf;
using tclink::testing::InScratchDir;
using tclink::testing::Instance;
using tclink::testing::LogLine;
using tclink::testing::LogRecorder;
using tclink::testing::PortMap;
using tclink::testing::PseudoTerminal;
using tclink::testing::Start;

constexpr int kTrace = 64;

class EndDrv : public ::testing::Test {
protected:
    EndDrv() {
        ports_.Add("TTA", ttyA_);
        ports_.Add("TTB", ttyB_);
    }

    InScratchDir here_;
    PseudoTerminal ttyA_, ttyB_;
    PortMap ports_;
};

void EndWithoutPort() {
    Instance a;
    StartParams params = Start("TTA");
    params.openPort = 0;
    ASSERT_EQ(a.ColdStart(params), TCLINK_STATUS_DONE);

    LogRecorder log;
    EXPECT_EQ(a.EndDrv(), TCLINK_STATUS_DONE);
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{kTrace, "TCLINK> EndDrv() exited, 0"}}));
}

void EndWithPortsOpen() {
    Instance a(1), b(2);
    ASSERT_EQ(a.ColdStart(Start("TTA")), TCLINK_STATUS_DONE);
    ASSERT_EQ(b.ColdStart(Start("TTB")), TCLINK_STATUS_DONE);
    ASSERT_TRUE(a.OwnsPort());
    ASSERT_TRUE(b.OwnsPort());
    const uint32_t portB = b.state.port;

    LogRecorder log;
    EXPECT_EQ(a.EndDrv(), TCLINK_STATUS_DONE);
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{kTrace, "TCLINK> EndDrv() exited, 0"}}));
    EXPECT_EQ(a.state.port, 0u);
    EXPECT_TRUE(DeviceIsFree("TTA"));

    // From now on every request of every instance is answered 0 without
    // work: not even ColdStart brings the driver back.
    log.Clear();
    EXPECT_EQ(b.CloseCom(), TCLINK_STATUS_DONE);
    EXPECT_EQ(b.EndDrv(), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.ColdStart(Start("TTA")), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.ReOpenCom(), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.Call(99), TCLINK_STATUS_DONE);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(a.state.port, 0u);
    EXPECT_EQ(b.state.port, portB);
    EXPECT_TRUE(b.OwnsPort());
    EXPECT_TRUE(DeviceIsFree("TTA"));
}

// DrvMain tests the flag before it dispatches, so an EndDrv of another
// instance can land between that test and a ColdStart already on its way.
// That ColdStart installs its instance but must not bring the driver back.
void EndLandsBeforeAColdStartOnItsWay() {
    Instance a(1), b(2);
    ASSERT_EQ(a.ColdStart(Start("TTA")), TCLINK_STATUS_DONE);
    EXPECT_EQ(b.EndDrv(), TCLINK_STATUS_DONE);

    DriverRequest request{};
    StartParams params = Start("TTB");
    request.state = &b.state;
    request.params = &params;
    request.operation = TCLINK_OP_COLD_START;
    EXPECT_EQ(tclink::ColdStart(&request), TCLINK_STATUS_DONE);  // as dispatched before the end

    EXPECT_TRUE(tclink::DriverEnded());
    LogRecorder log;
    EXPECT_EQ(b.CloseCom(), TCLINK_STATUS_DONE);
    EXPECT_EQ(a.Call(99), TCLINK_STATUS_DONE);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(EndDrv, StaysEndedWhenAColdStartRacesIt) {
    EXPECT_EXIT(ExitWithResultOf(EndLandsBeforeAColdStartOnItsWay), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(EndDrv, WithoutPortAnswersDone) {
    EXPECT_EXIT(ExitWithResultOf(EndWithoutPort), ::testing::ExitedWithCode(0), "");
}

TEST_F(EndDrv, ClosesThePortAndEndsEveryInstance) {
    EXPECT_EXIT(ExitWithResultOf(EndWithPortsOpen), ::testing::ExitedWithCode(0), "");
}

}  // namespace
