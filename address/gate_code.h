// The three classes of gate code in a GateAddress, and the frame fields a
// code carries.
//
//   0 to 127    parameter code: the parameter number itself
//   128 to 511  special-command code: (special command value + 1) * 128
//               + parameter number
//   512 to 547  table code: 512 + index of the CommandEntry
//
// Codes outside these ranges belong to no class and name nothing.
#ifndef TCLINK_ADDRESS_GATE_CODE_H
#define TCLINK_ADDRESS_GATE_CODE_H

#include <cstdint>

namespace tclink {

constexpr int32_t kFirstSpecialCode = 128;
constexpr int32_t kFirstTableCode = 512;
constexpr int32_t kLastTableCode = 547;

// Parameter numbers are written as two decimal digits.
constexpr int32_t kParameterLimit = 100;

// Special-command parameter 11 resets the controller.
constexpr int32_t kResetParameter = 11;

constexpr bool IsParameterCode(int32_t code) { return code >= 0 && code < kFirstSpecialCode; }

constexpr bool IsSpecialCode(int32_t code) {
    return code >= kFirstSpecialCode && code < kFirstTableCode;
}

// A table code always has its CommandEntry (CommandByCode is not null).
constexpr bool IsTableCode(int32_t code) {
    return code >= kFirstTableCode && code <= kLastTableCode;
}

// The parameter number of a parameter code or a special-command code.
constexpr int32_t ParameterNumber(int32_t code) { return code % kFirstSpecialCode; }

// The special command value (0, 1 or 2) of a special-command code.
constexpr int32_t SpecialValue(int32_t code) { return code / kFirstSpecialCode - 1; }

constexpr int32_t SpecialCode(int32_t specialValue, int32_t parameter) {
    return (specialValue + 1) * kFirstSpecialCode + parameter;
}

// Reads and writes of these codes (139, 267, 395) reset the controller.
constexpr bool IsResetCode(int32_t code) {
    return IsSpecialCode(code) && ParameterNumber(code) == kResetParameter;
}

}  // namespace tclink

#endif  // TCLINK_ADDRESS_GATE_CODE_H
