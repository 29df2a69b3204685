// Send and Receive on pseudo-terminal pairs and through the fault seam.
#include "serial/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "driver_records.h"
#include "protocol/frame.h"
#include "pty_pair.h"
#include "serial/port.h"
#include "serial/stopwatch.h"
#include "support/fault_platform.h"
#include "support/log_recorder.h"

namespace tclink {
namespace {

using testing::operator<<;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FaultPlatform;
using testing::LogRecorder;
using testing::Primitive;
using testing::PtyPair;
using testing::WaitForInput;

// The exact log lines Send and Receive write, compared whole against the recorder's texts.
constexpr char kRtsFailed[] = "TCLINK> Send() EscapeCommFunction() failed";
constexpr char kStatusFailed[] = "TCLINK> Send() ClearCommError() failed";
constexpr char kUnableToSend[] = "TCLINK> Send() Unable to send message.";
constexpr char kNothingReplied[] = "TCLINK> Receive() Nothing replied";
constexpr char kFrame[] = "@011120000";  // 10 characters

// Builds the expected trailer: the XOR of every frame character as two upper-case hex digits, then
// '*' and a carriage return. For "@0", 0x40 ^ 0x30 = 0x70 gives "70*\r". Four characters, so the
// 10-character kFrame grows to 14.
std::string Trailer(const std::string &frame) {
    unsigned fcs = 0;
    for (char c : frame) fcs ^= static_cast<unsigned char>(c);
    char text[8];
    std::snprintf(text, sizeof text, "%02X*\r", fcs);
    return text;
}

// A driver instance with its port open on `name`.
struct Instance {
    explicit Instance(const std::string &name, uint16_t ifg = 0) {
        state.IFG = ifg;
        state.timeout = 4;
        // The port stays 0 if the open fails, and the destructor then closes nothing.
        if (ComOpen(name.c_str(), 9600, 7, 2, 2, 0x0303, &state, &state.port) == kComDone) {
            ComSetReadTimeout(state.port, 4);
        }
        // Copies the terminating NUL too (sizeof kFrame is 11), so the request is a C string
        // before the trailer is appended in place.
        std::memcpy(state.request, kFrame, sizeof kFrame);
    }
    ~Instance() {
        if (state.port != 0) ComClose(state.port);
    }
    int32_t Send() {
        return tclink::Send(state.port, state.IFG, state.request, AppendTrailer(state.request, 10));
    }
    DriverState state{};
};

TEST(Send, WritesTheFrameWithItsTrailer) {
    PtyPair pair;
    Instance instance(pair.name());
    ASSERT_NE(instance.state.port, 0u);
    LogRecorder log;
    EXPECT_EQ(instance.Send(), 0);
    const std::string expected = std::string(kFrame) + Trailer(kFrame);
    EXPECT_EQ(pair.Read(expected.size(), 5000), expected);
    EXPECT_EQ(std::string(instance.state.request, 14), expected);
    EXPECT_EQ(instance.state.request[14], '\0');
    // A pseudo-terminal has no RTS line: both changes fail, and say so.
    EXPECT_THAT(log.Texts(), ElementsAre(kRtsFailed, kRtsFailed));
}

// The flush's queue query reads 0. After the 14-byte write the drain polls in 1 ms steps through
// 3, 2 and 0, waits for transmission, holds RTS for 15 ms and only then lowers it.
TEST(Send, RaisesRtsFlushesWritesDrainsAndLowersRts) {
    PtyPair pair;
    Instance instance(pair.name());
    FaultPlatform platform;
    platform.UseFakeClock();
    platform.ScriptOutQueue({0, 3, 2, 0});  // the flush's query, then the drain's
    EXPECT_EQ(instance.Send(), 0);
    EXPECT_THAT(
        platform.Trace(),
        ElementsAre("setRts(1)", "queues", "write(14)", "queues", "sleep(1)", "queues", "sleep(1)",
                    "queues", "sleep(1)", "waitTransmitted", "sleep(15)", "setRts(0)"));
}

// The output queue keeps reporting 5 bytes, so the drain gives up by time alone. It never calls
// waitTransmitted and Send still returns 0.
TEST(Send, GivesUpOnAnOutputQueueThatNeverDrains) {
    PtyPair pair;
    Instance instance(pair.name());
    FaultPlatform platform;
    platform.UseFakeClock();
    platform.ScriptOutQueue({0, 5});
    EXPECT_EQ(instance.Send(), 0);
    const std::vector<uint32_t> sleeps = platform.Sleeps();
    ASSERT_GE(sleeps.size(), 2u);
    EXPECT_EQ(sleeps.back(), kRtsHoldMs);
    // Twice the frame's line time plus a second, in 1 ms polls.
    const size_t polls = sleeps.size() - 1;
    EXPECT_GT(polls, 1000u);
    EXPECT_LT(polls, 1100u);
    EXPECT_EQ(platform.Calls(Primitive::kWaitTransmitted), 0);
}

// On the null device the RTS changes and the status query fail. A failed status query ends the
// drain at once, so the hold is the only sleep.
TEST(Send, OnNulLogsRtsAndStatusFailuresAndStillSucceeds) {
    Instance instance("NUL");
    ASSERT_NE(instance.state.port, 0u);
    FaultPlatform platform;
    platform.UseFakeClock();
    LogRecorder log;
    EXPECT_EQ(instance.Send(), 0);
    EXPECT_THAT(log.Texts(), ElementsAre(kRtsFailed, kStatusFailed, kRtsFailed));
    EXPECT_THAT(platform.Sleeps(), ElementsAre(kRtsHoldMs));  // no drain polling
}

// Names the primitive to fault and which of its calls, and whether that call writes only 5 bytes
// (shorten) or fails with EIO.
struct SendFailureCase {
    const char *label;
    Primitive primitive;
    int nth;
    bool shorten;
};

class SendFailureTest : public ::testing::TestWithParam<SendFailureCase> {};

// A short write and a failed write alike make Send return 2 and log that it could not send.
// Lowering RTS is still the last platform step.
TEST_P(SendFailureTest, ReportsAnIncompleteFrameAndLowersRtsAllTheSame) {
    const SendFailureCase &c = GetParam();
    PtyPair pair;
    Instance instance(pair.name());
    FaultPlatform platform;
    platform.UseFakeClock();
    if (c.shorten) {
        platform.ShortenCall(c.primitive, c.nth, 5);
    } else {
        platform.FailCall(c.primitive, c.nth, EIO);
    }
    LogRecorder log;
    EXPECT_EQ(instance.Send(), 2);
    EXPECT_TRUE(log.Contains(kUnableToSend));
    EXPECT_EQ(platform.Trace().back(), "setRts(0)");
}

const SendFailureCase kSendFailures[] = {
    {"ShortWrite", Primitive::kWrite, 1, true},
    {"FailedWrite", Primitive::kWrite, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Failures, SendFailureTest, ::testing::ValuesIn(kSendFailures),
                         testing::CaseLabel());

// The second queues call is the drain's first poll. Its failure is logged, and the drain stops
// without a single 1 ms sleep.
TEST(Send, EndsTheDrainWaitWhenTheStatusQueryFails) {
    PtyPair pair;
    Instance instance(pair.name());
    FaultPlatform platform;
    platform.UseFakeClock();
    platform.FailCall(Primitive::kQueues, 2, EIO);  // the first is the flush's
    LogRecorder log;
    EXPECT_EQ(instance.Send(), 0);
    EXPECT_TRUE(log.Contains(kStatusFailed));
    EXPECT_THAT(platform.Sleeps(), ElementsAre(kRtsHoldMs));
}

// A length one past kMaxFrameChars is refused with 2 before anything is written.
TEST(Send, RefusesAFrameTooLongForTheRequestBuffer) {
    Instance instance("NUL");
    FaultPlatform platform;
    LogRecorder log;
    EXPECT_EQ(tclink::Send(instance.state.port, instance.state.IFG, instance.state.request,
                           AppendTrailer(instance.state.request, kMaxFrameChars + 1)),
              2);
    EXPECT_TRUE(log.Contains(kUnableToSend));
    EXPECT_EQ(platform.Calls(Primitive::kWrite), 0);
}

// `measured` scripts how far each gap sleep moves the fake clock; `gapSleeps` are the sleeps Send
// must ask for before the RTS hold.
struct GapCase {
    const char *label;
    uint16_t ifg;
    std::vector<int64_t> measured;  // what each gap sleep moves the clock
    std::vector<std::string> messages;
    std::vector<uint32_t> gapSleeps;
};

class InterFrameGapTest : public ::testing::TestWithParam<GapCase> {};

// Send sleeps the whole IFG again until the time counted over all gap sleeps reaches it, logging
// each shortfall. In TwoShortSleeps the totals 0 and 19 fall short of 20 and are logged, and the
// third sleep brings the total to 24, which ends the wait.
TEST_P(InterFrameGapTest, SleepsUntilTheGapIsMeasuredInWholeMilliseconds) {
    const GapCase &c = GetParam();
    Instance instance("NUL", c.ifg);
    FaultPlatform platform;
    platform.UseFakeClock();
    platform.ScriptSleeps(c.measured);
    LogRecorder log;
    EXPECT_EQ(instance.Send(), 0);

    std::vector<std::string> gapMessages;
    for (const std::string &text : log.Texts()) {
        if (text.rfind("TCLINK> IFG", 0) == 0) gapMessages.push_back(text);
    }
    EXPECT_EQ(gapMessages, c.messages);
    const std::vector<uint32_t> sleeps = platform.Sleeps();
    ASSERT_GE(sleeps.size(), c.gapSleeps.size());
    EXPECT_EQ(std::vector<uint32_t>(sleeps.begin(), sleeps.begin() + c.gapSleeps.size()),
              c.gapSleeps);
    EXPECT_EQ(sleeps.size(), c.gapSleeps.size() + 1);  // and the 15 ms after the drain
}

// An IFG of 0 asks for no gap sleep at all.
const GapCase kGapCases[] = {
    {"NoGap", 0, {}, {}, {}},
    {"ShortSleepCostsOneMore", 20, {15, 20}, {"TCLINK> IFG failed (15.000000ms < 20ms)"}, {20, 20}},
    {"ExactSleepIsEnough", 20, {20}, {}, {20}},
    {"LongSleep", 20, {25}, {}, {20}},
    {"TwoShortSleeps",
     20,
     {0, 19, 5},
     {"TCLINK> IFG failed (0.000000ms < 20ms)", "TCLINK> IFG failed (19.000000ms < 20ms)"},
     {20, 20, 20}},
};

INSTANTIATE_TEST_SUITE_P(Gaps, InterFrameGapTest, ::testing::ValuesIn(kGapCases),
                         testing::CaseLabel());

// Uses the real clock: a 20 ms sleep must measure at least 20 ms and well under a second.
TEST(Stopwatch, MeasuresARealSleep) {
    const Stopwatch stopwatch = StopwatchStart();
    SleepMs(20);
    const int64_t elapsed = StopwatchElapsedMs(stopwatch);
    EXPECT_GE(elapsed, 20);
    EXPECT_LT(elapsed, 1000);
}

// `result` is Receive's return, `count` the bytes it stores, and `logged` whether "Nothing
// replied" appears as the only log line.
struct ReceiveCase {
    const char *label;
    std::string sent;
    int32_t result;
    int32_t count;
    bool logged;
};

class ReceiveTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveTest, ReadsUpToTheTerminator) {
    const ReceiveCase &c = GetParam();
    PtyPair pair;
    Instance instance(pair.name());
    ASSERT_NE(instance.state.port, 0u);
    pair.Send(c.sent);
    ASSERT_TRUE(WaitForInput(instance.state.port, static_cast<uint32_t>(c.sent.size())));
    // The reply buffer with a guard behind it, as in DriverState.
    DriverState &state = instance.state;
    // The '#' fill and the 0x5A guard byte after the buffer show whether Receive wrote past
    // `count` or past the buffer's end.
    std::memset(state.reply, '#', sizeof state.reply);
    state.afterReply = 0x5A;
    LogRecorder log;
    int32_t count = -1;
    EXPECT_EQ(Receive(state.port, state.reply, sizeof state.reply, &count, '\r'), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::string(state.reply, static_cast<size_t>(count)), c.sent.substr(0, count));
    EXPECT_EQ(state.afterReply, 0x5A);
    EXPECT_EQ(log.Contains(kNothingReplied), c.logged);
    EXPECT_EQ(log.Lines().size(), c.logged ? 1u : 0u);
}

// Receive stops at the first terminator and leaves later bytes unread. Silence before any byte
// gives 2 and a log line; silence after some bytes gives 7 without one; 130 bytes with no
// terminator fill the 128-byte buffer and give kLinkOverflow.
const ReceiveCase kReceiveCases[] = {
    {"SixteenByteReply", "@01100000000AB*\r", 0, 16, false},
    {"ReplyEndsAtTheFirstTerminator", "@01IC4C*\r@01", 0, 9, false},
    {"CarriageReturnFirst", "\r", 0, 1, false},
    {"Nothing", "", 2, 0, true},
    {"FiveBytesThenSilence", "@0100", 7, 5, false},
    {"NoTerminatorIn128Bytes", std::string(130, 'A'), kLinkOverflow, 128, false},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReceiveTest, ::testing::ValuesIn(kReceiveCases),
                         testing::CaseLabel());

// A read that fails before any byte has arrived counts as no reply: count 0, result 2 and the same
// log line.
TEST(Receive, AFirstReadThatFailsIsNothingReplied) {
    PtyPair pair;
    Instance instance(pair.name());
    pair.Send("@01\r");
    FaultPlatform platform;
    platform.FailCall(Primitive::kRead, 1, EIO);
    LogRecorder log;
    int32_t count = -1;
    EXPECT_EQ(Receive(instance.state.port, instance.state.reply, sizeof instance.state.reply,
                      &count, '\r'),
              2);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(log.Contains(kNothingReplied));
}

}  // namespace
}  // namespace tclink
