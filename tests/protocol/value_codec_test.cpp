// The four-character value field both ways, and the scanf-like number
// conversions under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "scan/scan.h"

namespace tclink {
namespace {

// One encoding row; hex selects the raw 16-bit form instead of the decimal one.
struct EncodeCase {
    std::string name;
    int16_t value;
    bool hex;
    const char *field;  // nullptr: no encoding
};

// Decimal covers -1999 to 9999: 0 to 9999 as four digits, -1 to -999 as F and three digits, -1000
// to -1999 as A and the last three digits, so -1234 becomes A234. Hex writes the pattern in upper
// case, so -1 becomes FFFF, and no value is refused.
const std::vector<EncodeCase> kEncodeCases = {
    {"Zero", 0, false, "0000"},
    {"Positive", 250, false, "0250"},
    {"Largest", 9999, false, "9999"},
    {"TooLarge", 10000, false, nullptr},
    {"Minus1", -1, false, "F001"},
    {"Minus999", -999, false, "F999"},
    {"Minus1000", -1000, false, "A000"},
    {"Minus1234", -1234, false, "A234"},
    {"Minus1999", -1999, false, "A999"},
    {"TooSmall", -2000, false, nullptr},
    {"SmallestInt16", -32768, false, nullptr},
    {"HexZero", 0, true, "0000"},
    {"HexMinus1", -1, true, "FFFF"},
    {"HexUpperCase", static_cast<int16_t>(0xABCD), true, "ABCD"},
    {"HexLargestPositive", 32767, true, "7FFF"},
};

std::ostream &operator<<(std::ostream &out, const EncodeCase &c) { return out << c.name; }

class ValueEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ValueEncoding, WritesFourCharactersOrRefuses) {
    const EncodeCase &c = GetParam();
    // Five '#' characters: a refusal must leave all five as they are, while an encoding must write
    // four characters and put a NUL in the fifth.
    char out[kValueFieldLength + 1] = {'#', '#', '#', '#', '#'};
    const bool encoded = EncodeValue(c.value, c.hex, out);
    if (c.field == nullptr) {
        EXPECT_FALSE(encoded);
        EXPECT_EQ(std::string(out, sizeof out), "#####");
    } else {
        ASSERT_TRUE(encoded);
        EXPECT_EQ(std::string(out, sizeof out), std::string(c.field) + '\0');
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ValueEncoding, ::testing::ValuesIn(kEncodeCases),
                         [](const auto &test) { return test.param.name; });

// Walks every int16_t value. A value may be refused only outside -1999..9999, and each one that
// encodes must decode back to itself through the whole-field form; A999, for instance, must read
// back as -1999.
TEST(ValueEncoding, EveryEncodableDecimalReadsBack) {
    for (int v = -32768; v <= 32767; ++v) {
        char field[kValueFieldLength + 1];
        if (!EncodeValue(static_cast<int16_t>(v), false, field)) {
            ASSERT_TRUE(v < -1999 || v > 9999) << v;
            continue;
        }
        uint16_t back = 0;
        ASSERT_TRUE(DecodeValue(field, false, &back)) << field;
        ASSERT_EQ(static_cast<int16_t>(back), v) << field;
    }
}

// expected holds the 16-bit pattern, so A234 expects 0xFB2E, which is 65536 - 1234.
struct DecodeCase {
    std::string name;
    std::string field;  // the characters the decoder may look at
    bool hex;
    int32_t expected;  // 16-bit pattern, or -1 for no number
};

// Decimal reading works like scanf: leading blanks are skipped, a sign is accepted only directly
// before a digit, and reading stops at the first non-digit or NUL. Only upper-case A and F open
// the negative forms; hex accepts either case, an optional 0x prefix and a sign.
const std::vector<DecodeCase> kDecodeCases = {
    {"Decimal", "0250", false, 250},
    {"F000", "F000", false, 0},
    {"FNegative", "F005", false, 0xFFFB},
    {"A000", "A000", false, 0xFC18},  // -1000
    {"A234", "A234", false, 0xFB2E},  // -1234
    {"A999", "A999", false, 0xF831},  // -1999
    {"HexUpper", "ABCD", true, 0xABCD},
    {"HexLower", "abcd", true, 0xABCD},
    {"HexLettersAreDigits", "A000", true, 0xA000},
    {"HexMinus1", "FFFF", true, 0xFFFF},
    {"DecimalStopsAtLetter", "12x4", false, 12},
    {"DecimalSkipsBlanks", "  12", false, 12},
    {"DecimalSigned", "-123", false, 0xFF85},  // -123 as 16 bits
    {"DecimalSignAlone", "+ 12", false, -1},
    {"DecimalNoDigits", "xxxx", false, -1},
    {"LowerCaseIsNotANegativeForm", "f005", false, -1},
    {"FWithoutNumber", "Fxyz", false, -1},
    {"HexPrefix", "0x1F", true, 0x1F},
    {"HexPrefixAlone", "0x", true, 0},
    {"HexNegative", "-0x1", true, 0xFFFF},
    {"HexNoDigits", "xyz!", true, -1},
    {"NulEndsTheNumber",
     std::string("12\0"
                 "4",
                 4),
     false, 12},
    // Never past the characters given, even where a number would continue.
    {"ShortRun", "12", false, 12},
    {"ShortRunOfBlanks", "  ", false, -1},
    {"EmptyRun", "", false, -1},
    {"ShortRunAfterF", "F", false, -1},
};

std::ostream &operator<<(std::ostream &out, const DecodeCase &c) { return out << c.name; }

class ValueDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ValueDecoding, ReadsTheFieldAsTheReadingTableSays) {
    const DecodeCase &c = GetParam();
    // Exactly the given characters, followed by digits that must not be read.
    std::string buffer = c.field + "9999";
    uint16_t value = 0x5A5A;
    // Passing field.size() bounds the read, so "12" must give 12; a decoder that read on into the
    // appended 9s would give 1299 instead.
    const bool decoded = DecodeValue(buffer.data(), c.field.size(), c.hex, &value);
    if (c.expected < 0) {
        EXPECT_FALSE(decoded);
        EXPECT_EQ(value, 0x5A5A) << "left unchanged";
    } else {
        ASSERT_TRUE(decoded);
        EXPECT_EQ(value, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ValueDecoding, ::testing::ValuesIn(kDecodeCases),
                         [](const auto &test) { return test.param.name; });

// The three-argument form takes four characters: of "  1234" it sees "  12", skips the blanks and
// yields 12.
TEST(ValueDecoding, WholeFieldFormReadsFourCharactersOnly) {
    const char reply[] = "  1234";
    uint16_t value = 0;
    ASSERT_TRUE(DecodeValue(reply, false, &value));
    EXPECT_EQ(value, 12);
}

#if defined(__GLIBC__)
// The conversions must agree with the C library's formatted input on every
// string over an alphabet of the characters that matter (digits, letters of
// both cases, signs, white space, the hex prefix and NUL).
class AgainstCLibrary : public ::testing::Test {
protected:
    // Fourteen characters, so ForEveryField makes 14^4 = 38416 fields; the NUL among them also
    // produces strings shorter than four characters.
    static constexpr char kAlphabet[] = {' ', '\t', '+', '-', '0', '1', '9',
                                         'a', 'F',  'A', 'x', 'X', 'g', '\0'};

    template <typename Check>
    static void ForEveryField(Check check) {
        // field[4] is never assigned and stays NUL, so every field is terminated for sscanf and
        // strlen.
        char field[kValueFieldLength + 1] = {};
        for (char a : kAlphabet)
            for (char b : kAlphabet)
                for (char c : kAlphabet)
                    for (char d : kAlphabet) {
                        field[0] = a, field[1] = b, field[2] = c, field[3] = d;
                        check(field);
                    }
    }

    // What StoreData's conversions give on the terminated field, or -1.
    static int32_t ReferenceValue(const char *field, bool hex) {
        // Width-limited sscanf conversions serve as the reference: %04hx for hex, %04hu for plain
        // decimal, and %03hu on the next three characters after an upper-case A or F.
        unsigned short number = 0;
        if (hex) return std::sscanf(field, "%04hx", &number) == 1 ? number : -1;
        if (field[0] == 'A' || field[0] == 'F') {
            if (std::sscanf(field + 1, "%03hu", &number) != 1) return -1;
            // A adds 1000 to the three digits, while F takes them as they are; for example, A234
            // gives 1234, stored as the pattern of -1234.
            const int magnitude = field[0] == 'A' ? 1000 + number : number;
            return static_cast<uint16_t>(-magnitude);
        }
        return std::sscanf(field, "%04hu", &number) == 1 ? number : -1;
    }
};

TEST_F(AgainstCLibrary, DecodeValueMatchesTheReadingTable) {
    ForEveryField([](const char *field) {
        for (bool hex : {false, true}) {
            uint16_t value = 0;
            // A refusal maps to -1 on both sides, so a decode that succeeds where sscanf fails, or
            // the reverse, shows up as a mismatch.
            const int32_t got = DecodeValue(field, hex, &value) ? value : -1;
            ASSERT_EQ(got, ReferenceValue(field, hex)) << "field '" << field << "' hex " << hex;
        }
    });
}

// Width 2 here: on every field, ScanUnsigned must agree with %02u and ScanHex must agree with
// %02x.
TEST_F(AgainstCLibrary, TwoCharacterFieldsMatchTheirConversions) {
    ForEveryField([](const char *field) {
        // strlen stops at the first NUL taken from the alphabet, so the scanners are given the
        // same run of characters that sscanf sees.
        const size_t length = std::strlen(field);
        unsigned reference = 0;
        uint32_t value = 0;
        // 64 bits, so that "-1" (2^32 - 1) differs from "no number" (-1).
        const int64_t decimal =
            ScanUnsigned(field, length, 2, &value) ? static_cast<int64_t>(value) : -1;
        ASSERT_EQ(decimal, std::sscanf(field, "%02u", &reference) == 1
                               ? static_cast<int64_t>(reference)
                               : -1)
            << "field '" << field << "'";
        const int64_t hex = ScanHex(field, length, 2, &value) ? static_cast<int64_t>(value) : -1;
        ASSERT_EQ(
            hex, std::sscanf(field, "%02x", &reference) == 1 ? static_cast<int64_t>(reference) : -1)
            << "field '" << field << "'";
    });
}
#endif

}  // namespace
}  // namespace tclink
