// Every operation run once per fallible platform call, with that call
// failing (once, or from then on): the status and the log lines must be the
// ones the failed call explains, no descriptor may leak, and the instance
// must work again once the fault is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "reliability_support.h"
#include "serial/link.h"
#include "serial/port.h"
#include "support/child_scenario.h"
#include "support/driver_params.h"
#include "support/fault_platform.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

constexpr int kTrace = 64;
constexpr int kWarning = 32;
constexpr uint32_t kTimeoutUnits = 50;
// No operation makes anywhere near this many platform calls.
constexpr int kMostCalls = 200;

enum class Operation {
    kColdStart,
    kReOpenCom,
    kChangeDrvParams,
    kCloseCom,
    kWarmStart,
    kRead,
    kWrite,
    kBitWrite,
    kReset,
};

// What the failed call was, as far as the driver can tell the difference.
enum class Failed {
    kNone,
    kOpen,  // open, or reading or applying the line state
    kClose,
    kRts,
    kFlushQuery,  // the queue query of a flush
    kFlushRead,
    kWrite,
    kDrainQuery,  // the queue query while the frame drains
    kTransmitter,
    kFirstByte,  // the read of a reply's first byte
    kLaterByte,
    kInitFile,  // opening, reading or closing the initialisation file
};

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.rfind(prefix, 0) == 0;
}

Failed Classify(const std::vector<std::string> &calls, size_t index) {
    const std::string &call = calls[index];
    if (StartsWith(call, "open(") || call == "readLineState" || call == "applyLineState") {
        return Failed::kOpen;
    }
    if (call == "close") return Failed::kClose;
    if (StartsWith(call, "openFile(") || call == "readFile" || call == "closeFile") {
        return Failed::kInitFile;
    }
    if (StartsWith(call, "setRts(")) return Failed::kRts;
    if (call == "waitTransmitted") return Failed::kTransmitter;
    if (StartsWith(call, "write(")) return Failed::kWrite;
    if (call == "read(512)") return Failed::kFlushRead;
    if (call == "read(1)") {
        return index > 0 && calls[index - 1] == "read(1)" ? Failed::kLaterByte : Failed::kFirstByte;
    }
    if (call == "queues") {
        for (size_t i = index; i-- > 0;) {
            if (StartsWith(calls[i], "write(")) return Failed::kDrainQuery;
            if (calls[i] == "setRts(1)") return Failed::kFlushQuery;
        }
        return Failed::kFlushQuery;
    }
    ADD_FAILURE() << "unexpected platform call " << call;
    return Failed::kNone;
}

LogLine Trace(const std::string &text) { return {kTrace, "TCLINK> " + text}; }
LogLine Warning(const std::string &text) { return {kWarning, "TCLINK> " + text}; }

// The lines one failed attempt of a read or write leaves; `step` is DoRead
// or DoWrite.
std::vector<LogLine> AttemptLines(Failed failed, const std::string &step) {
    switch (failed) {
        case Failed::kDrainQuery:
            return {Trace("Send() ClearCommError() failed")};
        case Failed::kWrite:
            return {Trace("Send() Unable to send message."),
                    Trace(step + "() Send request error retry 1")};
        case Failed::kFirstByte:
            return {Trace("Receive() Nothing replied"),
                    Trace(step + "() Read reply error retry 1")};
        case Failed::kLaterByte:
            return {Trace(step + "() Read reply error retry 1")};
        default:
            return {};
    }
}

// After a failed read the request goes out again at once, while the reply
// to the first one may still be on its way: if it arrives in pieces around
// the flush before the next request, its tail is read as a reply and
// rejected, and the next attempt succeeds. Such rejections are the only
// lines allowed after the ones the failed call explains.
::testing::AssertionResult ExplainedBy(const std::vector<LogLine> &lines,
                                       const std::vector<LogLine> &explained) {
    const bool prefix = lines.size() >= explained.size() &&
                        std::equal(explained.begin(), explained.end(), lines.begin());
    bool rest = true;
    for (size_t i = explained.size(); prefix && i < lines.size(); ++i) {
        rest = rest && StartsWith(lines[i].text, "TCLINK> CheckReply() Read reply invalid, retry ");
    }
    if (prefix && rest) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(lines) << " not explained by "
                                         << ::testing::PrintToString(explained);
}

