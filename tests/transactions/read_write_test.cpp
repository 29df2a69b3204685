// Reads and writes end to end: DrvMain on a simulated line, the exact bytes
// on the wire from the simulator's transcript, the exact log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

// ---------------------------------------------------------------------------
// Request frames on the wire.

struct FrameCase {
    // Case name used in reports and as the gtest instance name.
    std::string name;
    // Gate text given to the parser.
    std::string address;
    // Selects a write of value rather than a read.
    bool write;
    int16_t value;
    std::string frame;  // without the trailer
};
void PrintTo(const FrameCase &c, std::ostream *out) { *out << c.name; }

class RequestFrames : public ::testing::TestWithParam<FrameCase> {};

// Each case must cost exactly one request frame and succeed. The line is built with 1 and 3
// because the cases address units 01 and 03.
TEST_P(RequestFrames, GoOnTheWireByteForByteAndAreAnswered) {
    const FrameCase &c = GetParam();
    SimLine line({1, 3});
    ASSERT_EQ(line.coldStartStatus, 0);
    Gate gate = line.MakeGate(c.address);
    ASSERT_EQ(gate.parseStatus, 0);

    const int32_t status = c.write ? line.Write(gate, c.value) : line.Read(gate);

    EXPECT_EQ(status, 0);
    // WithTrailer adds the trailer the expected frame leaves out, so the whole frame is compared
    // byte for byte.
    EXPECT_EQ(line.Requests(), std::vector<std::string>{WithTrailer(c.frame)});
}

// In "@011120000" a read of parameter 12 on unit 01 carries class digit 1, and writes carry 2 with
// the value in four characters. Negative values take F form (-5 is F005) or A form (-1234 is
// A234), and hex writes -1 as FFFF. Table commands write the R as W and add 01 before the value,
// and XR%03 sends its own data code 03.
INSTANTIATE_TEST_SUITE_P(Transactions, RequestFrames,
                         ::testing::ValuesIn(std::vector<FrameCase>{
                             {"ReadParameter", "0112", false, 0, "@011120000"},
                             {"ReadSpecialCommand", "03S105", false, 0, "@033050001"},
                             {"ReadTableCommand", "01XRS", false, 0, "@01RS01"},
                             {"ReadTableDataCode", "01XR%03", false, 0, "@01R%03"},
                             {"WritePositive", "0112", true, 250, "@012120250"},
                             {"WriteFForm", "0112", true, -5, "@01212F005"},
                             {"WriteAForm", "0112", true, -1234, "@01212A234"},
                             {"WriteHex", "0112H", true, -1, "@01212FFFF"},
                             {"WriteSpecialCommand", "01S205", true, 7, "@013050007"},
                             {"WriteTableCommand", "01XRS", true, 250, "@01WS010250"},
                             {"WriteWriteOnlyTableCommand", "01XWS", true, 12, "@01WS010012"},
                             {"WriteWithoutWriteLetters", "01XAP", true, 0, "@01AP01"},
                             {"WriteWithoutWriteLettersWithValue", "01XMB", true, 3, "@01MB010003"},
                         }),
                         [](const auto &tested) { return tested.param.name; });

// ---------------------------------------------------------------------------
// Values decoded from replies.

struct ValueCase {
    // Case name for reports.
    std::string name;
    // Gate text to parse.
    std::string address;
    // Gate type handed to MakeGate. The bit cases pass 6.
    uint32_t gateType;
    std::string item;  // the simulator's store
    std::string data;  // its data characters
    // Value the cell must hold after the read, as a signed 16-bit number.
    int16_t expected;
};
void PrintTo(const ValueCase &c, std::ostream *out) { *out << c.name; }

class StoredValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(StoredValues, ComeFromTheDataCharacters) {
    const ValueCase &c = GetParam();
    // Units of the line are left at SimLine's default, and all cases address unit 01.
    SimLine line;
    line.sim.SetRaw(1, c.item, c.data);
    // A read-only special command reports its value whatever the read selects.
    if (c.item[0] == 'S') line.sim.SetReadOnly(1, c.item);
    Gate gate = line.MakeGate(c.address, c.gateType);
    ASSERT_EQ(gate.parseStatus, 0);
    // Pre-filling the cell with 0x5555 makes a read that stored nothing fail the check, even when
    // the expected value is 0.
    gate.cell.value = 0x5555;

