// Records a host filled by hand rather than through the parser and ColdStart:
// bit numbers the parser never produces, handles of other work areas, and
// missing records. Each is refused before anything reaches the line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_platform.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

// ---------------------------------------------------------------------------
// Bit numbers

struct BitCase {
    std::string name;
    // Test case name, also used by PrintTo and the name generator so each instantiation is
    // reported by it.
    std::string address;  // parsed as a word gate, then given the bit
    // Bit number written into the parsed record over whatever the parser chose, so it can take
    // values the parser never yields, down to INT_MIN.
    int32_t bit;
    // Selects Write (true) or Read (false) as the operation that must refuse the bit.
    bool write;
};
// gtest calls this to print a failing parameter, so reports show only the case name and not the
// whole struct.
void PrintTo(const BitCase &c, std::ostream *out) { *out << c.name; }

class BitNumbersBeyondTheGate : public ::testing::TestWithParam<BitCase> {};

// Parses a valid word gate, then overwrites its bit and sets its width to 1, so DrvMain sees a
// single-bit record the parser never built and must refuse it on its own checks.
TEST_P(BitNumbersBeyondTheGate, AreRefusedBeforeAnythingIsSent) {
    const BitCase &c = GetParam();
    SimLine line({1});
    ASSERT_EQ(line.coldStartStatus, 0);
    // Seeding the word with a known value lets the last check prove that a refused write changed
    // nothing on the controller.
    line.sim.SetRaw(1, "P10", "0000");
    Gate gate = line.MakeGate(c.address);
    ASSERT_EQ(gate.parseStatus, 0);
    // Width 1 with a bit number set marks the record as a bit gate, so the bit range check is
    // reached for both reads and writes.
    gate.record.address.bit = c.bit;
    gate.record.address.width = 1;
    LogRecorder log;

    const int32_t status = c.write ? line.Write(gate, 1) : line.Read(gate);

    EXPECT_EQ(status, TCLINK_STATUS_REFUSED);
    const std::string step = c.write ? "DoWrite" : "DoRead";
    // The refusal line names the step that checked it, DoWrite or DoRead, and prints the bit as a
    // signed decimal, so INT_MIN appears as -2147483648.
    EXPECT_TRUE(log.Contains("TCLINK> " + step + "() Illegal bit number " + std::to_string(c.bit)))
        << ::testing::PrintToString(log.Texts());
    // No request frame at all shows the check runs before any line traffic, not just before the
    // write frame.
    EXPECT_TRUE(line.Requests().empty());
    EXPECT_EQ(line.sim.GetRaw(1, "P10"), "0000");
}

// The upper limit depends on the width of the data: a four-character parameter refuses 16, an
// eight-character command refuses 32, a five-character command refuses 20. StoredValues in the
// read/write tests accepts bits 31 and 19 on such commands. Negative numbers are refused for every
// kind.
INSTANTIATE_TEST_SUITE_P(HostRecords, BitNumbersBeyondTheGate,
                         ::testing::ValuesIn(std::vector<BitCase>{
                             {"WriteBit32", "0110", 32, true},
                             {"WriteBit33", "0110", 33, true},
                             {"WriteBit34", "0110", 34, true},
                             {"WriteBit16", "0110", 16, true},
                             {"WriteBit31", "0110", 31, true},
                             {"WriteBitMinus2", "0110", -2, true},
                             {"WriteBitIntMin", "0110", INT_MIN, true},
                             {"ReadBit16OfParameter", "0110", 16, false},
                             {"ReadBitMinus2", "0110", -2, false},
                             {"ReadBitIntMin", "0110", INT_MIN, false},
                             {"ReadBit32OfEightCharacterCommand", "01XRL", 32, false},
                             {"ReadBit20OfFiveCharacterCommand", "01XRU", 20, false},
                         }),
                         [](const auto &tested) { return tested.param.name; });

// Counterpart to the refusals above: bit 15 is the last bit of a four-character word and is still
// written, so 1 in bit 15 of hex "0000" leaves "8000" on the controller.
TEST(HostRecords, TheHighestBitOfTheGateIsStillWritten) {
    SimLine line({1});
    ASSERT_EQ(line.coldStartStatus, 0);
    line.sim.SetRaw(1, "P10", "0000");
    Gate gate = line.MakeGate("0110H");
    ASSERT_EQ(gate.parseStatus, 0);
    gate.record.address.bit = 15;
    gate.record.address.width = 1;
    EXPECT_EQ(line.Write(gate, 1), 0);
    EXPECT_EQ(line.sim.GetRaw(1, "P10"), "8000");
}

