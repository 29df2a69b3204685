// Frames of the controllers' host-link protocol: the frame check sequence,
// request building, and the four-character value encoding.
//
// A request builder writes the frame without its trailer (FCS, "*", CR) and
// a NUL into the 32-character request buffer and returns the frame's length;
// the sender appends the trailer. Every field has a fixed width, so a gate
// whose numbers do not fit their fields is refused with one log line and a
// length of -1 rather than framed with shifted fields.
#ifndef TCLINK_PROTOCOL_FRAME_H
#define TCLINK_PROTOCOL_FRAME_H

#include <cstddef>
#include <cstdint>

#include "driver_records.h"

namespace tclink {

constexpr size_t kRequestSize = sizeof(DriverState::request);

// Characters of a value field.
constexpr size_t kValueFieldLength = 4;

// The trailer behind every frame: the FCS as two hexadecimal digits, "*"
// and a carriage return.
constexpr int32_t kTrailerChars = 4;
// Longest frame a request buffer holds with its trailer and terminating
// zero byte.
constexpr int32_t kMaxFrameChars = static_cast<int32_t>(kRequestSize) - kTrailerChars - 1;

// What a builder returns when it cannot frame the request (after logging).
constexpr int32_t kNotFramed = -1;

// A parameter or special-command code whose parameter number has two digits
// (below 100), or a table code: the codes a request can be built for. The
// parser produces no others.
bool IsFramedCode(int32_t code);

// The frame check sequence: the 8-bit exclusive OR of the first `count`
// characters. A count of 0 gives 0.
uint8_t CalcFCS(const char *chars, uint16_t count);

// Appends the trailer and a zero byte behind the `length` characters of the
// frame in `request`. Returns the length with the trailer, or kNotFramed
// (writing nothing) for a length below 0 or above kMaxFrameChars.
int32_t AppendTrailer(char (&request)[kRequestSize], int32_t length);

// The read request for the gate: "@uu1pp0000" for a parameter code,
// "@uu3ppssss" for a special-command code (s: the special command value),
// "@uuLLdd" for a table code (L: read letters, d: data code). Returns 10 or
// 7, or kNotFramed after logging when the unit has more than two digits or the code
// names no frame (see IsFramedCode).
int32_t BuildReadReq(const GateRecord &gate, char *request);

// The write request carrying `value`: "@uu2ppVVVV" for a parameter code,
// "@uu3ppVVVV" for a special-command code, "@uuLLdd" and, unless the entry
// carries no data, "VVVV" for a table code (L: WriteLetters). The value field
// follows the gate's hex flag. Returns 10, 7 or 11, or kNotFramed after logging when
// the unit has more than two digits, the code names no frame, or the value
// has no four-character encoding. Logs under the step name BuildWriteReq.
int32_t FrameWriteReq(const GateRecord &gate, uint16_t value, char *request);

// The reset command for `unit`, "@uu3110000". Returns the formatted length:
// 10 for units 0 to 99, more for larger units (the caller decides).
int32_t FormatResetFrame(uint32_t unit, char *request);

// The four-character value field for `value` and a NUL. With `hex`: four
// uppercase hexadecimal digits of the 16-bit pattern. Without: 0 to 9999 as
// four digits, -1 to -999 as "F" and three digits of -value, -1000 to -1999
// as "A" and three digits of -1000 - value. Returns false, writing nothing,
// for decimal values outside -1999 to 9999.
bool EncodeValue(int16_t value, bool hex, char out[kValueFieldLength + 1]);

// Reads the value field at `field`, looking at no more than `available`
// characters (nor more than the field's four): with `hex` as "%04hx";
// without, "A" and "%03hu" give -(1000 + number), "F" and "%03hu" give
// -number, anything else "%04hu". The result is the 16-bit pattern (-1234
// gives FB2E). Returns false when the characters hold no number, leaving
// *value unchanged.
bool DecodeValue(const char *field, size_t available, bool hex, uint16_t *value);

// The same over a complete four-character field.
bool DecodeValue(const char *field, bool hex, uint16_t *value);

}  // namespace tclink

#endif  // TCLINK_PROTOCOL_FRAME_H