struct SweepCase {
    std::string name;
    Operation operation;
    bool persist;
};

void PrintTo(const SweepCase &c, std::ostream *out) { *out << c.name; }

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(line_.coldStartStatus, TCLINK_STATUS_DONE);
        line_.sim.Set(1, "P12", 250);
        line_.sim.Set(1, "P14", 16);
        line_.sim.SetRestartTime(std::chrono::milliseconds(0));
        // A second name for the same device, for ChangeDrvParams to switch to.
        std::filesystem::create_symlink(line_.sim.DevicePath(),
                                        std::filesystem::path(std::getenv("TCLINK_PORTS")) / "ALT");
        ExpectWorks();
        baseline_ = OpenDescriptors();
    }

    // The ports directory goes with the line, and must be empty by then.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(std::getenv("TCLINK_PORTS")) / "ALT",
                                ignored);
    }

    bool OwnsPort() const {
        return line_.state.port != 0 && ComIsOwnedBy(line_.state.port, &line_.state);
    }

    // A read of parameter 12 answers what the unit holds. The unit is asked
    // after the read: a write whose reply went missing may have reached it
    // only just before.
    void ExpectWorks() {
        Gate gate = line_.MakeGate("0112");
        EXPECT_EQ(line_.Read(gate), TCLINK_STATUS_DONE);
        EXPECT_EQ(gate.value(), line_.sim.Get(1, "P12").value_or(-1));
    }

    // Puts the instance where the operation starts from.
    void Prepare(Operation operation) {
        if (operation == Operation::kReOpenCom) {
            ASSERT_EQ(line_.Call(TCLINK_OP_CLOSE_COM, nullptr), TCLINK_STATUS_DONE);
        }
        if (operation == Operation::kWarmStart) LeaveReplyWaiting();
    }

    // Sends a read request and lets its reply wait, unread, on the port.
    void LeaveReplyWaiting() {
        char frame[32] = "@011120000";
        const size_t before = line_.sim.Requests();
        ASSERT_EQ(Send(line_.state.port, line_.state.IFG, frame, AppendTrailer(frame, 10)), 0);
        ASSERT_TRUE(line_.sim.WaitForRequests(before + 1, std::chrono::seconds(10)));
        const double deadline = MonotonicMs() + 10000;
        uint32_t waiting = 0;
        uint32_t queued = 0;
        while (ComQueueStatus(line_.state.port, &waiting, &queued) == kComDone && waiting < 16 &&
               MonotonicMs() < deadline) {
            usleep(1000);
        }
        ASSERT_EQ(waiting, 16u);
    }

    // The value the cell holds going in: what a write writes (a bit write:
    // set or clear, in turn), a mark for a read to leave alone.
    static uint16_t CellValue(Operation operation, int round) {
        switch (operation) {
            case Operation::kWrite:
                return static_cast<uint16_t>(100 + round);
            case Operation::kBitWrite:
                return static_cast<uint16_t>(round % 2);
            default:
                return 0x7777;
        }
    }

    int32_t Run(Operation operation) {
        switch (operation) {
            case Operation::kColdStart: {
                StartParams start = Start(SimLine::kPortName, kTimeoutUnits);
                return line_.Call(TCLINK_OP_COLD_START, &start);
            }
            case Operation::kReOpenCom:
                return line_.Call(TCLINK_OP_REOPEN_COM, nullptr);
            case Operation::kChangeDrvParams: {
                ChangeParams change{};
                SetName(change.name,
                        std::strcmp(line_.state.settings.name, "ALT") == 0 ? "SIM" : "ALT");
                return line_.Call(TCLINK_OP_CHANGE_DRV_PARAMS, &change);
            }
            case Operation::kCloseCom:
                return line_.Call(TCLINK_OP_CLOSE_COM, nullptr);
            case Operation::kWarmStart:
                return line_.Call(TCLINK_OP_WARM_START, nullptr);
            case Operation::kRead:
            case Operation::kReset:
                return line_.Call(TCLINK_OP_SINGLE_READ, &gate_.record);
            case Operation::kWrite:
            case Operation::kBitWrite:
                return line_.Call(TCLINK_OP_SINGLE_WRITE, &gate_.record);
        }
        return -1;
    }

    void MakeGateFor(Operation operation) {
        switch (operation) {
            case Operation::kBitWrite:
                gate_ = line_.MakeGate("0114B3", TCLINK_GATE_DIGITAL);
                break;
            case Operation::kReset:
                gate_ = line_.MakeGate("01S011");
                break;
            default:
                gate_ = line_.MakeGate("0112");
        }
        ASSERT_EQ(gate_.parseStatus, TCLINK_STATUS_DONE);
        SimLine::Bind(gate_);
    }

    ScratchWorkingDirectory here_;  // ColdStart finds no initialisation file
    // A reply time-out far beyond a busy machine's delays: no sweep waits it
    // out, since every injected failure is reported at once.
    SimLine line_{{1}, kTimeoutUnits};
    Gate gate_;
    int baseline_ = 0;
};