    ASSERT_EQ(line.Read(gate), 0);
    EXPECT_EQ(gate.value(), c.expected);
}

// A-form A123 decodes to -1123 and F-form F123 to -123. A hex field above 0x7FFF is kept as its
// bit pattern, so ABCD is a negative int16. On an eight-character store, the s suffix takes the
// second four characters (5678). On a five-character store it takes the last four (2345).
INSTANTIATE_TEST_SUITE_P(
    Transactions, StoredValues,
    ::testing::ValuesIn(std::vector<ValueCase>{
        {"Decimal", "0112", 0, "P12", "0123", 123},
        {"AForm", "0112", 0, "P12", "A123", -1123},
        {"FForm", "0112", 0, "P12", "F123", -123},
        {"FZero", "0112", 0, "P12", "F000", 0},
        {"HexLowerCase", "0112H", 0, "P12", "00ff", 255},
        {"HexAboveInt16", "0112H", 1, "P12", "ABCD", static_cast<int16_t>(0xABCD)},
        {"SpecialCommand", "01S107", 0, "S7", "0042", 42},
        {"EightCharactersFirstGroup", "01XRX", 0, "RX", "12345678", 1234},
        {"EightCharactersStatusSecondGroup", "01XRXs", 0, "RX", "12345678", 5678},
        {"FiveCharactersStatusLastFour", "01XRUs", 0, "RU", "12345", 2345},
        {"SpecialParameter14StatusOwnData", "01S014s", 0, "S14", "0042", 42},
        {"BitSet", "0112B3", 6, "P12", "0012", 1},
        {"BitClear", "0112B4", 6, "P12", "0012", 0},
        {"HexBit", "0112HB15", 6, "P12", "8000", 1},
        {"BitOfSecondGroup", "01XRLHB16", 6, "RL", "00000001", 1},
        {"HighBitOfSecondGroup", "01XRLHB31", 6, "RL", "00008000", 1},
        {"BitOfFifthCharacter", "01XRUB19", 6, "RU", "00009", 1},
        {"ClearBitOfFifthCharacter", "01XRUB18", 6, "RU", "00009", 0},
    }),
    [](const auto &tested) { return tested.param.name; });

// Blanks, letters and a lowercase a are not a number, while uppercase A123 above is. The read
// fails with 1, keeps the cell's old 77 and is not retried, since exactly one request went out.
TEST(StoreData, AFieldWithoutANumberLeavesTheValue) {
    for (const char *data : {"    ", "ABCD", "a123"}) {
        SimLine line;
        LogRecorder log;
        line.sim.SetRaw(1, "P12", data);
        Gate gate = line.MakeGate("0112");
        gate.cell.value = 77;
        EXPECT_EQ(line.Read(gate), 1) << data;
        EXPECT_EQ(gate.cell.value, 77) << data;
        // ExchangeLines keeps the transaction lines of the log, and both are compared in order.
        EXPECT_EQ(ExchangeLines(log.Texts()),
                  (std::vector<std::string>{"TCLINK> StoreData() No value",
                                            "TCLINK> SingleRead(), ret val is 1 for gate '0112'"}))
            << data;
        EXPECT_EQ(line.Requests().size(), 1u) << "no further attempt for " << data;
    }
}

// ---------------------------------------------------------------------------
// Reply faults, retries and the status of the last attempt.

struct FaultCase {
    std::string name;
    // Fault specs handed to the simulator in order, each applied to the replies it names.
    std::vector<std::string> faults;
    int32_t status;
    // Expected transaction lines in order. A successful attempt adds none, so a case that ends
    // well has no ret-val line.
    std::vector<std::string> lines;
};
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

class ReplyFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReplyFaults, AreLoggedPerAttemptAndTheLastAttemptDecides) {
    const FaultCase &c = GetParam();
    SimLine line;
    // The stored 250 differs from the cell's starting 9, so the last check tells a stored reply
    // from an untouched cell.
    line.sim.Set(1, "P12", 250);
    for (const auto &fault : c.faults) line.sim.AddFault(fault);
    Gate gate = line.MakeGate("0112");
    gate.cell.value = 9;
    LogRecorder log;

    const int32_t status = line.Read(gate);

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ExchangeLines(log.Texts()), c.lines);
    // The cell takes the controller's value only when the read succeeds. Any failed status leaves
    // the 9 in place.
    EXPECT_EQ(gate.cell.value, status == 0 ? 250 : 9);
}

// Ret-val line a read logs when it fails with 1.
const std::string kRetVal1 = "TCLINK> SingleRead(), ret val is 1 for gate '0112'";
// Ret-val line a read logs when it fails with 2.
const std::string kRetVal2 = "TCLINK> SingleRead(), ret val is 2 for gate '0112'";
// Logged for an attempt whose reply never arrived, before ReadError for the same attempt.
const std::string kNothing = "TCLINK> Receive() Nothing replied";
std::string ReadError(int n) {
    return "TCLINK> DoRead() Read reply error retry " + std::to_string(n);
}
std::string Invalid(int n) {
    return "TCLINK> CheckReply() Read reply invalid, retry " + std::to_string(n);
}
std::string FcsError(int n) {
    return "TCLINK> CheckReply() Read reply FCS error retry " + std::to_string(n);
}
const std::string kUndefined = "TCLINK> CheckReply() Undefined error for PLC.  Check parameter nr.";

// A read makes at most three attempts, numbered 1 to 3, and the last attempt alone sets the
// status. Bad FCS, undefined commands and wrong class, unit or parameter give 1, while silence,
// cut replies and floods give 2. So rejected, rejected, silent ends in 2, and silent, silent,
// rejected ends in 1.
INSTANTIATE_TEST_SUITE_P(
    Transactions, ReplyFaults,
    ::testing::ValuesIn(std::vector<FaultCase>{
        {"WrongFcsThreeTimes",
         {"fcs,count=3"},
         1,
         {FcsError(1), FcsError(2), FcsError(3), kRetVal1}},
        {"UndefinedCommand", {"ic,count=3"}, 1, {kUndefined, kUndefined, kUndefined, kRetVal1}},
        {"EndCodeThenGood",
         {"endcode=0F"},
         0,
         {"TCLINK> CheckReply() Read, error 0Fh replied retry 1"}},
        {"SilentTwiceThenGood",
         {"drop,count=2"},
         0,
         {kNothing, ReadError(1), kNothing, ReadError(2)}},
        {"SilentThreeTimes",
         {"drop,count=3"},
         2,
         {kNothing, ReadError(1), kNothing, ReadError(2), kNothing, ReadError(3), kRetVal2}},
        {"CutReplies", {"cut=5,count=3"}, 2, {ReadError(1), ReadError(2), ReadError(3), kRetVal2}},
        {"FloodWithoutCarriageReturn",
         {"flood=200,count=3"},
         2,
         {ReadError(1), ReadError(2), ReadError(3), kRetVal2}},
        {"RejectedThenSilentThenGood",
         {"wrong-class", "drop,skip=1"},
         0,
         {Invalid(1), kNothing, ReadError(2)}},
        {"WrongUnit", {"wrong-unit,count=3"}, 1, {Invalid(1), Invalid(2), Invalid(3), kRetVal1}},
        {"WrongParameter",
         {"wrong-param,count=3"},
         1,
         {Invalid(1), Invalid(2), Invalid(3), kRetVal1}},
        {"RejectedRejectedSilent",
         {"wrong-class,count=2", "drop,skip=2"},
         2,
         {Invalid(1), Invalid(2), kNothing, ReadError(3), kRetVal2}},
        {"SilentSilentRejected",
         {"drop,count=2", "wrong-class,skip=2"},
         1,
         {kNothing, ReadError(1), kNothing, ReadError(2), Invalid(3), kRetVal1}},
    }),
    [](const auto &tested) { return tested.param.name; });

