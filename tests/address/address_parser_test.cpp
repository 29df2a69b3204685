// The gate address parser, driven through DrvMain as a host drives it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_records.h"
#include "support/log_recorder.h"

// GateAddress is a host record in the global namespace; its comparison and
// printing live there too so that GoogleTest finds them.
bool operator==(const GateAddress &a, const GateAddress &b) {
    // Compares all five fields, so a word address (bit -1, width 16) never equals a bit address
    // with the same unit and code.
    return a.unit == b.unit && a.flags == b.flags && a.code == b.code && a.bit == b.bit &&
           a.width == b.width;
}

// Prints every field so that a failed EXPECT_EQ shows the whole address rather than raw bytes.
std::ostream &operator<<(std::ostream &out, const GateAddress &a) {
    return out << "{unit " << a.unit << ", flags " << a.flags << ", code " << a.code << ", bit "
               << a.bit << ", width " << a.width << "}";
}

namespace {

using tclink::testing::LogLine;
using tclink::testing::LogRecorder;

// 2^32 − 5 = 0xFFFFFFFB: the value the MinusSignedUnit case expects when "-5" is read into the
// unsigned unit field and wraps.
constexpr uint32_t kMinus5 = 0xFFFFFFFBu;  // "-5" read as unsigned

// A case is an acceptance when `message` is empty; otherwise `expected` is ignored and only the
// status and the log line are checked.
struct ParseCase {
    std::string name;
    std::string text;
    uint32_t gateType;
    GateAddress expected;  // when accepted
    std::string message;   // when refused: the one log line
};

// A whole-word address: bit -1 and width 16.
GateAddress Word(uint32_t unit, uint32_t flags, int32_t code) {
    return {unit, flags, code, -1, 16};
}

// A single-bit address: width 1 with the given bit number.
GateAddress Bit(uint32_t unit, uint32_t flags, int32_t code, int32_t bit) {
    return {unit, flags, code, bit, 1};
}

// The empty message is what selects the acceptance branch of the test.
ParseCase Accepts(std::string name, std::string text, uint32_t gateType, GateAddress a) {
    return {std::move(name), std::move(text), gateType, a, ""};
}

// Builds the exact log line. The default form is "Parse() <what> in '<text>'". The status-byte
// refusal says "for" instead of "in". The gate-type refusals come from SingleParse with the gate
// text before the reason, e.g. ("0105", 4, "should be analog 16") gives "TCLINK> SingleParse()
// gate '0105' should be analog 16".
ParseCase Refuses(std::string name, std::string text, uint32_t gateType, const std::string &what) {
    std::string message = "TCLINK> Parse() " + what + " in '" + text + "'";
    if (what == "No status byte") message = "TCLINK> Parse() No status byte for '" + text + "'";
    if (what == "no STRING gates allowed")
        message = "TCLINK> SingleParse() no STRING gates allowed gate '" + text + "'";
    if (what == "should be DIGITAL" || what == "should be analog 16")
        message = "TCLINK> SingleParse() gate '" + text + "' " + what;
    return {std::move(name), std::move(text), gateType, {}, message};
}

// A bit address padded with leading zeros to 32 characters.
const std::string k32Characters = "0105B" + std::string(25, '0') + "15";

// The expected addresses follow a few rules. An S form gives code 128 × (value + 1) + parameter,
// so "01S114" is 256 + 14 = 270 and "99S299" is 384 + 99 = 483. The suffix s sets flag 1 and H
// sets flag 2, so both together give 3. An X form gives a table code from 512 up. The number
// fields sit at fixed offsets, but each read skips a leading blank and counts a sign, so " 512"
// reads unit 51 and parameter 12.
const std::vector<ParseCase> kCases = {
    // Parameter addresses and the gate-type check.
    Accepts("ParameterAnalog0", "0105", 0, Word(1, 0, 5)),
    Accepts("ParameterAnalog1", "0105", 1, Word(1, 0, 5)),
    Refuses("ParameterOnGateType4", "0105", 4, "should be analog 16"),
    Refuses("ParameterOnDigitalGate", "0105", 6, "should be analog 16"),
    Refuses("StringGate", "0105", 7, "no STRING gates allowed"),
    Refuses("StringGateWithBitAddress", "0105B15", 7, "no STRING gates allowed"),
    Accepts("HexSuffix", "0105H", 0, Word(1, 2, 5)),
    Accepts("BitAddress", "0105B15", 6, Bit(1, 0, 5, 15)),
    Refuses("BitAddressOnAnalogGate", "0105B15", 0, "should be DIGITAL"),
    Accepts("BitNumberLeadingZeros", "0199B007", 6, Bit(1, 0, 99, 7)),
    Refuses("BitNumber16", "0105B16", 6, "Bit number too large"),
    Refuses("BitNumberMissing", "0105B", 6, "No bit number"),
    Refuses("BitNumberNotADigit", "0105Bx", 6, "Illegal bit number"),
    Refuses("BitNumberTrailingJunk", "0105B1x", 6, "Illegal bit number"),
    Refuses("BitNumberStopsAt100", "0199B100x", 6, "Bit number too large"),
    Refuses("StatusOnParameter", "0105s", 0, "No status byte"),
    Refuses("StatusAfterHex", "0105Hs", 0, "Address string wrong"),
    Refuses("ParameterFieldIsTwoDigits", "01100", 0, "Address string wrong"),
    // Special commands.
    Accepts("SpecialCommand", "01S114", 1, Word(1, 0, 270)),
    Accepts("ResetCodeParsesLikeAnyOther", "00S011", 0, Word(0, 0, 139)),
    Accepts("LargestSpecialCode", "99S299", 0, Word(99, 0, 483)),
    Accepts("StatusOnSpecialParameter14", "01S014s", 0, Word(1, 1, 142)),
    Refuses("StatusOnSpecialParameter15", "01S015s", 0, "No status byte"),
    Accepts("AllSuffixes", "01S214sHB15", 6, Bit(1, 3, 398, 15)),
    Refuses("SpecialValue3", "01S314", 0, "Illegal special command value"),
    Refuses("SpecialValueMissing", "01S", 0, "Illegal special command value"),
    Refuses("SpecialParameterMissing", "01S1", 0, "error in PLC nr."),
    Refuses("SpecialParameterNotANumber", "01S1x", 0, "error in PLC nr."),
    // Table commands.
    Accepts("Command", "01XR%", 0, Word(1, 0, 518)),
    Accepts("CommandDataCode1", "01XR%01", 0, Word(1, 0, 518)),
    Accepts("CommandDataCode2", "01XR%02", 0, Word(1, 0, 519)),
    Accepts("CommandDataCode3Hex", "01XR%03H", 0, Word(1, 2, 520)),
    Refuses("CommandDataCode4", "01XR%04", 0, "Illegal Data Code"),
    Refuses("CommandWithoutVariant", "01XRB02", 0, "Illegal Data Code"),
    Refuses("CommandDataCodePastTable", "01XRU09", 0, "Illegal Data Code"),
    Refuses("CommandDataCodeMissing", "01XR%0", 0, "Illegal data code"),
    Refuses("CommandDataCodeWithoutZero", "01XR%2", 0, "Address string wrong"),
    Accepts("CommandSecondVariant", "01XRI02", 0, Word(1, 0, 527)),
    Accepts("CommandWriteOnlyLetters", "01XW%", 0, Word(1, 0, 535)),
    Accepts("CommandLowerCaseLetter", "01XRb", 0, Word(1, 0, 534)),
    Refuses("CommandLettersCaseMatters", "01Xr%", 0, "Illegal PLC type"),
    Refuses("CommandUnknown", "01XZZ", 0, "Illegal PLC type"),
    Refuses("CommandOneLetter", "01XA", 0, "Illegal PLC type"),
    Refuses("CommandNoLetters", "01X", 0, "Illegal PLC type"),
    Accepts("CommandWriteOnly", "01XAP", 0, Word(1, 0, 512)),
    Refuses("StatusOnFourDigitCommand", "01XAPs", 0, "No status byte"),
    Refuses("BitOnWriteOnlyCommand", "01XAPB0", 6, "No bit number possible"),
    Refuses("BitNumberMissingOnCommand", "01XAPB", 6, "No bit number"),
    Accepts("StatusOnEightDigitCommand", "01XRLs", 0, Word(1, 1, 528)),
    Accepts("Bit31OfEightDigitCommand", "01XRLsHB31", 6, Bit(1, 3, 528, 31)),
    Refuses("Bit32OfEightDigitCommand", "01XRLB32", 6, "Bit number too large"),
    Accepts("StatusOnFiveDigitCommand", "01XRUs", 1, Word(1, 1, 547)),
    Accepts("Bit19OfFiveDigitCommand", "01XRUB19", 6, Bit(1, 0, 547, 19)),
    Refuses("Bit20OfFiveDigitCommand", "01XRUB20", 6, "Bit number too large"),
    // Number fields read like "%02u".
    Refuses("EmptyText", "", 0, "Illegal PLC addr"),
    Refuses("UnitNotANumber", "AB05", 0, "Illegal PLC addr"),
    Refuses("ParameterMissing", "01", 0, "error in PLC nr."),
    Refuses("FormAfterOneDigitUnitIsTheEnd", "5X", 0, "error in PLC nr."),
    Refuses("ParameterAfterOneDigitUnit", "5S012", 0, "Address string wrong"),
    Accepts("BlankBeforeUnit", " 512", 0, Word(51, 0, 12)),
    Accepts("PlusSignedUnit", "+512", 0, Word(5, 0, 12)),
    Accepts("MinusSignedUnit", "-512", 0, Word(kMinus5, 0, 12)),
    Accepts("PlusSignedParameter", "01+5", 0, Word(1, 0, 5)),
    Accepts("BlankBeforeParameter", "01 5", 0, Word(1, 0, 5)),
    Refuses("MinusSignedParameter", "01-5", 0, "error in PLC nr."),
    Accepts("StatusInsideParameterField", "015s", 0, Word(1, 0, 5)),
    // Addresses that end inside their last number field.
    Accepts("EndsInsideParameterField", "015", 0, Word(1, 0, 5)),
    Accepts("ThreeDigits", "123", 0, Word(12, 0, 3)),
    Accepts("EndsInsideSpecialParameterField", "01S15", 0, Word(1, 0, 261)),
    Refuses("EndsInsideUnitField", "7", 0, "error in PLC nr."),
    // Length.
    Accepts("Exactly32Characters", k32Characters, 6, Bit(1, 0, 5, 15)),
    {"ThirtyThreeCharacters",
     k32Characters + "0",
     6,
     {},
     "TCLINK> Parse() Gate address string '" + k32Characters + "0' too long ( > 32)"},
};

// Lets failure output name the case instead of dumping its bytes.
std::ostream &operator<<(std::ostream &out, const ParseCase &c) { return out << c.name; }

class SingleAddressParser : public ::testing::TestWithParam<ParseCase> {};

// An accepted case must return DONE, fill in the expected address and log nothing. A refused one
// must return REFUSED and log exactly one line at level 64.
TEST_P(SingleAddressParser, GivesTheAddressOrOneMessage) {
    const ParseCase &c = GetParam();
    // Value-initialised, so any field the parser does not write keeps zero. `text` points into the
    // case's string, which outlives the call.
    AddressRecord record{};
    record.text = c.text.c_str();
    record.gateType = c.gateType;
    DriverRequest request{};
    request.operation = TCLINK_OP_SINGLE_ADDRESS_PARSER;
    request.params = &record;
    // Created before DrvMain so that what it collects is what the parser logs for this one case.
    LogRecorder log;

    // DrvMain chooses the parser from request.operation and reads the record through
    // request.params.
    const int32_t status = DrvMain(&request);

    if (c.message.empty()) {
        EXPECT_EQ(status, TCLINK_STATUS_DONE);
        EXPECT_EQ(record.address, c.expected);
        EXPECT_EQ(log.Lines(), std::vector<LogLine>{});
    } else {
        EXPECT_EQ(status, TCLINK_STATUS_REFUSED);
        EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{64, c.message}}));
    }
    EXPECT_STREQ(record.text, c.text.c_str()) << "the host's text is never changed";
}