// What one round must show for an operation whose nth fallible call failed
// (kNone: no call failed).
struct Outcome {
    int32_t status;
    std::vector<LogLine> lines;
    bool ownsPort;
};

std::vector<LogLine> ColdStartLines(bool opened) {
    return {
        Trace("version compiled on Nov 21 1997 at time 14:35:01"),
        Warning("ColdStart() Warning, no initfile found"),
        opened ? Trace("ColdStart() File handle #") : Warning("ColdStart() error opening COM port"),
        Trace("ColdStart() installation OK!")};
}

// Port operations. From then on, a failed close is followed by a failed
// open wherever the operation opens after closing.
Outcome PortOutcome(Operation operation, Failed failed, bool persist) {
    // A failed file call leaves the file unread, as a missing one: only when
    // every later call fails too does the port not open.
    const bool opens = failed == Failed::kNone ||
                       ((failed == Failed::kClose || failed == Failed::kInitFile) && !persist);
    switch (operation) {
        case Operation::kColdStart:
            return {TCLINK_STATUS_DONE, ColdStartLines(opens), opens};
        case Operation::kReOpenCom:
            if (opens) {
                return {TCLINK_STATUS_DONE,
                        {Trace("ReOpenCom() File handle #"), Trace("ReOpenCom() exited 0")},
                        true};
            }
            return {TCLINK_STATUS_FAILED,
                    {Warning("ReOpenCom() open COM port failed, exited 2")},
                    false};
        case Operation::kChangeDrvParams: {
            std::vector<LogLine> lines;
            if (failed == Failed::kClose) lines.push_back(Trace("CloseCom() exited 2"));
            if (opens) {
                lines.push_back(Trace("ChangeDrvParams() File handle #"));
                return {TCLINK_STATUS_DONE, lines, true};
            }
            lines.push_back(Trace("ChangeDrvParams() open new COM port failed"));
            return {TCLINK_STATUS_FAILED, lines, false};
        }
        case Operation::kCloseCom:
            if (failed == Failed::kClose) {
                return {TCLINK_STATUS_FAILED, {Trace("CloseCom() exited 2")}, false};
            }
            return {TCLINK_STATUS_DONE, {}, false};
        default:
            ADD_FAILURE() << "not a port operation";
            return {};
    }
}

