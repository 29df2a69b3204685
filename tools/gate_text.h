// What a parsed gate address means to a person, and how its values are
// written and read at the command line: decimal, hexadecimal for a gate
// with the H suffix, 0 and 1 for a bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver_host.h"

namespace tclink::tool {

// The two-letter command a table code stands for.
struct CommandName {
    const char *letters;       // read letters, the name in an address
    const char *writeLetters;  // "" when the command has none of its own
    int dataCode;
    int digits;  // data characters it carries
    bool readable;
    bool writable;
};

// The command of a table code, or nullptr for other codes.
const CommandName *CommandOfCode(int32_t code);

// "parameter 5", "special command 1, parameter 14", "command RS",
// "command R%, data code 2", with "(controller reset)" for the reset codes.
std::string DescribeCode(int32_t code);

// "parameter", "special", "command".
std::string CodeKind(int32_t code);

// Reads and writes of these codes reset the controller.
bool IsResetCode(int32_t code);

// The table command carries no value (a write sends the command alone).
bool CarriesNoValue(const Gate &gate);

// A value read from the gate, as a person reads it: "-12", "0x00FA", "1".
std::string FormatValue(const Gate &gate, uint16_t value);

// The same value as a JSON number: signed decimal, unsigned for a hex gate.
long ValueNumber(const Gate &gate, uint16_t value);

// The value text of a write for this gate. Throws Failure: kExitUsage when
// the text is not a number of the gate's kind, kExitRefused when the
// number does not fit the gate.
uint16_t ParseValue(const Gate &gate, const std::string &text);

}  // namespace tclink::tool