// ---------------------------------------------------------------------------
// Handles that are not the work area's own

TEST(HostRecords, AHandleCopiedFromAnotherInstanceIsNoPort) {
    // The owner is cold started and keeps the only real port, which the copy below shares byte for
    // byte.
    SimLine owner({1});
    ASSERT_EQ(owner.coldStartStatus, 0);
    Gate gate = owner.MakeGate("0110");

    DriverState copy;
    // The copy has every field of the owner's work area, handle included, but at another address.
    // Reads and writes through it are still refused, so the driver judges a work area by more than
    // its contents.
    std::memcpy(&copy, &owner.state, sizeof copy);
    DriverRequest request{};
    request.state = &copy;
    SimLine::Bind(gate);
    LogRecorder log;
    for (uint32_t operation : {TCLINK_OP_SINGLE_READ, TCLINK_OP_SINGLE_WRITE}) {
        request.operation = operation;
        request.params = &gate.record;
        // Both single operations are refused with the same status, each checked with the operation
        // printed on failure.
        EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_REFUSED) << "operation " << operation;
    }
    request.operation = TCLINK_OP_WARM_START;
    request.params = nullptr;
    // Warm start through the copy reports DONE. The check below shows it never reached the flush
    // step it logs for a real port.
    EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_DONE);

    // Nothing went out on the owner's line through the copy.
    EXPECT_TRUE(owner.Requests().empty());
    EXPECT_FALSE(log.Contains("TCLINK> WarmStart() Flushresult 0"));
    // The owner's port is untouched and still its own.
    EXPECT_EQ(owner.Read(gate), 0);
}

// A work area never passed through ColdStart, filled with a repeated byte pattern, stands for
// garbage left in host memory.
TEST(HostRecords, ANeverStartedWorkAreaNeitherSleepsNorSends) {
    FaultPlatform platform;
    // With the fake clock, any sleep the driver asked for would land in the platform trace rather
    // than delay the test.
    platform.UseFakeClock();
    DriverState state;
    std::memset(&state, 0xAA, sizeof state);  // a "gap" of 43690 ms, a made-up handle
    ValueCell cell{};
    GateRecord gate{};
    gate.text = "0110";
    gate.address = GateAddress{1, 0, 10, -1, 16};
    gate.cell = &cell;
    DriverRequest request{};
    request.state = &state;
    request.params = &gate;
    // All four gate transfers, single and block, read and write, are refused through this work
    // area.
    for (uint32_t operation : {TCLINK_OP_SINGLE_READ, TCLINK_OP_BLOCK_READ, TCLINK_OP_SINGLE_WRITE,
                               TCLINK_OP_BLOCK_WRITE}) {
        request.operation = operation;
        EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_REFUSED) << "operation " << operation;
    }
    // An empty trace means no sleep, open or send reached the platform. A gap or handle taken from
    // the garbage would have left an entry here.
    EXPECT_TRUE(platform.Trace().empty()) << ::testing::PrintToString(platform.Trace());
}

// ---------------------------------------------------------------------------
// Missing records

struct MissingCase {
    std::string name;
    // Operation code placed in the request.
    uint32_t operation;
    // Whether the request gets a work area; false leaves request.state null.
    bool state;
    // Whether the request gets a parameter record; false leaves request.params null.
    bool params;
    // Whether the gate record gets a value cell. Only the gate operations look at it.
    bool cell;
    // Status DrvMain must return. In the cases below, 2 is used for a missing work area and 1 for
    // a missing parameter record or cell.
    int32_t status;
    // The only log line the call may write.
    std::string line;
};
void PrintTo(const MissingCase &c, std::ostream *out) { *out << c.name; }

class MissingRecords : public ::testing::TestWithParam<MissingCase> {};

