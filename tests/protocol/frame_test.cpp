// Request frames, the frame check sequence and the builders' refusals.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_records.h"
#include "support/log_recorder.h"

namespace tclink {
namespace {

using testing::LogLine;
using testing::LogRecorder;

// Selects the builder that Build calls; kReset uses only the unit of a case.
enum class Kind { kRead, kWrite, kReset };

// frame is what the builder must write before its NUL; fcs, when nonzero, is what CalcFCS must
// give over exactly those characters.
struct FrameCase {
    std::string name;
    Kind kind;
    uint32_t unit;
    int32_t code;
    uint32_t flags;
    int16_t value;  // writes only
    std::string frame;
    uint8_t fcs;  // 0: not given
};

// The unit, flags and code vary from case to case; the other two address fields are the same in
// every gate, so only these three shape the frame.
GateRecord Gate(uint32_t unit, int32_t code, uint32_t flags = 0) {
    GateRecord gate{};
    gate.address = {unit, flags, code, -1, 16};
    return gate;
}

// Returns the builder's length, or -1 on refusal; a write hands on the signed value as its 16-bit
// pattern, so -5 reaches FrameWriteReq as 0xFFFB.
int32_t Build(const FrameCase &c, char *request) {
    const GateRecord gate = Gate(c.unit, c.code, c.flags);
    switch (c.kind) {
        case Kind::kRead:
            return BuildReadReq(gate, request);
        case Kind::kWrite:
            return FrameWriteReq(gate, static_cast<uint16_t>(c.value), request);
        case Kind::kReset:
            return FormatResetFrame(c.unit, request);
    }
    // Reached only for a value outside the three enumerators; it keeps the function from ending
    // without a result.
    return -1;
}

// Codes below 100 put 1 (read) or 2 (write) after the unit, then the two-digit code and the value
// field: 250 becomes 0250, -5 becomes F005, -1234 becomes A234, and with the hex flag -1 becomes
// FFFF and 10000 becomes 2710. Codes from 512 on give table commands such as RS01, and some of
// these carry no value field at all.
const std::vector<FrameCase> kFrameCases = {
    // The worked examples, with their frame check sequences.
    {"ReadParameter", Kind::kRead, 1, 12, 0, 0, "@011120000", 0x73},
    {"ReadSpecialCommand", Kind::kRead, 3, 261, 0, 0, "@033050001", 0x74},
    {"ReadTableCommand", Kind::kRead, 1, 530, 0, 0, "@01RS01", 0x41},
    {"WriteParameter", Kind::kWrite, 1, 12, 0, 250, "@012120250", 0x77},
    {"WriteMinus5", Kind::kWrite, 1, 12, 0, -5, "@01212F005", 0x03},
    {"WriteMinus1234", Kind::kWrite, 1, 12, 0, -1234, "@01212A234", 0x04},
    {"WriteMinus1Hex", Kind::kWrite, 1, 12, TCLINK_FLAG_HEX, -1, "@01212FFFF", 0x70},
    {"WriteTableCommand", Kind::kWrite, 1, 530, 0, 250, "@01WS010250", 0x43},
    {"Reset", Kind::kReset, 2, 0, 0, 0, "@023110000", 0x71},
    // Layout details.
    {"ReadUnit0", Kind::kRead, 0, 5, 0, 0, "@001050000", 0},
    {"ReadUnit99", Kind::kRead, 99, 99, 0, 0, "@991990000", 0},
    {"ReadSpecialValue2", Kind::kRead, 1, 483, 0, 0, "@013990002", 0},
    {"ReadSecondVariant", Kind::kRead, 1, 519, 0, 0, "@01R%02", 0},
    {"ReadLowerCaseCommand", Kind::kRead, 1, 534, 0, 0, "@01Rb01", 0},
    {"WriteSpecialCarriesTheValue", Kind::kWrite, 1, 261, 0, 7, "@013050007", 0},
    {"WriteSpecialValueNotInFrame", Kind::kWrite, 1, 389, 0, 7, "@013050007", 0},
    {"WriteStatusFlagIgnored", Kind::kWrite, 1, 142, TCLINK_FLAG_STATUS, 1, "@013140001", 0},
    {"WriteHexPattern", Kind::kWrite, 1, 12, TCLINK_FLAG_HEX, -21555, "@01212ABCD", 0},
    {"WriteHexAboveDecimalRange", Kind::kWrite, 1, 12, TCLINK_FLAG_HEX, 10000, "@012122710", 0},
    {"WriteThroughReadWriteEntry", Kind::kWrite, 1, 518, 0, 1, "@01W%010001", 0},
    {"WriteThroughWriteOnlyEntry", Kind::kWrite, 1, 537, 0, 1, "@01W%030001", 0},
    {"WriteWithoutData", Kind::kWrite, 1, 512, 0, 0, "@01AP01", 0},
    {"WriteWithoutDataIgnoresValue", Kind::kWrite, 1, 517, 0, 20000, "@01MW01", 0},
    {"WriteMBCarriesData", Kind::kWrite, 1, 514, 0, 250, "@01MB010250", 0},
    {"ResetUnit0", Kind::kReset, 0, 0, 0, 0, "@003110000", 0},
};

std::ostream &operator<<(std::ostream &out, const FrameCase &c) { return out << c.name; }

class RequestFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RequestFrame, IsWrittenByteForByte) {
    const FrameCase &c = GetParam();
    char request[kRequestSize];
    // Filling with '#' makes a missing terminator, or any stray byte past the frame, visible.
    std::memset(request, '#', sizeof request);
    LogRecorder log;