TEST_P(FaultSweep, StatusAndLinesFollowTheFailedCallAndTheInstanceRecovers) {
    const SweepCase &c = GetParam();
    MakeGateFor(c.operation);
    int rounds = 0;
    for (int n = 1; n <= kMostCalls; ++n) {
        SCOPED_TRACE("platform call " + std::to_string(n));
        Prepare(c.operation);
        if (::testing::Test::HasFatalFailure()) return;
        gate_.cell.value = CellValue(c.operation, n);
        const uint16_t cellBefore = gate_.cell.value;
        const GateRecord recordBefore = gate_.record;
        const uint32_t portBefore = line_.state.port;

        LogRecorder log;
        int32_t status = -1;
        Failed failed = Failed::kNone;
        std::vector<std::string> calls;
        {
            FaultPlatform faults;
            // Sleeps cost nothing: the reset's wait and the pauses of Send
            // pass on the platform's clock alone.
            faults.UseFakeClock();
            faults.FailFallibleCall(n, EIO, c.persist);
            status = Run(c.operation);
            calls = FallibleCalls(faults.Trace());
            if (faults.FaultsInjected() > 0) {
                ASSERT_LE(static_cast<size_t>(n), calls.size());
                failed = Classify(calls, static_cast<size_t>(n - 1));
            }
        }
        const std::vector<LogLine> lines = ComparableLines(log.Lines());
        SCOPED_TRACE("failed call: " + (failed == Failed::kNone ? "none" : calls[n - 1]));

        switch (c.operation) {
            case Operation::kColdStart:
            case Operation::kReOpenCom:
            case Operation::kChangeDrvParams:
            case Operation::kCloseCom: {
                const Outcome outcome = PortOutcome(c.operation, failed, c.persist);
                EXPECT_EQ(status, outcome.status);
                EXPECT_EQ(lines, outcome.lines);
                EXPECT_EQ(OwnsPort(), outcome.ownsPort);
                if (c.operation == Operation::kCloseCom && failed == Failed::kClose) {
                    EXPECT_EQ(line_.state.port, portBefore);  // keeps the handle
                    // The system released the device all the same: a second
                    // close finds nothing left to close.
                    log.Clear();
                    EXPECT_EQ(line_.Call(TCLINK_OP_CLOSE_COM, nullptr), TCLINK_STATUS_DONE);
                    EXPECT_EQ(line_.state.port, 0u);
                    EXPECT_TRUE(log.Lines().empty());
                }
                break;
            }
            case Operation::kWarmStart: {
                // The flush reports the outcome of its last platform call.
                const int result =
                    failed != Failed::kNone && (c.persist || static_cast<size_t>(n) == calls.size())
                        ? 1
                        : 0;
                EXPECT_EQ(status, TCLINK_STATUS_DONE);
                EXPECT_EQ(lines, (std::vector<LogLine>{
                                     Trace("WarmStart() Flushresult " + std::to_string(result)),
                                     Trace("WarmStart() exited")}));
                EXPECT_TRUE(OwnsPort());
                break;
            }
            case Operation::kReset: {
                EXPECT_EQ(status, TCLINK_STATUS_DONE);
                EXPECT_EQ(gate_.cell.value, cellBefore);
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), Trace("ResetPLC()"));
                if (!c.persist) {
                    std::vector<LogLine> expected;
                    if (failed == Failed::kWrite) {
                        expected = {Trace("Send() Unable to send message."),
                                    Trace("ResetPLC() Send() returned 2")};
                    } else if (failed == Failed::kDrainQuery) {
                        expected = {Trace("Send() ClearCommError() failed")};
                    }
                    expected.push_back(Trace("ResetPLC()"));
                    EXPECT_EQ(lines, expected);
                }
                break;
            }
            case Operation::kRead:
            case Operation::kWrite:
            case Operation::kBitWrite: {
                const bool read = c.operation == Operation::kRead;
                const std::string wrapper =
                    read ? "SingleRead(), ret val is " : "SingleWrite() , ret val is ";
                EXPECT_TRUE(SameGateRecord(gate_.record, recordBefore));
                if (c.persist && failed != Failed::kNone) {
                    // Nothing gets through any more: the last attempt fails on
                    // the line, the cell keeps what it held.
                    EXPECT_EQ(status, TCLINK_STATUS_FAILED);
                    EXPECT_EQ(gate_.cell.value, cellBefore);
                    ASSERT_FALSE(lines.empty());
                    EXPECT_EQ(lines.back(), Trace(wrapper + "2 for gate '" + gate_.text + "'"));
                    break;
                }
                // One failed call costs at most one attempt.
                EXPECT_EQ(status, TCLINK_STATUS_DONE);
                if (read) {
                    EXPECT_EQ(gate_.value(), 250);
                    EXPECT_TRUE(ExplainedBy(lines, AttemptLines(failed, "DoRead")));
                } else if (c.operation == Operation::kWrite) {
                    EXPECT_EQ(gate_.cell.value, cellBefore);
                    EXPECT_EQ(line_.sim.Get(1, "P12"), 100 + n);
                    EXPECT_TRUE(ExplainedBy(lines, AttemptLines(failed, "DoWrite")));
                } else {
                    EXPECT_EQ(gate_.cell.value, cellBefore);
                    EXPECT_EQ(line_.sim.Get(1, "P14"), n % 2 != 0 ? 24 : 16);
                    // The failed call lies in the word read or in the write.
                    const auto inRead = ExplainedBy(lines, AttemptLines(failed, "DoRead"));
                    EXPECT_TRUE(inRead || ExplainedBy(lines, AttemptLines(failed, "DoWrite")))
                        << inRead.message();
                }
                break;
            }
        }

        // The fault is gone: the instance works as before, and nothing leaked.
        if (!OwnsPort()) {
            ASSERT_EQ(line_.Call(TCLINK_OP_REOPEN_COM, nullptr), TCLINK_STATUS_DONE);
        }
        ExpectWorks();
        EXPECT_EQ(OpenDescriptors(), baseline_);
        ++rounds;
        if (failed == Failed::kNone) break;
    }
    EXPECT_GT(rounds, 1) << "no call failed";
    EXPECT_LT(rounds, kMostCalls) << "the sweep never ran without a fault";
    RecordProperty("faults_injected", rounds - 1);
}

