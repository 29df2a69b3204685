// The two-letter controller commands a gate can address, and their lookups.
//
// A table code is 512 + the index of its entry. Entries that share their
// read letters stand next to each other in data-code order starting at 1,
// so the first entry with given letters is the variant with data code 1.
#ifndef TCLINK_ADDRESS_COMMAND_TABLE_H
#define TCLINK_ADDRESS_COMMAND_TABLE_H

#include <cstdint>

#include "address/gate_code.h"

namespace tclink {

// CommandEntry::access bits.
constexpr uint8_t kAccessRead = 1;
constexpr uint8_t kAccessWrite = 2;

struct CommandEntry {
    char readCommand[3];   // two letters and NUL: sent by reads, echoed by their replies
    char writeCommand[3];  // two letters and NUL, or three NULs when there is none
    uint8_t dataCode;      // 1 to 3, sent as two digits after the letters
    uint8_t digitCount;    // data characters the command carries: 0, 4, 5 or 8
    uint8_t access;        // kAccessRead | kAccessWrite
};

constexpr int kCommandCount = 36;
static_assert(kLastTableCode == kFirstTableCode + kCommandCount - 1,
              "one table code per entry");

extern const CommandEntry CommandTable[kCommandCount];

// The entry of a table code (512 to 547), or nullptr for any other code.
const CommandEntry *CommandByCode(int32_t code);

// The index of the first entry whose read letters are `first` and `second`
// (compared byte for byte), or -1. Write letters are not searched.
int FindCommandByLetters(char first, char second);

// The index of the variant with data code `digit` (1 to 9) in the group that
// starts at `index` (as FindCommandByLetters returned it), or -1 when the
// group has no such variant.
int SelectByDataCode(int index, int digit);

inline bool IsReadable(const CommandEntry &entry) {
    return (entry.access & kAccessRead) != 0;
}

inline bool IsWritable(const CommandEntry &entry) {
    return (entry.access & kAccessWrite) != 0;
}

// The bits a bit gate of this code can name: 16 in a parameter or
// special-command word, four per data character of a table command.
// Codes of no class name a word of 16 bits.
inline int32_t GateBitLimit(int32_t code) {
    if (!IsTableCode(code)) return 16;
    return 4 * static_cast<int32_t>(CommandByCode(code)->digitCount);
}

// The two letters (and NUL) a write sends and its reply must echo: the write
// command, or the entry's own read letters for the write-only entries that
// have no separate write command (AP, AS, MB, MA, ME, MW).
const char *WriteLetters(const CommandEntry &entry);

}  // namespace tclink

#endif  // TCLINK_ADDRESS_COMMAND_TABLE_H
