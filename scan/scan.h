// Scanning text with the rules of formatted input: the numeric conversions
// ("%<width>u" and "%<width>x") confined to a counted run of characters, and
// the white space and case helpers of line-oriented text. A leaf: the
// address parser, the reply check and the initialisation file use it, and
// it uses nothing of the driver.
//
// Both read like the standard conversions: leading white space (space, tab,
// line feed, vertical tab, form feed, carriage return) is skipped and does
// not count towards `width`; one "+" or "-" may follow and counts towards
// `width`; then digits, as many as the rest of `width` allows. At least one
// digit must be read. A "-" negates the value modulo 2^32; a caller that
// converts to 16 bits ("%hu", "%hx") keeps the low 16 bits of the result.
//
// Unlike sscanf, they never look beyond `available` characters, so they are
// safe on buffers without a terminator; a NUL inside the run simply ends the
// number. A scan that finds no number leaves *value unchanged. Widths up to
// 8 (hexadecimal) or 9 (decimal) cannot overflow 32 bits; the frames use 2
// to 4.
#ifndef TCLINK_SCAN_SCAN_H
#define TCLINK_SCAN_SCAN_H

#include <cstddef>
#include <cstdint>

namespace tclink {

// "%<width>u": decimal digits.
bool ScanUnsigned(const char *chars, size_t available, int width, uint32_t *value);

// "%<width>x": hexadecimal digits in either case, after an optional "0x" or
// "0X" that counts towards `width` ("0x" alone reads as 0).
bool ScanHex(const char *chars, size_t available, int width, uint32_t *value);

// White space as formatted input skips it: space, tab, line feed, vertical
// tab, form feed, carriage return.
bool IsScanSpace(char c);

// The first character at or after `at` that is not white space.
const char *SkipScanSpace(const char *at);

// Upper-cases a to z up to the line feed or the end of the text.
void UpperCaseLine(char *line);

}  // namespace tclink

#endif  // TCLINK_SCAN_SCAN_H
