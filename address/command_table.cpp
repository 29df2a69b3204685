/*
 * Defines the table of two-letter controller commands, proves its layout at compile time, and
 * answers lookups by table code, by letter pair and by data code. FindCommandByLetters returns the
 * first entry of a letter group, and SelectByDataCode steps forward from it by the data code; this
 * works only because the static_asserts prove that entries sharing read letters stand together and
 * are numbered 1, 2, 3. CommandByCode maps a table code to an index by subtracting 512, so an
 * entry's position is its code. WriteLetters falls back to the read letters when an entry has no
 * write command.
 */
#include "address/command_table.h"

namespace tclink {
namespace {

constexpr uint8_t kR = kAccessRead;
constexpr uint8_t kW = kAccessWrite;
constexpr uint8_t kRW = kAccessRead | kAccessWrite;

// Compares the first two characters only, so the NUL that ends each letter field plays no part.
constexpr bool SameLetters(const char *a, const char *b) { return a[0] == b[0] && a[1] == b[1]; }

}  // namespace

// The trailing comment on each row is its table code, 512 plus its index, and parsed addresses
// store that code, so inserting or reordering rows changes what existing codes name. Read letters
// are matched case for case: "Rb" (534) and "RB" (521) are different commands, and "W%" (535 to
// 537) is found by its read letters, not through the write letters of the "R%" rows.
constexpr CommandEntry CommandTable[kCommandCount] = {
    {"AP", "", 1, 0, kW},     // 512
    {"AS", "", 1, 0, kW},     // 513
    {"MB", "", 1, 4, kW},     // 514
    {"MA", "", 1, 0, kW},     // 515
    {"ME", "", 1, 0, kW},     // 516
    {"MW", "", 1, 0, kW},     // 517
    {"R%", "W%", 1, 4, kRW},  // 518
    {"R%", "W%", 2, 4, kRW},  // 519
    {"R%", "W%", 3, 4, kRW},  // 520
    {"RB", "WB", 1, 4, kRW},  // 521
    {"RN", "WN", 1, 4, kRW},  // 522
    {"RV", "WV", 1, 4, kRW},  // 523
    {"RC", "WC", 1, 4, kRW},  // 524
    {"RD", "WD", 1, 4, kRW},  // 525
    {"RI", "WI", 1, 4, kRW},  // 526
    {"RI", "WI", 2, 4, kRW},  // 527
    {"RL", "", 1, 8, kR},     // 528
    {"RO", "", 1, 4, kR},     // 529
    {"RS", "WS", 1, 4, kRW},  // 530
    {"RX", "", 1, 8, kR},     // 531
    {"RW", "WW", 1, 4, kRW},  // 532
    {"RZ", "", 1, 8, kR},     // 533
    {"Rb", "", 1, 8, kR},     // 534
    {"W%", "W%", 1, 4, kW},   // 535
    {"W%", "W%", 2, 4, kW},   // 536
    {"W%", "W%", 3, 4, kW},   // 537
    {"WB", "WB", 1, 4, kW},   // 538
    {"WN", "WN", 1, 4, kW},   // 539
    {"WV", "WV", 1, 4, kW},   // 540
    {"WC", "WC", 1, 4, kW},   // 541
    {"WD", "WD", 1, 4, kW},   // 542
    {"WI", "WI", 1, 4, kW},   // 543
    {"WI", "WI", 2, 4, kW},   // 544
    {"WS", "WS", 1, 4, kW},   // 545
    {"WW", "WW", 1, 4, kW},   // 546
    {"RU", "", 1, 5, kR},     // 547
};

namespace {

// The lookups rely on these; check them where the table is written.
constexpr bool GroupsAreContiguousAndNumberedFromOne() {
    // For each entry, the data code must be the previous entry's plus one when the letters
    // continue a group, and 1 otherwise.
    for (int i = 0; i < kCommandCount; ++i) {
        const CommandEntry &entry = CommandTable[i];
        const bool continuesGroup =
            i > 0 && SameLetters(entry.readCommand, CommandTable[i - 1].readCommand);
        const int expectedDataCode = continuesGroup ? CommandTable[i - 1].dataCode + 1 : 1;
        if (entry.dataCode != expectedDataCode) return false;
        // Looks for an earlier entry with these letters whose successor has different letters,
        // which means the group was left and then reappears. The bound i - 1 leaves out the direct
        // predecessor, whose successor is this entry itself.
        for (int j = 0; j < i - 1; ++j) {
            if (SameLetters(entry.readCommand, CommandTable[j].readCommand) &&
                !SameLetters(entry.readCommand, CommandTable[j + 1].readCommand)) {
                return false;  // the same letters appear again after a gap
            }
        }
    }
    return true;
}

constexpr bool DigitCountsSuitAccess() {
    for (const CommandEntry &entry : CommandTable) {
        const int digits = entry.digitCount;
        // An entry with both bits must pass both tests, so every read-write entry carries exactly
        // 4 digits.
        if ((entry.access & kAccessWrite) && digits != 0 && digits != 4) return false;
        if ((entry.access & kAccessRead) && digits != 4 && digits != 5 && digits != 8) return false;
        if (entry.access == 0 || (entry.access & ~kRW) != 0) return false;
    }
    return true;
}

// These run at compile time, so an edit that breaks the grouping or the digit rules fails the
// build rather than misdirecting lookups.
static_assert(GroupsAreContiguousAndNumberedFromOne(),
              "entries sharing letters must be adjacent, data codes 1, 2, ...");
static_assert(DigitCountsSuitAccess(),
              "writable entries carry 0 or 4 digits, readable ones 4, 5 or 8");

}  // namespace

// Code 547 gives index 35, the "RU" entry; codes outside 512 to 547 give nullptr.
const CommandEntry *CommandByCode(int32_t code) {
    if (!IsTableCode(code)) return nullptr;
    return &CommandTable[code - kFirstTableCode];
}

// Linear scan that returns the first match, which for a group is its data-code-1 variant.
int FindCommandByLetters(char first, char second) {
    for (int i = 0; i < kCommandCount; ++i) {
        const char *letters = CommandTable[i].readCommand;
        if (letters[0] == first && letters[1] == second) return i;
    }
    return -1;
}

// From index 14 ("RI", code 526) with digit 2, the variant is 15, which has the same letters and
// data code 2, so 15 is returned. Digit 3 gives 16, whose letters are "RL", so the result is -1.
int SelectByDataCode(int index, int digit) {
    if (index < 0 || index >= kCommandCount || digit < 1 || digit > 9) return -1;
    const int variant = index + digit - 1;
    if (variant >= kCommandCount) return -1;
    const CommandEntry &entry = CommandTable[variant];
    if (!SameLetters(entry.readCommand, CommandTable[index].readCommand)) return -1;
    // Catches a start index that is not a group's first entry: index 15 with digit 1 lands on
    // itself, but its data code is 2, so the result is -1.
    if (entry.dataCode != digit) return -1;
    return variant;
}

// "AP" has no write letters and returns "AP"; the "R%" rows return "W%".
const char *WriteLetters(const CommandEntry &entry) {
    return entry.writeCommand[0] != '\0' ? entry.writeCommand : entry.readCommand;
}

}  // namespace tclink