// The case names become test names, so each must be unique and made only of letters and digits, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Parse, SingleAddressParser, ::testing::ValuesIn(kCases),
                         [](const auto &test) { return test.param.name; });

// Refusals before the unit is read leave the host's record alone; later ones
// leave what was parsed so far.
TEST(SingleAddressParserRecord, WrittenOnlyOnceTheUnitIsRead) {
    struct Case {
        std::string text;
        GateAddress after;
    };
    // Every field is preset to 7, so any write by the parser shows up as a change.
    const GateAddress untouched{7, 7, 7, 7, 7};
    // The two refusals before the unit is read, length and "AB05", leave all 7s. Later refusals
    // show partial results. In "01S314" the unit is written and the code is 0. In "01S1x" the code
    // stops at 256, the value part of 128 × (1 + 1) with no parameter. "0105B15" carries a full
    // bit address and is refused only afterwards.
    const std::vector<Case> cases = {
        {std::string(33, '0'), untouched}, {"AB05", untouched},
        {"01S314", {1, 0, 0, -1, 16}},     {"01S1x", {1, 0, 256, -1, 16}},
        {"01XR%04", {1, 0, 518, -1, 16}},  {"0105B16", {1, 0, 5, -1, 16}},
        {"0105B15", {1, 0, 5, 15, 1}},  // refused by the gate type only
    };
    for (const Case &c : cases) {
        AddressRecord record{};
        record.text = c.text.c_str();
        // An analog gate, so that the otherwise valid bit address "0105B15" is refused by the
        // gate-type check after it has been written.
        record.gateType = TCLINK_GATE_ANALOG16;
        record.address = untouched;
        DriverRequest request{};
        request.operation = TCLINK_OP_SINGLE_ADDRESS_PARSER;
        request.params = &record;
        LogRecorder log;
        EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_REFUSED) << c.text;
        EXPECT_EQ(record.address, c.after) << c.text;
    }
}

// Value-initialisation leaves `text` null. The parser treats it as "", which the logged "in ''"
// shows.
TEST(SingleAddressParserRecord, MissingTextIsRefusedAsAnEmptyOne) {
    AddressRecord record{};
    DriverRequest request{};
    request.operation = TCLINK_OP_SINGLE_ADDRESS_PARSER;
    request.params = &record;
    LogRecorder log;
    EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_REFUSED);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"TCLINK> Parse() Illegal PLC addr in ''"});
}

// The block parser refuses even a valid address. It leaves the preset 7s in place and logs
// nothing.
TEST(BlockAddressParser, RefusesEveryBlockSilently) {
    AddressRecord record{};
    record.text = "0105";
    record.gateType = TCLINK_GATE_ANALOG16;
    record.address = {7, 7, 7, 7, 7};
    DriverRequest request{};
    request.operation = TCLINK_OP_BLOCK_ADDRESS_PARSER;
    request.params = &record;
    LogRecorder log;
    EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_REFUSED);
    EXPECT_EQ(record.address, (GateAddress{7, 7, 7, 7, 7}));
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
