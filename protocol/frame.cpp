/*
 * Builds the text frames sent to the device and converts values to and from their four-character
 * field. BuildReadReq and FrameWriteReq first pass the address through CanBeFramed. They then
 * write a head, either from the command table's letters for table codes or from a class digit and
 * parameter number, followed by the value field when there is one. Each builder writes into a
 * buffer of kRequestSize and returns the characters written, or kNotFramed. AppendTrailer closes a
 * frame of a given length with its FCS, '*' and CR.
 */
#include "protocol/frame.h"

#include <cstdio>

#include "address/command_table.h"
#include "address/gate_code.h"
#include "host/host_log.h"
#include "scan/scan.h"

namespace tclink {
namespace {

// Indexed by a nibble, so the FCS is always written in upper-case hex.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Unit numbers occupy two characters of every frame.
constexpr uint32_t kUnitLimit = 100;

// The class digit follows the unit. Special commands use 3 whether they are read or written.
constexpr int kClassParameterRead = 1;
constexpr int kClassParameterWrite = 2;
constexpr int kClassSpecialCommand = 3;

// Decimal encodings: 0..9999 as four digits, -1..-999 as "F" and three digits, -1000..-1999 as "A"
// and three digits.
constexpr int32_t kLargestDecimalValue = 9999;
constexpr int32_t kSmallestFValue = -999;
constexpr int32_t kSmallestAValue = -1999;

// Writes the frame head of a parameter or special-command code.
int32_t FormatNumberedHead(uint32_t unit, int classDigit, int32_t parameter, char *request) {
    // For example, unit 5, class 1 and parameter 12 give "@05112".
    return std::snprintf(request, kRequestSize, "@%02u%1d%02d", unit, classDigit,
                         static_cast<int>(parameter));
}

// Writes the frame head of a table code with the given two letters.
int32_t FormatCommandHead(uint32_t unit, const char *letters, uint8_t dataCode, char *request) {
    // For example, unit 3, letters "AB" and data code 2 give "@03AB02".
    return std::snprintf(request, kRequestSize, "@%02u%c%c%02u", unit, letters[0], letters[1],
                         static_cast<unsigned>(dataCode));
}

// Whether a request can be built for the address: the unit prints in two
// digits and the code names a frame. Logs under the builder's step name.
enum class FramingStep { kRead, kWrite };

// The unit is checked before the code, so an address failing both logs only the unit. The log
// names the public builder, not this helper.
bool CanBeFramed(const GateAddress &address, FramingStep step) {
    const bool read = step == FramingStep::kRead;
    if (address.unit >= kUnitLimit) {
        if (read) {
            err(kLogTrace, "TCLINK> BuildReadReq() unit %u does not fit in two digits",
                address.unit);
        } else {
            err(kLogTrace, "TCLINK> BuildWriteReq() unit %u does not fit in two digits",
                address.unit);
        }
        return false;
    }
    if (!IsFramedCode(address.code)) {
        const int code = static_cast<int>(address.code);
        if (read) {
            err(kLogTrace, "TCLINK> BuildReadReq() code %d is not a gate code", code);
        } else {
            err(kLogTrace, "TCLINK> BuildWriteReq() code %d is not a gate code", code);
        }
        return false;
    }
    return true;
}

}  // namespace

// Table codes are always framed. Parameter and special codes are framed only while their parameter
// number is below kParameterLimit.
bool IsFramedCode(int32_t code) {
    if (IsTableCode(code)) return true;
    return (IsParameterCode(code) || IsSpecialCode(code)) &&
           ParameterNumber(code) < kParameterLimit;
}

// A running XOR of every character. For example, "@0" gives 0x40 ^ 0x30 = 0x70.
uint8_t CalcFCS(const char *chars, uint16_t count) {
    uint8_t fcs = 0;
    for (uint16_t i = 0; i < count; ++i) fcs ^= static_cast<uint8_t>(chars[i]);
    return fcs;
}

int32_t AppendTrailer(char (&request)[kRequestSize], int32_t length) {
    // Refuses a negative length, as a failed snprintf gives, and any length above kMaxFrameChars.
    if (length < 0 || length > kMaxFrameChars) return kNotFramed;
    const uint8_t fcs = CalcFCS(request, static_cast<uint16_t>(length));
    char *trailer = request + length;
    // High nibble first, so an FCS of 0x70 is written "70".
    trailer[0] = kHexDigits[fcs >> 4];
    trailer[1] = kHexDigits[fcs & 0x0F];
    trailer[2] = '*';
    trailer[3] = '\r';
    // The terminator is not counted in the returned length.
    trailer[4] = '\0';
    return length + kTrailerChars;
}

int32_t BuildReadReq(const GateRecord &gate, char *request) {
    const uint32_t unit = gate.address.unit;
    const int32_t code = gate.address.code;
    if (!CanBeFramed(gate.address, FramingStep::kRead)) return kNotFramed;
    // A table read sends only its read letters and data code, with no value field.
    if (IsTableCode(code)) {
        const CommandEntry &entry = *CommandByCode(code);
        return FormatCommandHead(unit, entry.readCommand, entry.dataCode, request);
    }
    const bool special = IsSpecialCode(code);
    const int length = FormatNumberedHead(
        unit, special ? kClassSpecialCommand : kClassParameterRead, ParameterNumber(code), request);
    // A parameter read sends "0000". A special command sends its special value as four digits.
    return length + std::snprintf(request + length, kRequestSize - length, "%04d",
                                  special ? static_cast<int>(SpecialValue(code)) : 0);
}

int32_t FrameWriteReq(const GateRecord &gate, uint16_t value, char *request) {
    const uint32_t unit = gate.address.unit;
    const int32_t code = gate.address.code;
    const bool hex = (gate.address.flags & TCLINK_FLAG_HEX) != 0;
    if (!CanBeFramed(gate.address, FramingStep::kWrite)) return kNotFramed;
    const CommandEntry *entry = CommandByCode(code);
    // A null entry means a parameter or special code, and those always carry a value. A table
    // entry with digitCount 0 ends its frame after the head.
    const bool withValue = entry == nullptr || entry->digitCount != 0;
    char field[kValueFieldLength + 1] = "";
    // The value is taken as signed 16 bits for the decimal forms; hex uses the raw bits. Only
    // decimal values above 9999 or below -1999 fail.
    if (withValue && !EncodeValue(static_cast<int16_t>(value), hex, field)) {
        err(kLogTrace, "TCLINK> BuildWriteReq() value %d has no four-character encoding",
            static_cast<int>(static_cast<int16_t>(value)));
        return kNotFramed;
    }
    int32_t length;
    if (entry != nullptr) {
        length = FormatCommandHead(unit, WriteLetters(*entry), entry->dataCode, request);
    } else {
        length = FormatNumberedHead(
            unit, IsSpecialCode(code) ? kClassSpecialCommand : kClassParameterWrite,
            ParameterNumber(code), request);
    }
    if (!withValue) return length;
    return length + std::snprintf(request + length, kRequestSize - length, "%s", field);
}

int32_t FormatResetFrame(uint32_t unit, char *request) {
    return std::snprintf(request, kRequestSize, "@%02u3%02d0000", unit,
                         static_cast<int>(kResetParameter));
}

// Worked values: 1234 gives "1234", -5 gives "F005", -1500 gives "A500", and hex -1 gives "FFFF".
bool EncodeValue(int16_t value, bool hex, char out[kValueFieldLength + 1]) {
    const int number = value;
    char field[16];
    if (hex) {
        std::snprintf(field, sizeof field, "%04X",
                      static_cast<unsigned>(static_cast<uint16_t>(value)));
    } else if (number >= 0 && number <= kLargestDecimalValue) {
        std::snprintf(field, sizeof field, "%04d", number);
    } else if (number < 0 && number >= kSmallestFValue) {
        std::snprintf(field, sizeof field, "F%03d", -number);
    } else if (number < 0 && number >= kSmallestAValue) {
        std::snprintf(field, sizeof field, "A%03d", -1000 - number);
    } else {
        return false;
    }
    // Copies the four characters and their terminator.
    for (size_t i = 0; i <= kValueFieldLength; ++i) out[i] = field[i];
    return true;
}

bool DecodeValue(const char *field, size_t available, bool hex, uint16_t *value) {
    // At most four characters are scanned, fewer when the reply holds less.
    const size_t length = available < kValueFieldLength ? available : kValueFieldLength;
    const int width = static_cast<int>(kValueFieldLength);
    uint32_t number = 0;
    if (hex) {
        if (!ScanHex(field, length, width, &number)) return false;
    } else if (length > 0 && (field[0] == 'A' || field[0] == 'F')) {
        if (!ScanUnsigned(field + 1, length - 1, width - 1, &number)) return false;
        // The negative forms: the 16-bit number after the letter, negated,
        // and for "A" 1000 more.
        const uint32_t magnitude = static_cast<uint16_t>(number);
        // Unsigned wrap yields the 16-bit two's complement. For example, "A500" gives 0 - 1500,
        // stored as 64036, and "F005" gives 0xFFFB.
        number = 0u - (field[0] == 'A' ? 1000u + magnitude : magnitude);
    } else {
        if (!ScanUnsigned(field, length, width, &number)) return false;
    }
    *value = static_cast<uint16_t>(number);
    return true;
}

// For a field known to hold all four characters.
bool DecodeValue(const char *field, bool hex, uint16_t *value) {
    return DecodeValue(field, kValueFieldLength, hex, value);
}

}  // namespace tclink