// For a parameter read a wrong unit in the reply makes it invalid three times, yet a table command
// reply from another unit is accepted and its value stored.
TEST(TableReplies, CarryingAnotherUnitAreAccepted) {
    SimLine line;
    line.sim.Set(1, "RS", 250);
    line.sim.AddFault("wrong-unit");
    Gate gate = line.MakeGate("01XRS");
    ASSERT_EQ(line.Read(gate), 0);
    EXPECT_EQ(gate.value(), 250);
}

// The special-command write goes out with class digit 3, so a reply of another class is invalid on
// all three attempts. The write ret-val line has a space before its comma, unlike the read's.
TEST(WriteReplies, ToASpecialCommandMustEchoClassDigit3) {
    SimLine line;
    LogRecorder log;
    line.sim.AddFault("wrong-class,count=3");
    Gate gate = line.MakeGate("01S205");
    EXPECT_EQ(line.Write(gate, 7), 1);
    EXPECT_EQ(ExchangeLines(log.Texts()),
              (std::vector<std::string>{Invalid(1), Invalid(2), Invalid(3),
                                        "TCLINK> SingleWrite() , ret val is 1 for gate '01S205'"}));
}

// A block write logs its failure against the block rather than the gate, while the per-attempt
// end-code lines are the same as for reads.
TEST(WriteReplies, WithAnEndCodeAreRetriedAndBlockWriteNamesTheBlock) {
    SimLine line;
    LogRecorder log;
    line.sim.AddFault("endcode=0D,count=3");
    Gate gate = line.MakeGate("01XRS");
    EXPECT_EQ(line.Write(gate, 5, TCLINK_OP_BLOCK_WRITE), 1);
    EXPECT_EQ(ExchangeLines(log.Texts()),
              (std::vector<std::string>{"TCLINK> CheckReply() Read, error 0Dh replied retry 1",
                                        "TCLINK> CheckReply() Read, error 0Dh replied retry 2",
                                        "TCLINK> CheckReply() Read, error 0Dh replied retry 3",
                                        "TCLINK> BlockWrite(), ret val is 1 for block '01XRS'"}));
}

// Cells are zeroed before reading back, so the checks prove the values round-trip through the
// controller. -1234 goes through A form, and the parameter is read back with the block read
// operation.
TEST(Writes, TakeEffectOnTheController) {
    SimLine line;
    Gate parameter = line.MakeGate("0112");
    Gate table = line.MakeGate("01XR%02");
    ASSERT_EQ(line.Write(parameter, -1234), 0);
    ASSERT_EQ(line.Write(table, 4321), 0);
    parameter.cell.value = 0;
    table.cell.value = 0;
    ASSERT_EQ(line.Read(parameter, TCLINK_OP_BLOCK_READ), 0);
    ASSERT_EQ(line.Read(table), 0);
    EXPECT_EQ(parameter.value(), -1234);
    EXPECT_EQ(table.value(), 4321);
}

// ---------------------------------------------------------------------------
// Refusals before anything reaches the line.

struct RefusalCase {
    std::string name;
    std::string address;
    bool write;
    // Value handed to a write case, unused for reads.
    int16_t value;
    std::vector<std::string> lines;
};
void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Each case fails with 1 and sends nothing. After a refused write the cell holds the caller's
// value as uint16, and after a refused read it keeps its 3.
TEST_P(Refusals, SendNothing) {
    const RefusalCase &c = GetParam();
    SimLine line;
    Gate gate = line.MakeGate(c.address);
    ASSERT_EQ(gate.parseStatus, 0);
    gate.cell.value = 3;
    LogRecorder log;

    const int32_t status = c.write ? line.Write(gate, c.value) : line.Read(gate);

    EXPECT_EQ(status, 1);
    EXPECT_EQ(ExchangeLines(log.Texts()), c.lines);
    EXPECT_TRUE(line.Requests().empty());
    EXPECT_EQ(gate.cell.value, c.write ? static_cast<uint16_t>(c.value) : 3);
}

