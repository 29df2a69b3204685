// The device goes away in the middle of a session (the simulator closes its
// pseudo-terminal, as the kernel hangs up a USB adapter that is pulled):
// reads and writes fail with 2 within their time-outs and without spinning
// the processor, and the instance recovers once the device is back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability_support.h"
#include "serial/port.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

constexpr uint32_t kTimeoutUnits = 10;  // 100 ms per reply byte
constexpr int kFailingCalls = 10;       // reads and writes, in turn

struct LossCase {
    std::string name;
    bool closeFirst;  // CloseCom before ReOpenCom, or ReOpenCom alone
};

void PrintTo(const LossCase &c, std::ostream *out) { *out << c.name; }

class DeviceLoss : public ::testing::TestWithParam<LossCase> {
protected:
    ScratchWorkingDirectory here_;
};

TEST_P(DeviceLoss, ReadsAndWritesFailQuietlyAndTheInstanceRecovers) {
    SimLine line({1}, kTimeoutUnits);
    ASSERT_EQ(line.coldStartStatus, TCLINK_STATUS_DONE);
    line.sim.Set(1, "P12", 250);
    Gate gate = line.MakeGate("0112");
    ASSERT_EQ(line.Read(gate), TCLINK_STATUS_DONE);
    ASSERT_EQ(gate.value(), 250);
    const int descriptors = OpenDescriptors();

    line.sim.DisconnectLine();

    // Each call makes three attempts; even if every attempt waited out a
    // flush and its whole reply time-out, it would end well within this.
    const double mostPerCallMs = 3 * (50 + 10.0 * kTimeoutUnits) + 1000;
    LogRecorder log;
    const double cpuBefore = ProcessCpuMs();
    const double wallBefore = MonotonicMs();
    for (int i = 0; i < kFailingCalls; ++i) {
        const double callStart = MonotonicMs();
        const int32_t status = i % 2 == 0 ? line.Read(gate) : line.Write(gate, 300);
        EXPECT_EQ(status, TCLINK_STATUS_FAILED) << "call " << i;
        EXPECT_LT(MonotonicMs() - callStart, mostPerCallMs) << "call " << i;
    }
    const double wallMs = MonotonicMs() - wallBefore;
    const double cpuMs = ProcessCpuMs() - cpuBefore;
    // Waiting on a hung-up device must sleep, not spin: the processor time
    // of all threads stays a fraction of the time that passed, plus a
    // margin for the work itself.
    EXPECT_LT(cpuMs, 0.5 * wallMs + 20.0 * kFailingCalls)
        << "processor " << cpuMs << " ms over " << wallMs << " ms";
    RecordProperty("failing_calls", kFailingCalls);
    RecordProperty("failing_calls_wall_ms", static_cast<int>(wallMs));
    RecordProperty("failing_calls_cpu_ms", static_cast<int>(cpuMs));
    for (const std::string &text : ExchangeLines(log.Texts())) {
        EXPECT_TRUE(text.find("retry") != std::string::npos ||
                    text.find("ret val is 2") != std::string::npos ||
                    text.rfind("TCLINK> Send() ", 0) == 0 ||
                    text == "TCLINK> Receive() Nothing replied")
            << text;
    }

    // While the device is gone it cannot be opened again.
    if (GetParam().closeFirst) {
        EXPECT_EQ(line.Call(TCLINK_OP_CLOSE_COM, nullptr), TCLINK_STATUS_DONE);
        EXPECT_EQ(line.state.port, 0u);
        EXPECT_EQ(line.Call(TCLINK_OP_REOPEN_COM, nullptr), TCLINK_STATUS_FAILED);
    }

    line.sim.ReconnectLine();
    EXPECT_EQ(line.Call(TCLINK_OP_REOPEN_COM, nullptr), TCLINK_STATUS_DONE);
    EXPECT_TRUE(ComIsOwnedBy(line.state.port, &line.state));
    EXPECT_EQ(line.Read(gate), TCLINK_STATUS_DONE);
    EXPECT_EQ(gate.value(), 250);
    EXPECT_EQ(line.Write(gate, 300), TCLINK_STATUS_DONE);
    EXPECT_EQ(line.sim.Get(1, "P12"), 300);
    // The lost device's descriptor is gone; the new one takes its place (the
    // simulator holds as many for the new line as for the old).
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Reliability, DeviceLoss,
                         ::testing::ValuesIn(std::vector<LossCase>{
                             {"CloseComThenReOpenCom", true},
                             {"ReOpenComAlone", false},
                         }),
                         [](const ::testing::TestParamInfo<LossCase> &param) {
                             return param.param.name;
                         });

}  // namespace
}  // namespace tclink::testing
