// The command table and its three lookups.
#include "address/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tclink {
namespace {

// Checks both ends of the codes 512–547. The first entry is write-only with an all-NUL write
// command and no digits; the last is read-only with five digits.
TEST(CommandTable, EndsMatchTheirCodes) {
    const CommandEntry *first = CommandByCode(512);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->readCommand, "AP");
    // Compares three bytes as a std::string so that embedded NULs are checked, where EXPECT_STREQ
    // would stop at the first one.
    EXPECT_EQ(std::string(first->writeCommand, 3), std::string(3, '\0'));
    EXPECT_EQ(first->dataCode, 1);
    EXPECT_EQ(first->digitCount, 0);
    EXPECT_EQ(first->access, kAccessWrite);

    const CommandEntry *last = CommandByCode(547);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->readCommand, "RU");
    EXPECT_EQ(last->digitCount, 5);
    EXPECT_EQ(last->access, kAccessRead);
}

TEST(CommandTable, ByCodeHasNoEntryOutsideTheTableCodes) {
    for (int32_t code : {-1, 0, 139, 511, 548, 1 << 30}) {
        EXPECT_EQ(CommandByCode(code), nullptr) << code;
    }
}

// Walks every table code. Readable: 518–534 and 547. Writable: 512–527, 535–546, plus 530 and 532.
TEST(CommandTable, ReadableAndWritableCodesAreTheDocumentedSets) {
    std::set<int32_t> readable, writable;
    for (int32_t code = 512; code <= 547; ++code) {
        if (IsReadable(*CommandByCode(code))) readable.insert(code);
        if (IsWritable(*CommandByCode(code))) writable.insert(code);
    }
    std::set<int32_t> expectedReadable{547}, expectedWritable{530, 532};
    for (int32_t code = 518; code <= 534; ++code) expectedReadable.insert(code);
    for (int32_t code = 512; code <= 527; ++code) expectedWritable.insert(code);
    for (int32_t code = 535; code <= 546; ++code) expectedWritable.insert(code);
    EXPECT_EQ(readable, expectedReadable);
    EXPECT_EQ(writable, expectedWritable);
}

// With no write command the read letters are used (512 gives "AP"). Otherwise the write command's
// letters are used (518 gives "W%").
TEST(CommandTable, WriteLettersFallBackToTheReadLettersWhenThereIsNoWriteCommand) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {512, "AP"}, {514, "MB"}, {517, "MW"}, {518, "W%"}, {530, "WS"}, {535, "W%"},
    };
    for (const auto &[code, letters] : cases) {
        EXPECT_EQ(WriteLetters(*CommandByCode(code)), letters) << code;
    }
}

struct LookupCase {
    std::string name;
    char first;
    char second;
    int digit;         // 0: search by letters only
    int32_t expected;  // table code, or -1 for no entry
};

// FindCommandByLetters finds the first entry with those letters. SelectByDataCode then moves to
// the digit-th variant, so R% with 3 gives 518 + 2 = 520. Digit 4 on R% would land on the RB entry
// and gives no entry. Only the read letters are searched: W% is entry 535 because that is its read
// pair.
const std::vector<LookupCase> kLookupCases = {
    {"PercentFindsFirstVariant", 'R', '%', 0, 518},
    {"PercentDataCode1", 'R', '%', 1, 518},
    {"PercentDataCode2", 'R', '%', 2, 519},
    {"PercentDataCode3", 'R', '%', 3, 520},
    {"PercentDataCode4RunsIntoRB", 'R', '%', 4, -1},
    {"RIDataCode2", 'R', 'I', 2, 527},
    {"RBDataCode2RunsIntoRN", 'R', 'B', 2, -1},
    {"WriteLettersAreNotSearched", 'W', '%', 0, 535},
    {"WIDataCode2", 'W', 'I', 2, 544},
    {"LowerCaseB", 'R', 'b', 0, 534},
    {"UpperCaseB", 'R', 'B', 0, 521},
    {"RUDataCode9PastTheEnd", 'R', 'U', 9, -1},
    {"LastEntry", 'R', 'U', 1, 547},
    {"UnknownLetters", 'Z', 'Z', 0, -1},
    {"CaseMatters", 'r', '%', 0, -1},
    {"NulFirst", '\0', 'P', 0, -1},
    {"NulSecond", 'A', '\0', 0, -1},
};

std::ostream &operator<<(std::ostream &out, const LookupCase &c) { return out << c.name; }

class CommandLookup : public ::testing::TestWithParam<LookupCase> {};

// An index is turned into a table code by adding kFirstTableCode. Digit 0 skips the data-code
// step.
TEST_P(CommandLookup, FindsTheDocumentedEntry) {
    const LookupCase &c = GetParam();
    int index = FindCommandByLetters(c.first, c.second);
    if (c.digit != 0 && index >= 0) index = SelectByDataCode(index, c.digit);
    EXPECT_EQ(index < 0 ? -1 : kFirstTableCode + index, c.expected);
}

INSTANTIATE_TEST_SUITE_P(CommandTable, CommandLookup, ::testing::ValuesIn(kLookupCases),
                         [](const auto &test) { return test.param.name; });

// Digits outside 1–9 and indices outside 0 to kCommandCount − 1 all return -1.
TEST(CommandTable, SelectByDataCodeRejectsDigitsAndIndicesOutOfRange) {
    EXPECT_EQ(SelectByDataCode(6, 0), -1);
    EXPECT_EQ(SelectByDataCode(6, 10), -1);
    EXPECT_EQ(SelectByDataCode(-1, 1), -1);
    EXPECT_EQ(SelectByDataCode(kCommandCount, 1), -1);
}

}  // namespace
}  // namespace tclink
