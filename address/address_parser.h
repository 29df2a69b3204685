// The gate address parser: turns a gate's address text into the numbers of
// a GateAddress and checks them against the gate type.
//
// Address syntax, by character position (from 1):
//   uu pp            parameter pp of unit uu (code pp)
//   uu S v pp        parameter pp under special command value v = 0..2
//                    (code (v + 1) * 128 + pp)
//   uu X LL [0 d]    two-letter command LL, data-code variant d = 1..9
//                    (code 512 + entry index)
// followed by the optional suffixes "s" (status), "H" (hex) and "B" with a
// decimal bit number running to the end of the text. Number fields are two
// characters wide and read like "%02u"; parsing goes on two characters after
// a field's start whatever the conversion took, and an address may end
// inside its last number field.
#ifndef TCLINK_ADDRESS_ADDRESS_PARSER_H
#define TCLINK_ADDRESS_ADDRESS_PARSER_H

#include <cstddef>
#include <cstdint>

#include "driver_records.h"

namespace tclink {

// Longest address text the parser takes.
constexpr size_t kMaxAddressLength = 32;

// Fills the GateAddress of the request's AddressRecord from its text.
// Returns 0, or 1 after one log line. The address is written as parsing
// proceeds and a refusal leaves what was written.
int32_t Parse(DriverRequest *request);

// Operation 3, SingleAddressParser: Parse, then the gate-type check (a word
// address needs gate type 0 or 1, a bit address gate type 6, and string
// gates are refused). Returns 0, or 1 after one log line.
int32_t SingleParse(DriverRequest *request);

// Operation 4: block addresses are not supported; always 1, without a log line.
int32_t BlockAddressParser(DriverRequest *request);

}  // namespace tclink

#endif  // TCLINK_ADDRESS_ADDRESS_PARSER_H
