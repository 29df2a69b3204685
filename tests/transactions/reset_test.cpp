// The controller reset: the frame on the wire, the restart wait measured in
// whole milliseconds, and a failed send that still waits and answers 0.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "serial/platform.h"
#include "support/fault_platform.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

// The only request either reset test expects on the line: the read gate "02S011" and the write
// gate "02S111" both send this frame.
const std::string kResetUnit2 = "@02311000071*\r";

// This runs on the real clock, so the wait is bounded from below by 5000 ms and loosely from above
// by 9000 ms.
TEST(ResetPLC, SendsTheResetFrameWaitsFiveSecondsAndLeavesTheValue) {
    SimLine line({2});
    Gate gate = line.MakeGate("02S011");
    ASSERT_EQ(gate.parseStatus, 0);
    gate.cell.value = 1234;
    LogRecorder log;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(line.Read(gate), 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_GE(elapsed, std::chrono::milliseconds(5000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(9000));
    EXPECT_EQ(line.Requests(), std::vector<std::string>{kResetUnit2});
    // The reset's read answers 0 without touching the cell's value.
    EXPECT_EQ(gate.cell.value, 1234);
    EXPECT_EQ(ExchangeLines(log.Texts()), std::vector<std::string>{"TCLINK> ResetPLC()"});
}

// The real line with a fake clock: every sleep returns at once and moves the
// clock by what it asked for, except the restart waits, which move it by the
// scripted amounts.
class RestartClock {
public:
    // Sleep and the nowMs lambda are stored as plain function pointers and cannot capture
    // anything, so the clock's state lives in static members. The constructor resets only the
    // script and the count, and now_ carries on from earlier instances.
    explicit RestartClock(std::vector<int64_t> restartAdvances) {
        advances_ = std::move(restartAdvances);
        restartSleeps_ = 0;
        ops_ = NativePlatform();
        ops_.sleepMs = &Sleep;
        ops_.nowMs = [] { return now_; };
        InstallPlatform(&ops_);
    }
    ~RestartClock() { RestoreNativePlatform(); }
    static int restartSleeps() { return restartSleeps_; }

private:
    // A 5000 ms sleep consumes the next scripted advance while any are left. With {4990, 5000},
    // the first restart sleep moves the clock 4990 ms, the driver logs "IFG failed (4.990000s <
    // 5s)" and sleeps again, and the second sleep moves it 5000 ms, which gives 2 restart sleeps.
    // Any other sleep moves the clock by its own length.
    static void Sleep(uint32_t ms) {
        if (ms == 5000 && !advances_.empty()) {
            ++restartSleeps_;
            now_ += advances_.front();
            advances_.erase(advances_.begin());
            return;
        }
        now_ += ms;
    }
    static inline int64_t now_ = 1000000;
    static inline std::vector<int64_t> advances_;
    static inline int restartSleeps_ = 0;
    PlatformOps ops_{};
};

struct WaitCase {
    std::string name;
    std::vector<int64_t> advances;
    // The number of restart sleeps expected, counted by RestartClock.
    int sleeps;
    std::vector<std::string> lines;
};
void PrintTo(const WaitCase &c, std::ostream *out) { *out << c.name; }

class RestartWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(RestartWait, IsMeasuredInWholeMilliseconds) {
    const WaitCase &c = GetParam();
    SimLine line({2});
    Gate gate = line.MakeGate("02S111");
    RestartClock clock(c.advances);
    LogRecorder log;

    EXPECT_EQ(line.Write(gate, 99), 0);

    EXPECT_EQ(RestartClock::restartSleeps(), c.sleeps);
    EXPECT_EQ(ExchangeLines(log.Texts()), c.lines);
    // Waits up to 5 s for the simulator to hold one request before the requests are compared.
    ASSERT_TRUE(line.sim.WaitForRequests(1, std::chrono::seconds(5)));
    EXPECT_EQ(line.Requests(), std::vector<std::string>{kResetUnit2});
}

INSTANTIATE_TEST_SUITE_P(Transactions, RestartWait,
                         ::testing::ValuesIn(std::vector<WaitCase>{
                             {"ExactWaitIsEnough", {5000, 5000}, 1, {"TCLINK> ResetPLC()"}},
                             {"ShortWaitSleepsAgain",
                              {4990, 5000},
                              2,
                              {"TCLINK> IFG failed (4.990000s < 5s)", "TCLINK> ResetPLC()"}},
                         }),
                         [](const auto &tested) { return tested.param.name; });

class ResetOnFakeClock : public ::testing::Test {
protected:
    SimLine line{{2}};
    FaultPlatform platform;
    void SetUp() override { platform.UseFakeClock(); }

    // The sleeps of the reset's wait, without those of the frame's send.
    std::vector<uint32_t> RestartSleeps() const {
        std::vector<uint32_t> waits;
        for (uint32_t ms : platform.Sleeps()) {
            if (ms == 5000) waits.push_back(ms);
        }
        return waits;
    }
};

TEST_F(ResetOnFakeClock, AFailedSendIsLoggedAndTheWaitStillHappens) {
    Gate gate = line.MakeGate("02S011");
    // Makes the reset's frame send fail with EIO.
    platform.FailCall(Primitive::kWrite, 1, EIO);
    LogRecorder log;
    // Even with the send failed, the read answers 0 and the 5000 ms wait still takes place.
    EXPECT_EQ(line.Read(gate), 0);
    EXPECT_EQ(RestartSleeps(), std::vector<uint32_t>{5000});
    const auto texts = ExchangeLines(log.Texts());
    // Other lines may come first, so only the last three are checked: Send's failure, then
    // ResetPLC reporting that Send returned 2, then ResetPLC's own line.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "TCLINK> Send() Unable to send message.");
    EXPECT_EQ(texts[texts.size() - 2], "TCLINK> ResetPLC() Send() returned 2");
    EXPECT_EQ(texts.back(), "TCLINK> ResetPLC()");
}

}  // namespace
}  // namespace tclink::testing