    const int32_t length = Build(c, request);

    ASSERT_EQ(length, static_cast<int32_t>(c.frame.size()));
    // Compares length + 1 characters, so the NUL right after the frame is required; nothing beyond
    // it is checked.
    EXPECT_EQ(std::string(request, length + 1), c.frame + '\0');
    // Only the worked examples give a check sequence, and it is taken over exactly the returned
    // length.
    if (c.fcs != 0) {
        EXPECT_EQ(CalcFCS(request, static_cast<uint16_t>(length)), c.fcs);
    }
    // A frame that builds must leave the log empty.
    EXPECT_TRUE(log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, RequestFrame, ::testing::ValuesIn(kFrameCases),
                         [](const auto &test) { return test.param.name; });

// A request the read or write builder must refuse; message is the single log line expected.
struct RefusalCase {
    std::string name;
    Kind kind;
    uint32_t unit;
    int32_t code;
    uint32_t flags;
    int16_t value;
    std::string message;
};

// Refusals cover units above 99, codes outside the gate table, and values with no four-character
// form. A unit given as -5 reaches the builder as 0xFFFFFFFB and is logged as the unsigned
// 4294967291.
const std::vector<RefusalCase> kRefusalCases = {
    {"ReadUnit100", Kind::kRead, 100, 5, 0, 0,
     "TCLINK> BuildReadReq() unit 100 does not fit in two digits"},
    {"ReadUnitMinus5", Kind::kRead, 0xFFFFFFFBu, 12, 0, 0,
     "TCLINK> BuildReadReq() unit 4294967291 does not fit in two digits"},
    {"ReadTableUnit100", Kind::kRead, 100, 530, 0, 0,
     "TCLINK> BuildReadReq() unit 100 does not fit in two digits"},
    {"ReadNegativeCode", Kind::kRead, 1, -1, 0, 0,
     "TCLINK> BuildReadReq() code -1 is not a gate code"},
    {"ReadParameter100", Kind::kRead, 1, 100, 0, 0,
     "TCLINK> BuildReadReq() code 100 is not a gate code"},
    {"ReadSpecialParameter100", Kind::kRead, 1, 228, 0, 0,
     "TCLINK> BuildReadReq() code 228 is not a gate code"},
    {"ReadPastTheTable", Kind::kRead, 1, 548, 0, 0,
     "TCLINK> BuildReadReq() code 548 is not a gate code"},
    {"WriteUnit100", Kind::kWrite, 100, 12, 0, 1,
     "TCLINK> BuildWriteReq() unit 100 does not fit in two digits"},
    {"WriteTableUnit100", Kind::kWrite, 100, 512, 0, 0,
     "TCLINK> BuildWriteReq() unit 100 does not fit in two digits"},
    {"WritePastTheTable", Kind::kWrite, 1, 600, 0, 0,
     "TCLINK> BuildWriteReq() code 600 is not a gate code"},
    {"WriteValue10000", Kind::kWrite, 1, 12, 0, 10000,
     "TCLINK> BuildWriteReq() value 10000 has no four-character encoding"},
    {"WriteValueMinus2000", Kind::kWrite, 1, 12, 0, -2000,
     "TCLINK> BuildWriteReq() value -2000 has no four-character encoding"},
    {"WriteTableValueTooLarge", Kind::kWrite, 1, 530, 0, 32767,
     "TCLINK> BuildWriteReq() value 32767 has no four-character encoding"},
};

std::ostream &operator<<(std::ostream &out, const RefusalCase &c) { return out << c.name; }

class RequestRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RequestRefusal, LogsOnceAndWritesNothing) {
    const RefusalCase &c = GetParam();
    char request[kRequestSize];
    std::memset(request, '#', sizeof request);
    LogRecorder log;

