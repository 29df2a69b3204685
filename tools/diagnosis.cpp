// Plain words for the driver's reasons.
#include "diagnosis.h"

#include <fmt/format.h>

#include <regex>
#include <set>

#include "gate_text.h"

namespace tclink::tool {
namespace {

// The driver's reasons are matched by fragments of their wording, not by exact lines.
bool Has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

}  // namespace

// An exact, case-sensitive match: "0d" gets "", and ExplainExchange then falls back to its generic
// end-code sentence.
std::string EndCodeMeaning(const std::string &code) {
    if (code == "00") return "done";
    if (code == "0D")
        return "the command cannot be executed: the item is read-only, or the unit refuses it now";
    if (code == "13")
        return "the unit received a request with a wrong check sum (FCS): noise, or wrong "
               "baud/parity";
    if (code == "14")
        return "format error: the unit did not understand the request (wrong length or value "
               "field)";
    return "";
}

std::string ExplainExchange(const std::string &reason) {
    // Static, so the pattern is compiled once; for example, "... error 0Dh replied" captures "0D".
    static const std::regex kEndCode(R"(error ([0-9A-Fa-f]{2})h replied)");
    std::smatch match;
    // The end code is checked before the keyword tests, so its meaning is used even when the
    // reason also holds one of the later phrases.
    if (std::regex_search(reason, match, kEndCode)) {
        const std::string code = match[1];
        const std::string meaning = EndCodeMeaning(code);
        return meaning.empty()
                   ? fmt::format("the unit answered with end code {}: see its manual for the code",
                                 code)
                   : fmt::format("end code {}: {}", code, meaning);
    }
    // The first fragment found wins, so the order of these tests decides which advice a reason
    // gets.
    if (Has(reason, "Nothing replied") || Has(reason, "Read reply error")) {
        return "no reply: check the unit number, the baud rate and parity (tclink scan finds "
               "both), the A/B "
               "wiring and the line's termination";
    }
    if (Has(reason, "FCS error") || Has(reason, "reply invalid")) {
        return "the reply failed its checks: the baud rate or parity may be wrong, or the line is "
               "noisy "
               "(shielding, termination, a shorter cable)";
    }
    if (Has(reason, "Undefined error")) {
        return "the unit does not know this item: check the parameter number in its manual";
    }
    if (Has(reason, "Unable to send")) {
        return "the port could not send: the device was unplugged or has gone; plug it in again";
    }
    if (Has(reason, "Illegal read operation")) return "this command can only be written";
    if (Has(reason, "Illegal write operation")) return "this command can only be read";
    // "" for a reason not recognised, which Advise prints as nothing.
    return "";
}

// The tests are tried in order and the first fragment found decides; "too long" is the last
// fallback before "".
std::string ExplainAddress(const std::string &reason) {
    if (Has(reason, "Illegal PLC type")) {
        return "after X comes a two-letter command: " + CommandList();
    }
    if (Has(reason, "Bit number too large") || Has(reason, "Illegal bit number") ||
        Has(reason, "No bit number")) {
        return "a bit is Bn at the end: 0 to 15 for a parameter or a 4-digit command, 0 to 31 for "
               "RL, RX, RZ "
               "and Rb, 0 to 19 for RU; commands that are only written have none (0105B3, "
               "01XRLB31)";
    }
    if (Has(reason, "special command value"))
        return "a special command is S0, S1 or S2, then the parameter (01S114)";
    if (Has(reason, "Illegal PLC addr") || Has(reason, "error in PLC nr")) {
        return "an address starts with the unit, two digits 00 to 99, then the parameter (0105), S "
               "and "
               "the special command (01S114) or X and a command (01XRS)";
    }
    if (Has(reason, "Address string wrong") || Has(reason, "No status byte")) {
        return "suffixes come in this order: s (status), H (hexadecimal), Bn (bit): 01XRLsHB31";
    }
    if (Has(reason, "data code") || Has(reason, "Data Code")) {
        return "a data code follows the commands that have one, R% 1 to 3 and RI 1 to 2 (01XR%02)";
    }
    if (Has(reason, "too long")) return "an address has at most 11 characters";
    return "";
}

// Walks the codes upward from 512 until the first one with no command, so a gap in the codes ends
// the list there.
std::string CommandList() {
    std::set<std::string> seen;
    std::string list;
    for (int32_t code = 512;; ++code) {
        const CommandName *command = CommandOfCode(code);
        if (command == nullptr) break;
        // Letters that belong to several codes are listed once, in first-seen order; codes giving
        // RS, RS, WB yield "RS WB".
        if (!seen.insert(command->letters).second) continue;
        if (!list.empty()) list += ' ';
        list += command->letters;
    }
    return list;
}

// Copies each well-formed UTF-8 sequence and replaces every other byte with a four-character \xNN
// escape.
std::string JsonText(const std::string &text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte sets the length: below 0x80 one, 110xxxxx two, 1110xxxx three, 11110xxx
        // four; a continuation byte or 0xF8 and above gives 0, which is invalid.
        size_t length = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        // A sequence cut off by the end of the text is invalid.
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        // Overlong forms and surrogates are no UTF-8 either.
        if (valid && length == 2) valid = c >= 0xC2;
        if (valid && length == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // E0 followed by a byte below A0 is overlong; ED followed by A0 or above would encode
            // a surrogate.
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (valid && length == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // F0 followed by a byte below 90 is overlong; F4 followed by 90 or above, or any lead
            // above F4, goes past U+10FFFF.
            valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!valid) {
            // Only the bad lead byte is escaped, and the scan resumes at the next byte: C3 28
            // becomes "\xC3(".
            out += fmt::format("\\x{:02X}", c);
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// Taken by value and rebuilt recursively; only string values are rewritten, while object keys stay
// as they are.
nlohmann::json JsonSafe(nlohmann::json value) {
    if (value.is_string()) return JsonText(value.get<std::string>());
    if (value.is_array() || value.is_object()) {
        for (auto &item : value) item = JsonSafe(item);
    }
    return value;
}

}  // namespace tclink::tool