// Builds a request with exactly the records the case asks for, so each test shows which missing
// record the operation checks first.
TEST_P(MissingRecords, AreRefusedWithALineNamingTheOperation) {
    const MissingCase &c = GetParam();
    DriverState state{};
    // Big enough for any parameter record; a gate's cell is set below.
    alignas(8) unsigned char params[256] = {};
    GateRecord gate{};
    gate.text = "0110";
    gate.address = GateAddress{1, 0, 10, -1, 16};
    ValueCell cell{};
    gate.cell = c.cell ? &cell : nullptr;
    // These four operations take a GateRecord as their parameter record. Every other operation
    // gets the zeroed raw buffer.
    const bool gateOperation =
        c.operation == TCLINK_OP_SINGLE_READ || c.operation == TCLINK_OP_BLOCK_READ ||
        c.operation == TCLINK_OP_SINGLE_WRITE || c.operation == TCLINK_OP_BLOCK_WRITE;
    DriverRequest request{};
    request.operation = c.operation;
    request.state = c.state ? &state : nullptr;
    // A null params pointer wins over the kind of operation, so a missing record is null for gate
    // and non-gate operations alike.
    request.params = !c.params ? nullptr : gateOperation ? static_cast<void *>(&gate) : params;
    LogRecorder log;

    EXPECT_EQ(DrvMain(&request), c.status);
    // Comparing the whole log to one line shows the refusal comes alone, with no ret-val line or
    // later message after it.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.line});
}

// Where both records are missing, the order of checks shows: WarmStart, EndDrv, CloseCom and
// ReOpenCom report the work area (2), while both parsers and GetDrvInfo report the parameter
// record (1). A missing cell is named with the gate's text, '0110'.
INSTANTIATE_TEST_SUITE_P(HostRecords, MissingRecords,
                         ::testing::ValuesIn(std::vector<MissingCase>{
                             {"ColdStartWithoutState", TCLINK_OP_COLD_START, false, true, true, 2,
                              "TCLINK> ColdStart() no work area"},
                             {"ColdStartWithoutParams", TCLINK_OP_COLD_START, true, false, true, 1,
                              "TCLINK> ColdStart() no parameter record"},
                             {"WarmStartWithoutState", TCLINK_OP_WARM_START, false, false, true, 2,
                              "TCLINK> WarmStart() no work area"},
                             {"ParseWithoutParams", TCLINK_OP_SINGLE_ADDRESS_PARSER, true, false,
                              true, 1, "TCLINK> SingleParse() no parameter record"},
                             {"BlockParseWithoutParams", TCLINK_OP_BLOCK_ADDRESS_PARSER, false,
                              false, true, 1, "TCLINK> BlockAddressParser() no parameter record"},
                             {"ReadWithoutState", TCLINK_OP_SINGLE_READ, false, true, true, 2,
                              "TCLINK> SingleRead() no work area"},
                             {"ReadWithoutGate", TCLINK_OP_SINGLE_READ, true, false, true, 1,
                              "TCLINK> SingleRead() no parameter record"},
                             {"ReadWithoutCell", TCLINK_OP_SINGLE_READ, true, true, false, 1,
                              "TCLINK> SingleRead() no value cell for gate '0110'"},
                             {"BlockReadWithoutCell", TCLINK_OP_BLOCK_READ, true, true, false, 1,
                              "TCLINK> BlockRead() no value cell for gate '0110'"},
                             {"WriteWithoutCell", TCLINK_OP_SINGLE_WRITE, true, true, false, 1,
                              "TCLINK> SingleWrite() no value cell for gate '0110'"},
                             {"BlockWriteWithoutState", TCLINK_OP_BLOCK_WRITE, false, true, true, 2,
                              "TCLINK> BlockWrite() no work area"},
                             {"EndDrvWithoutState", TCLINK_OP_END_DRV, false, false, true, 2,
                              "TCLINK> EndDrv() no work area"},
                             {"CloseComWithoutState", TCLINK_OP_CLOSE_COM, false, false, true, 2,
                              "TCLINK> CloseCom() no work area"},
                             {"ReOpenComWithoutState", TCLINK_OP_REOPEN_COM, false, false, true, 2,
                              "TCLINK> ReOpenCom() no work area"},
                             {"GetDrvInfoWithoutParams", TCLINK_OP_GET_DRV_INFO, false, false, true,
                              1, "TCLINK> GetDrvInfo() no parameter record"},
                             {"ChangeDrvParamsWithoutState", TCLINK_OP_CHANGE_DRV_PARAMS, false,
                              true, true, 2, "TCLINK> ChangeDrvParams() no work area"},
                             {"ChangeDrvParamsWithoutParams", TCLINK_OP_CHANGE_DRV_PARAMS, true,
                              false, true, 1, "TCLINK> ChangeDrvParams() no parameter record"},
                         }),
                         [](const auto &tested) { return tested.param.name; });

// A null request fails before any operation can be named, so the log line names DrvMain itself.
TEST(HostRecords, ANullRequestIsRefused) {
    LogRecorder log;
    EXPECT_EQ(DrvMain(nullptr), TCLINK_STATUS_FAILED);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"TCLINK> DrvMain() no request"});
}

}  // namespace
}  // namespace tclink::testing