    const GateRecord gate = Gate(c.unit, c.code, c.flags);
    // Only the read and write builders are tried, because FormatResetFrame does not refuse a wide
    // unit, as the next test shows.
    const int32_t length = c.kind == Kind::kRead
                               ? BuildReadReq(gate, request)
                               : FrameWriteReq(gate, static_cast<uint16_t>(c.value), request);

    EXPECT_EQ(length, -1);
    // Each refusal must produce exactly one log line, carrying the case's message.
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{64, c.message}}));
    // The whole buffer must still be '#', so a refusal writes not even a partial frame or a NUL.
    EXPECT_EQ(std::string(request, sizeof request), std::string(sizeof request, '#'));
}

INSTANTIATE_TEST_SUITE_P(Frames, RequestRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto &test) { return test.param.name; });

TEST(FormatResetFrame, ReportsTheLongerLengthOfAWideUnit) {
    char request[kRequestSize];
    // Unit 100 takes three digits, so the frame is 11 characters, one more than the 10 a two-digit
    // unit such as 2 gives.
    EXPECT_EQ(FormatResetFrame(100, request), 11);
    EXPECT_STREQ(request, "@1003110000");
}

TEST(CalcFCS, XorsExactlyTheCountedCharacters) {
    const struct {
        const char *chars;
        uint16_t count;
        uint8_t fcs;
    } cases[] = {
        {"", 0, 0x00},
        {"@01IC", 5, 0x4B},
        {"@01IC"
         "\xFF",
         5, 0x4B},  // the character after the count is not taken
        {"@01112000250", 12, 0x74},
        {"@0121200F005", 12, 0x03},
        {"@01RS000250", 11, 0x47},
        {"@01RX0012345678", 15, 0x43},
        {"@01WS00", 7, 0x45},
        {"\x80\x01", 2, 0x81},  // characters above 127 count as their byte
    };
    // The count decides what is taken: "@01IC" gives 0x40 ^ 0x30 ^ 0x31 ^ 0x49 ^ 0x43 = 0x4B, zero
    // characters give 0, and "\x80\x01" gives 0x80 ^ 0x01 = 0x81.
    for (const auto &c : cases) {
        EXPECT_EQ(CalcFCS(c.chars, c.count), c.fcs) << c.chars;
    }
}

}  // namespace
}  // namespace tclink