// A form covers down to A999 (-1999), so -2000 has no four-character encoding. Unit -5 is printed
// as the unsigned 4294967291, which no two digits can hold. For that unit the special command S011
// fails in ResetPLC, which logs the length its formatting returned.
INSTANTIATE_TEST_SUITE_P(Transactions, Refusals,
                         ::testing::ValuesIn(std::vector<RefusalCase>{
                             {"ReadOfWriteOnlyCommand",
                              "01XAP",
                              false,
                              0,
                              {"TCLINK> DoRead() Illegal read operation",
                               "TCLINK> SingleRead(), ret val is 1 for gate '01XAP'"}},
                             {"WriteOfReadOnlyCommand",
                              "01XRX",
                              true,
                              1,
                              {"TCLINK> DoWrite() Illegal write operation",
                               "TCLINK> SingleWrite() , ret val is 1 for gate '01XRX'"}},
                             {"DecimalValueWithoutEncoding",
                              "0112",
                              true,
                              -2000,
                              {"TCLINK> BuildWriteReq() value -2000 has no four-character encoding",
                               "TCLINK> SingleWrite() , ret val is 1 for gate '0112'"}},
                             {"UnitWithoutTwoDigits",
                              "-512",
                              false,
                              0,
                              {"TCLINK> BuildReadReq() unit 4294967291 does not fit in two digits",
                               "TCLINK> SingleRead(), ret val is 1 for gate '-512'"}},
                             {"ResetOfUnitWithoutTwoDigits",
                              "-5S011",
                              false,
                              0,
                              {"TCLINK> ResetPLC() sprintf() returned 18",
                               "TCLINK> SingleRead(), ret val is 1 for gate '-5S011'"}},
                         }),
                         [](const auto &tested) { return tested.param.name; });

// After CloseCom a read and a write each fail with 1 and log only their ret-val line. No
// per-attempt lines and no frames appear, because no attempt is made without a port.
TEST(Transactions, WithNoPortOpenAnswer1WithOnlyTheRetValLine) {
    SimLine line;
    ASSERT_EQ(line.Call(TCLINK_OP_CLOSE_COM, nullptr), 0);
    Gate gate = line.MakeGate("0112");
    Gate reset = line.MakeGate("01S011");
    LogRecorder log;
    EXPECT_EQ(line.Read(gate), 1);
    EXPECT_EQ(line.Write(reset, 0), 1);
    EXPECT_EQ(ExchangeLines(log.Texts()),
              (std::vector<std::string>{"TCLINK> SingleRead(), ret val is 1 for gate '0112'",
                                        "TCLINK> SingleWrite() , ret val is 1 for gate '01S011'"}));
    EXPECT_TRUE(line.Requests().empty());
}

// ---------------------------------------------------------------------------
// Bit writes: read, merge, write back, and the host's records untouched.

struct BitWriteCase {
    std::string name;
    std::string address;
    // Stored characters the bit write must read first.
    std::string word;  // the controller's word before
    int16_t value;     // the caller's value
    // Frame of the word read the bit write issues first, without its trailer.
    std::string readFrame;
    // Frame of the merged word written back, without its trailer.
    std::string writeFrame;
};
void PrintTo(const BitWriteCase &c, std::ostream *out) { *out << c.name; }

class BitWrites : public ::testing::TestWithParam<BitWriteCase> {};

