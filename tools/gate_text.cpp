// Gate meanings and value texts.
#include "gate_text.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "exit_status.h"

namespace tclink::tool {
namespace {

// Codes below 128 are plain parameters, 128 to 511 are special commands, and 512 on index
// kCommands. For a special code the variant is code / 128 - 1 and the parameter is code % 128: 270
// gives 2 - 1 = variant 1, parameter 14.
constexpr int32_t kFirstSpecialCode = 128;
constexpr int32_t kFirstTableCode = 512;
// A special command with this parameter resets the controller in every variant: codes 139, 267 and
// 395.
constexpr int32_t kResetParameter = 11;

// The two-letter commands in the order of their table codes (512 on).
constexpr CommandName kCommands[] = {
    {"AP", "", 1, 0, false, true},   {"AS", "", 1, 0, false, true},
    {"MB", "", 1, 4, false, true},   {"MA", "", 1, 0, false, true},
    {"ME", "", 1, 0, false, true},   {"MW", "", 1, 0, false, true},
    {"R%", "W%", 1, 4, true, true},  {"R%", "W%", 2, 4, true, true},
    {"R%", "W%", 3, 4, true, true},  {"RB", "WB", 1, 4, true, true},
    {"RN", "WN", 1, 4, true, true},  {"RV", "WV", 1, 4, true, true},
    {"RC", "WC", 1, 4, true, true},  {"RD", "WD", 1, 4, true, true},
    {"RI", "WI", 1, 4, true, true},  {"RI", "WI", 2, 4, true, true},
    {"RL", "", 1, 8, true, false},   {"RO", "", 1, 4, true, false},
    {"RS", "WS", 1, 4, true, true},  {"RX", "", 1, 8, true, false},
    {"RW", "WW", 1, 4, true, true},  {"RZ", "", 1, 8, true, false},
    {"Rb", "", 1, 8, true, false},   {"W%", "W%", 1, 4, false, true},
    {"W%", "W%", 2, 4, false, true}, {"W%", "W%", 3, 4, false, true},
    {"WB", "WB", 1, 4, false, true}, {"WN", "WN", 1, 4, false, true},
    {"WV", "WV", 1, 4, false, true}, {"WC", "WC", 1, 4, false, true},
    {"WD", "WD", 1, 4, false, true}, {"WI", "WI", 1, 4, false, true},
    {"WI", "WI", 2, 4, false, true}, {"WS", "WS", 1, 4, false, true},
    {"WW", "WW", 1, 4, false, true}, {"RU", "", 1, 5, true, false},
};
// The assertion ties the table length to the code range. An entry added or removed shifts the code
// of every later command, and CommandOfCode and DescribeCode index the table directly.
constexpr int32_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
static_assert(kCommandCount == 36, "36 two-letter commands");

// Decimal value fields: four digits, or F/A and three digits below zero.
constexpr long kDecimalMin = -1999;
// Both bounds lie inside int16_t, so the cast at the end of ParseValue never wraps.
constexpr long kDecimalMax = 9999;

// Exits with kExitUsage. `kind` completes the sentence, e.g. "is not a decimal number".
[[noreturn]] void NotANumber(const Gate &gate, const std::string &text, const char *kind) {
    throw Failure(kExitUsage,
                  fmt::format("the value '{}' for gate {} is not {}", text, gate.text, kind));
}

}  // namespace

// 513 gives kCommands[1] ("AS"); 548 and every negative code give nullptr.
const CommandName *CommandOfCode(int32_t code) {
    if (code < kFirstTableCode || code >= kFirstTableCode + kCommandCount) return nullptr;
    return &kCommands[code - kFirstTableCode];
}

// Only special codes qualify. 267 % 128 = 11 is a reset, while plain parameter 11 is not.
bool IsResetCode(int32_t code) {
    return code >= kFirstSpecialCode && code < kFirstTableCode &&
           code % kFirstSpecialCode == kResetParameter;
}

// Negative codes fall through to "parameter", whereas DescribeCode calls them "code n".
std::string CodeKind(int32_t code) {
    if (code >= kFirstTableCode) return "command";
    if (code >= kFirstSpecialCode) return "special";
    return "parameter";
}

std::string DescribeCode(int32_t code) {
    if (const CommandName *command = CommandOfCode(code)) {
        std::string text = fmt::format("command {}", command->letters);
        // A command is shared when a neighbouring entry has the same letters; only then is the
        // data code added. 518, 519 and 520 are all R%, so 518 reads "command R%, data code 1
        // (read/write)". The letters are compared as std::string because comparing the const char
        // pointers would compare addresses. The bounds tests keep both neighbours inside the
        // table.
        bool shared =
            (code > kFirstTableCode &&
             kCommands[code - kFirstTableCode - 1].letters == std::string(command->letters)) ||
            (code + 1 < kFirstTableCode + kCommandCount &&
             kCommands[code - kFirstTableCode + 1].letters == std::string(command->letters));
        if (shared) text += fmt::format(", data code {}", command->dataCode);
        const char *access = command->readable && command->writable ? "read/write"
                             : command->readable                    ? "read only"
                                                                    : "write only";
        return text + fmt::format(" ({})", access);
    }
    // 128 to 255 is variant 0, 256 to 383 variant 1, and 384 to 511 variant 2.
    if (code >= kFirstSpecialCode && code < kFirstTableCode) {
        std::string text = fmt::format("special command {}, parameter {}",
                                       code / kFirstSpecialCode - 1, code % kFirstSpecialCode);
        return IsResetCode(code) ? text + " (controller reset)" : text;
    }
    if (code >= 0 && code < kFirstSpecialCode) return fmt::format("parameter {}", code);
    return fmt::format("code {}", code);
}

// Only the table commands with digits 0 qualify (AP, AS, MA, ME, MW). Parameters and special codes
// always carry a value.
bool CarriesNoValue(const Gate &gate) {
    const CommandName *command = CommandOfCode(gate.address.code);
    return command != nullptr && command->digits == 0;
}

// 0xFFF4 shows as "-12" on a decimal gate and "0xFFF4" on a hex gate. On a bit gate any nonzero
// value shows as "1".
std::string FormatValue(const Gate &gate, uint16_t value) {
    if (gate.IsBit()) return value != 0 ? "1" : "0";
    if (gate.IsHex()) return fmt::format("0x{:04X}", value);
    return fmt::format("{}", static_cast<int16_t>(value));
}

// Follows the same three cases as FormatValue, so the text and JSON outputs agree. On a hex gate
// 0xFFF4 gives 65524.
long ValueNumber(const Gate &gate, uint16_t value) {
    if (gate.IsBit()) return value != 0 ? 1 : 0;
    if (gate.IsHex()) return value;
    return static_cast<int16_t>(value);
}

uint16_t ParseValue(const Gate &gate, const std::string &text) {
    if (gate.IsBit()) {
        if (text == "0") return 0;
        if (text == "1") return 1;
        throw Failure(kExitRefused, fmt::format("gate {} is a bit: its value is 0 or 1, not '{}'",
                                                gate.text, text));
    }
    if (gate.IsHex()) {
        // The prefix is removed only when a digit follows it. "0x" alone is kept and fails the
        // digit test on 'x', which gives a usage failure.
        std::string digits = text;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits.erase(0, 2);
        // Empty text is a usage failure. More than eight digits is refused as too big before any
        // character is checked.
        if (digits.empty() || digits.size() > 8) {
            if (digits.size() > 8) {
                throw Failure(
                    kExitRefused,
                    fmt::format("the value {} does not fit gate {}: it takes 0x0000 to 0xFFFF",
                                text, gate.text));
            }
            NotANumber(gate, text, "a hexadecimal number (the gate has the H suffix)");
        }
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                NotANumber(gate, text, "a hexadecimal number (the gate has the H suffix)");
            }
        }
        // Every character is a hex digit and there are at most eight, so strtoul reads all of them
        // and the number fits a 32-bit unsigned long. "0x1FFFF" gives 131071 and is refused.
        unsigned long number = std::strtoul(digits.c_str(), nullptr, 16);
        if (number > 0xFFFF) {
            throw Failure(
                kExitRefused,
                fmt::format("the value {} does not fit gate {}: it takes 0x0000 to 0xFFFF", text,
                            gate.text));
        }
        return static_cast<uint16_t>(number);
    }
    // A sign is skipped only when something follows it. "-" alone stays at position 0 and fails
    // the digit test.
    size_t at = (text.size() > 1 && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (at == text.size()) NotANumber(gate, text, "a decimal number");
    for (size_t i = at; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            NotANumber(gate, text, "a decimal number");
    }
    // strtol sets errno only on failure, so a stale ERANGE must be cleared first.
    errno = 0;
    long number = std::strtol(text.c_str(), nullptr, 10);
    // ERANGE occurs only for very long digit strings; the bounds catch the rest, e.g. "10000" and
    // "-2000".
    if (errno == ERANGE || number < kDecimalMin || number > kDecimalMax) {
        throw Failure(kExitRefused,
                      fmt::format("the value {} does not fit gate {}: decimal gates take {} to {}",
                                  text, gate.text, kDecimalMin, kDecimalMax));
    }
    // Goes through int16_t so that negatives are stored in two's complement: -12 becomes 0xFFF4.
    return static_cast<uint16_t>(static_cast<int16_t>(number));
}

}  // namespace tclink::tool