std::vector<SweepCase> SweepCases() {
    const std::pair<const char *, Operation> operations[] = {
        {"ColdStart", Operation::kColdStart},
        {"ReOpenCom", Operation::kReOpenCom},
        {"ChangeDrvParams", Operation::kChangeDrvParams},
        {"CloseCom", Operation::kCloseCom},
        {"WarmStart", Operation::kWarmStart},
        {"Read", Operation::kRead},
        {"Write", Operation::kWrite},
        {"BitWrite", Operation::kBitWrite},
        {"Reset", Operation::kReset},
    };
    std::vector<SweepCase> cases;
    for (const auto &[name, operation] : operations) {
        cases.push_back({std::string(name) + "CallFailsOnce", operation, false});
        cases.push_back({std::string(name) + "CallFailsFromThenOn", operation, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Reliability, FaultSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase> &param) {
                             return param.param.name;
                         });

// EndDrv ends the driver for good, so each case runs in a process of its
// own. Its one fallible call is the close.
struct EndCase {
    std::string name;
    int failingCall;  // 0: none
    bool persist;
};

void PrintTo(const EndCase &c, std::ostream *out) { *out << c.name; }

class EndDrvFault : public ::testing::TestWithParam<EndCase> {};

void EndWithFault(const EndCase &c) {
    ScratchWorkingDirectory here;
    SimLine line;
    ASSERT_EQ(line.coldStartStatus, TCLINK_STATUS_DONE);
    const int descriptors = OpenDescriptors();
    const uint32_t port = line.state.port;

    LogRecorder log;
    int32_t status = -1;
    {
        FaultPlatform faults;
        faults.UseFakeClock();
        if (c.failingCall != 0) faults.FailFallibleCall(c.failingCall, EIO, c.persist);
        status = line.Call(TCLINK_OP_END_DRV, nullptr);
    }
    if (c.failingCall != 0) {
        EXPECT_EQ(status, TCLINK_STATUS_FAILED);
        EXPECT_EQ(log.Lines(), (std::vector<LogLine>{Trace("CloseCom() exited 2"),
                                                     Trace("EndDrv() exited, 2")}));
        EXPECT_EQ(line.state.port, port);
    } else {
        EXPECT_EQ(status, TCLINK_STATUS_DONE);
        EXPECT_EQ(log.Lines(), std::vector<LogLine>{Trace("EndDrv() exited, 0")});
        EXPECT_EQ(line.state.port, 0u);
    }
    // The device is released either way, and the driver has ended: every
    // request is answered 0 without work.
    EXPECT_EQ(OpenDescriptors(), descriptors - 1);
    log.Clear();
    Gate gate = line.MakeGate("0112");
    EXPECT_EQ(line.Read(gate), TCLINK_STATUS_DONE);
    EXPECT_EQ(line.Call(TCLINK_OP_REOPEN_COM, nullptr), TCLINK_STATUS_DONE);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(OpenDescriptors(), descriptors - 1);
}

TEST_P(EndDrvFault, EndsTheDriverAndReleasesTheDeviceWhateverTheClose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EndCase c = GetParam();
    EXPECT_EXIT(ExitWithResultOf([&c] { EndWithFault(c); }), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Reliability, EndDrvFault,
                         ::testing::ValuesIn(std::vector<EndCase>{
                             {"CloseFailsOnce", 1, false},
                             {"CloseFailsFromThenOn", 1, true},
                             {"NoFault", 0, false},
                         }),
                         [](const ::testing::TestParamInfo<EndCase> &param) {
                             return param.param.name;
                         });

}  // namespace
}  // namespace tclink::testing