// The store is chosen by the address: X gates use R%, S gates S5, and the rest P12. The host words
// get distinct patterns so any write into them shows.
TEST_P(BitWrites, MergeTheBitAndLeaveTheGateAsTheyFoundIt) {
    const BitWriteCase &c = GetParam();
    SimLine line;
    line.sim.SetRaw(1,
                    c.address.find('X') != std::string::npos   ? "R%"
                    : c.address.find('S') != std::string::npos ? "S5"
                                                               : "P12",
                    c.word);
    Gate gate = line.MakeGate(c.address, TCLINK_GATE_DIGITAL);
    ASSERT_EQ(gate.parseStatus, 0);
    gate.record.hostWord1 = 0x11111111;
    gate.record.hostWord2 = 0x22222222;
    gate.record.hostWord3 = 0x33333333;
    gate.cell.hostWord = 0x4444;
    SimLine::Bind(gate);
    // Snapshot of the record after binding, compared field by field once the bit write has run.
    const GateRecord before = gate.record;

    ASSERT_EQ(line.Write(gate, c.value), 0);

    // A bit write is two frames: a read of the word, then a write of the word with the bit merged
    // in.
    EXPECT_EQ(line.Requests(),
              (std::vector<std::string>{WithTrailer(c.readFrame), WithTrailer(c.writeFrame)}));
    EXPECT_TRUE(SameGateRecord(gate.record, before));
    // The cell ends with the caller's value, not the merged word.
    EXPECT_EQ(gate.cell.value, static_cast<uint16_t>(c.value));
    EXPECT_EQ(gate.cell.hostWord, 0x4444);
}

// Decimal 16 with bit 3 set is 24, and hex 0x10 with bit 3 becomes 0x18. Any nonzero value sets
// the bit, so 5 sets bit 1 of 0 to give 2. The table case reads 2, sets bit 0 and writes 0003
// through W%.
INSTANTIATE_TEST_SUITE_P(Transactions, BitWrites,
                         ::testing::ValuesIn(std::vector<BitWriteCase>{
                             {"SetDecimal", "0112B3", "0016", 1, "@011120000", "@012120024"},
                             {"SetHex", "0112HB3", "0010", 1, "@011120000", "@012120018"},
                             {"ClearBit0", "0112B0", "0001", 0, "@011120000", "@012120000"},
                             {"AnyNonZeroSets", "0112B1", "0000", 5, "@011120000", "@012120002"},
                             // The simulated controller holds the special command value a read
                             // selects, so the word read is 1.
                             {"SpecialCommand", "01S105B2", "0000", 1, "@013050001", "@013050005"},
                             {"TableCommand", "01XR%B0", "0002", 1, "@01R%01", "@01W%010003"},
                         }),
                         [](const auto &tested) { return tested.param.name; });

// The word read is dropped all three times, so the bit write fails with the read's status 2. The
// inner SingleRead ret-val line appears before the BuildWriteReq and SingleWrite lines.
TEST(BitWrites, WhoseWordReadFailsLeaveTheGateAsTheyFoundIt) {
    SimLine line;
    line.sim.AddFault("drop,count=3");
    Gate gate = line.MakeGate("0112B3", TCLINK_GATE_DIGITAL);
    gate.record.hostWord2 = 0x22222222;
    gate.cell.value = 1;
    SimLine::Bind(gate);
    const GateRecord before = gate.record;
    LogRecorder log;

    EXPECT_EQ(line.Write(gate, 1), 2);

    EXPECT_EQ(ExchangeLines(log.Texts()),
              (std::vector<std::string>{kNothing, ReadError(1), kNothing, ReadError(2), kNothing,
                                        ReadError(3),
                                        "TCLINK> SingleRead(), ret val is 2 for gate '0112B3'",
                                        "TCLINK> BuildWriteReq() WORD read for bit write, rc 2",
                                        "TCLINK> SingleWrite() , ret val is 2 for gate '0112B3'"}));
    // Neither the record nor the cell's 1 is changed by the failed merge.
    EXPECT_TRUE(SameGateRecord(gate.record, before));
    EXPECT_EQ(gate.cell.value, 1);

    // The next write of the gate is a bit write again.
    line.sim.Set(1, "P12", 0);
    line.sim.ClearTranscript();
    ASSERT_EQ(line.Write(gate, 1), 0);
    EXPECT_EQ(line.Requests().back(), WithTrailer("@012120008"));
}

}  // namespace
}  // namespace tclink::testing
