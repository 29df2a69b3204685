/*
 * Encodes and decodes the pieces of the simulated controllers' frames. The frame check is the XOR
 * of every character, sent with a '*' and a carriage return as the trailer. Values travel as
 * four-character fields: four decimal digits, an F or A form for negative numbers, or else sixteen
 * bits as hex. A fixed command table pairs the letters of a read and a write with a data code, and
 * FindRead and FindWrite look requests up in it.
 */
#include "sim_codec.h"

#include <cctype>
#include <cstdio>

namespace tclink::sim {
namespace {

// The empty view yields false, so an empty field never counts as digits.
bool AllDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

// Upper and lower case both count; -1 marks a character that is no hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Assumes digits only; callers pass at most four checked digits, so the result stays within 0 to
// 9999.
int Number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// Letters may repeat with different data codes (R% with 1, 2 and 3). An empty write string marks
// an entry with no write letters of its own. Lookups scan this array in order and take the first
// match.
constexpr std::array<Command, 36> kCommands{{
    {"AP", "", 1, 0, kWrite},
    {"AS", "", 1, 0, kWrite},
    {"MB", "", 1, 4, kWrite},
    {"MA", "", 1, 0, kWrite},
    {"ME", "", 1, 0, kWrite},
    {"MW", "", 1, 0, kWrite},
    {"R%", "W%", 1, 4, kRead | kWrite},
    {"R%", "W%", 2, 4, kRead | kWrite},
    {"R%", "W%", 3, 4, kRead | kWrite},
    {"RB", "WB", 1, 4, kRead | kWrite},
    {"RN", "WN", 1, 4, kRead | kWrite},
    {"RV", "WV", 1, 4, kRead | kWrite},
    {"RC", "WC", 1, 4, kRead | kWrite},
    {"RD", "WD", 1, 4, kRead | kWrite},
    {"RI", "WI", 1, 4, kRead | kWrite},
    {"RI", "WI", 2, 4, kRead | kWrite},
    {"RL", "", 1, 8, kRead},
    {"RO", "", 1, 4, kRead},
    {"RS", "WS", 1, 4, kRead | kWrite},
    {"RX", "", 1, 8, kRead},
    {"RW", "WW", 1, 4, kRead | kWrite},
    {"RZ", "", 1, 8, kRead},
    {"Rb", "", 1, 8, kRead},
    {"W%", "W%", 1, 4, kWrite},
    {"W%", "W%", 2, 4, kWrite},
    {"W%", "W%", 3, 4, kWrite},
    {"WB", "WB", 1, 4, kWrite},
    {"WN", "WN", 1, 4, kWrite},
    {"WV", "WV", 1, 4, kWrite},
    {"WC", "WC", 1, 4, kWrite},
    {"WD", "WD", 1, 4, kWrite},
    {"WI", "WI", 1, 4, kWrite},
    {"WI", "WI", 2, 4, kWrite},
    {"WS", "WS", 1, 4, kWrite},
    {"WW", "WW", 1, 4, kWrite},
    {"RU", "", 1, 5, kRead},
}};

}  // namespace

// On empty input the result is 0; "AB" gives 0x41 ^ 0x42 = 0x03.
std::uint8_t Fcs(std::string_view chars) {
    std::uint8_t x = 0;
    for (char c : chars) x ^= static_cast<std::uint8_t>(c);
    return x;
}

// The trailer is the check as two upper-case hex digits, then '*' and CR; four characters and the
// terminator fit in eight. "AB" becomes "AB03*\r".
std::string WithTrailer(std::string_view frame) {
    char trailer[8];
    std::snprintf(trailer, sizeof trailer, "%02X*\r", Fcs(frame));
    std::string out(frame);
    out += trailer;
    return out;
}

// 42 gives "0042", -5 gives "F005", -1234 gives "A234" (the three digits are -1000 - value), and
// anything outside -1999 to 9999 is sent as its low sixteen bits in hex: 40000 gives "9C40", -2000
// gives "F830".
std::string EncodeValue(int value) {
    char buf[8];
    if (value >= 0 && value <= 9999) {
        std::snprintf(buf, sizeof buf, "%04d", value);
    } else if (value <= -1 && value >= -999) {
        std::snprintf(buf, sizeof buf, "F%03d", -value);
    } else if (value <= -1000 && value >= -1999) {
        std::snprintf(buf, sizeof buf, "A%03d", -1000 - value);
    } else {
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(value) & 0xFFFFu);
    }
    return buf;
}

// "A000" is accepted and stands for -1000, but "F000" is refused as a decimal field, since zero
// has no F form.
bool IsDecimalField(std::string_view field) {
    if (field.size() != 4) return false;
    if (AllDigits(field)) return true;
    if ((field[0] == 'F' || field[0] == 'A') && AllDigits(field.substr(1))) {
        return !(field[0] == 'F' && field.substr(1) == "000");
    }
    return false;
}

bool IsValueField(std::string_view field) {
    if (field.size() != 4) return false;
    for (char c : field) {
        if (HexDigit(c) < 0) return false;
    }
    return true;  // decimal and F/A forms are made of hex digits too
}

// The decimal reading is tried first, so "F005" gives -5 rather than a hex word; "00FF" fails it
// and is read as hex, giving 255.
std::optional<int> DecodeValue(std::string_view field) {
    if (IsDecimalField(field)) {
        if (field[0] == 'F') return -Number(field.substr(1));
        if (field[0] == 'A') return -1000 - Number(field.substr(1));
        return Number(field);
    }
    if (!IsValueField(field)) return std::nullopt;
    int word = 0;
    for (char c : field) word = word * 16 + HexDigit(c);
    // Going through uint16 to int16 gives the hex word its two's-complement sign: "F000" gives
    // -4096 and "FFFF" gives -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(word));
}

const std::array<Command, 36> &Commands() { return kCommands; }

// An entry with no write letters of its own is written with its read letters, e.g. "AP".
std::string_view WriteLetters(const Command &c) {
    return c.write[0] != '\0' ? std::string_view(c.write, 2) : std::string_view(c.read, 2);
}

// Returns the first entry in table order that allows reading with this data code and these read
// letters, or nullptr when none does; FindRead("R%", 2) returns the second R% entry.
const Command *FindRead(std::string_view letters, int dataCode) {
    for (const Command &c : kCommands) {
        if ((c.access & kRead) && c.dataCode == dataCode &&
            letters == std::string_view(c.read, 2)) {
            return &c;
        }
    }
    return nullptr;
}

// Same search on the write letters; read-write entries come before the write-only ones, so
// FindWrite("WB", 1) returns the RB entry.
const Command *FindWrite(std::string_view letters, int dataCode) {
    for (const Command &c : kCommands) {
        if ((c.access & kWrite) && c.dataCode == dataCode && letters == WriteLetters(c)) return &c;
    }
    return nullptr;
}

}  // namespace tclink::sim
