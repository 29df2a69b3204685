// The simulator's frame codec against frames whose check sequences are
// known, and its value fields in every form.
#include <gtest/gtest.h>

#include <set>

#include "sim_codec.h"

namespace tclink::sim {
namespace {

struct FrameCase {
    const char *name;
    const char *frame;
    const char *fcs;
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class FrameFcs : public ::testing::TestWithParam<FrameCase> {};

// WithTrailer appends the two-character check sequence, then '*' and CR; even the empty frame gets
// "00".
TEST_P(FrameFcs, TrailerCarriesTheCheckSequence) {
    const FrameCase &c = GetParam();
    EXPECT_EQ(WithTrailer(c.frame), std::string(c.frame) + c.fcs + "*\r");
}

// Request frames and reply frames are both covered, including value fields in their negative and
// hex forms.
INSTANTIATE_TEST_SUITE_P(KnownFrames, FrameFcs,
                         ::testing::Values(FrameCase{"ReadParam12", "@011120000", "73"},
                                           FrameCase{"ReadSpecial1Param5", "@033050001", "74"},
                                           FrameCase{"ReadRS", "@01RS01", "41"},
                                           FrameCase{"Write250", "@012120250", "77"},
                                           FrameCase{"WriteMinus5", "@01212F005", "03"},
                                           FrameCase{"WriteMinus1234", "@01212A234", "04"},
                                           FrameCase{"WriteHexFFFF", "@01212FFFF", "70"},
                                           FrameCase{"WriteWS250", "@01WS010250", "43"},
                                           FrameCase{"ResetUnit2", "@023110000", "71"},
                                           FrameCase{"ReplyRead250", "@01112000250", "74"},
                                           FrameCase{"ReplyWriteMinus5", "@0121200F005", "03"},
                                           FrameCase{"ReplyRS250", "@01RS000250", "47"},
                                           FrameCase{"ReplyRX", "@01RX0012345678", "43"},
                                           FrameCase{"ReplyWS", "@01WS00", "45"},
                                           FrameCase{"ReplyIC", "@01IC", "4B"},
                                           FrameCase{"Empty", "", "00"}),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A number and the four-character field that must stand for it in both directions.
struct ValueCase {
    const char *name;
    int value;
    const char *field;
};
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class ValueField : public ::testing::TestWithParam<ValueCase> {};

// Decoding is compared after narrowing to int16, so Word's 0xABCD matches its negative 16-bit
// reading.
TEST_P(ValueField, EncodesAndDecodesBothWays) {
    const ValueCase &c = GetParam();
    EXPECT_EQ(EncodeValue(c.value), c.field);
    EXPECT_EQ(DecodeValue(c.field), static_cast<std::int16_t>(c.value));
}

// A leading F marks -1..-999 and a leading A marks -1000..-1999. Other values outside 0..9999 go
// out as their hex word, as Word shows.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValueField,
    ::testing::Values(ValueCase{"Zero", 0, "0000"}, ValueCase{"Max", 9999, "9999"},
                      ValueCase{"Minus1", -1, "F001"}, ValueCase{"Minus999", -999, "F999"},
                      ValueCase{"Minus1000", -1000, "A000"}, ValueCase{"Minus1999", -1999, "A999"},
                      ValueCase{"Word", 0xABCD, "ABCD"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST(ValueFieldReading, HexFormsAndRejects) {
    // Numbers without a decimal form go out as their 16-bit word in hex,
    // which a host without its hex flag cannot read back.
    EXPECT_EQ(EncodeValue(10000), "2710");
    EXPECT_EQ(EncodeValue(-2000), "F830");
    // F000 is no decimal form (0 is written 0000), so it keeps its hex meaning.
    EXPECT_FALSE(IsDecimalField("F000"));
    // 0xF000 read as int16 is -4096.
    EXPECT_EQ(DecodeValue("F000"), static_cast<std::int16_t>(0xF000));
    // Hex digits are read in either case.
    EXPECT_EQ(DecodeValue("00ff"), 255);
    EXPECT_EQ(DecodeValue("00FA"), 250);
    EXPECT_TRUE(IsDecimalField("0250"));
    // A field is exactly four hex digits: a space, a letter past F or a short field is refused,
    // and DecodeValue gives nullopt for such input.
    EXPECT_FALSE(IsValueField("12 4"));
    EXPECT_FALSE(IsValueField("G000"));
    EXPECT_FALSE(IsValueField("025"));
    EXPECT_EQ(DecodeValue(" 250"), std::nullopt);
}

TEST(CommandTable, AccessAndLettersOfTheThirtySixCommands) {
    // Codes 512 + index: readable 518..534 and 547; writable 512..527, 530,
    // 532 and 535..546.
    std::set<int> readable, writable;
    // The table has 36 entries, indices 0..35, so codes run from 512 to 547.
    const auto &table = Commands();
    for (int i = 0; i < static_cast<int>(table.size()); ++i) {
        if (table[static_cast<std::size_t>(i)].access & kRead) readable.insert(512 + i);
        if (table[static_cast<std::size_t>(i)].access & kWrite) writable.insert(512 + i);
    }
    // Built from the ranges in the comment above, so the access bits of all 36 entries are checked
    // at once.
    std::set<int> expectRead{547}, expectWrite{530, 532};
    for (int c = 518; c <= 534; ++c) expectRead.insert(c);
    for (int c = 512; c <= 527; ++c) expectWrite.insert(c);
    for (int c = 535; c <= 546; ++c) expectWrite.insert(c);
    EXPECT_EQ(readable, expectRead);
    EXPECT_EQ(writable, expectWrite);

    // Lookups used when answering: case matters, data codes select.
    EXPECT_EQ(FindRead("Rb", 1)->digits, 8);
    EXPECT_EQ(FindRead("RB", 1)->digits, 4);
    EXPECT_EQ(FindRead("RU", 1)->digits, 5);
    // The data code picks the entry: RI exists for code 2 but not for code 3.
    EXPECT_NE(FindRead("RI", 2), nullptr);
    EXPECT_EQ(FindRead("RI", 3), nullptr);
    EXPECT_EQ(FindRead("W%", 1), nullptr);  // write-only
    EXPECT_EQ(FindWrite("RX", 1), nullptr);
    // AP is writable but carries no value digits.
    EXPECT_EQ(FindWrite("AP", 1)->digits, 0);
    EXPECT_EQ(FindWrite("MB", 1)->digits, 4);
    EXPECT_EQ(FindWrite("W%", 3)->dataCode, 3);
}

}  // namespace
}  // namespace tclink::sim
