// Controller-side frame codec of the simulator: frame check sequence,
// trailers, value fields and the table of two-letter commands.
//
// This code is the controller's own view of the host-link frames. It is kept
// apart from the driver's frame code on purpose, so that a mistake in one
// side's encoder is not mirrored by the same mistake in the other's decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tclink::sim {

// Exclusive OR of all characters.
std::uint8_t Fcs(std::string_view chars);

// The frame followed by its FCS as two upper-case hex digits, "*" and CR.
std::string WithTrailer(std::string_view frame);

// Four-character value field for a number: decimal "%04d" for 0..9999,
// "F%03d" for -1..-999, "A%03d" for -1000..-1999, and otherwise the low
// 16 bits as four upper-case hex digits.
std::string EncodeValue(int value);

// True when the four characters are a decimal, F or A value field
// ("F000" is not: no host writes it, and 0xF000 then round-trips in hex).
bool IsDecimalField(std::string_view field);

// True when the field is acceptable in a write: decimal, F, A or hex.
bool IsValueField(std::string_view field);

// Numeric meaning of a value field: the decimal, F or A reading when the
// field has that form, else the four hex digits as a signed 16-bit number.
std::optional<int> DecodeValue(std::string_view field);

// Bit patterns of the command table.
enum Access : std::uint8_t { kRead = 1, kWrite = 2 };

struct Command {
    char read[3];   // letters of the read request
    char write[3];  // letters of the write request, empty for six write-only ones
    int dataCode;   // 1..3
    int digits;     // data characters carried: 0, 4, 5 or 8
    int access;     // Access bits
};

// The 36 two-letter commands a unit understands.
const std::array<Command, 36> &Commands();

// Letters a write request uses for the command: its write letters, or its
// own letters where it has none.
std::string_view WriteLetters(const Command &c);

// The readable command with these read letters and data code.
const Command *FindRead(std::string_view letters, int dataCode);

// The writable command with these write letters and data code.
const Command *FindWrite(std::string_view letters, int dataCode);

}  // namespace tclink::sim
