#include "address/address_parser.h"

#include <cstring>

#include "address/command_table.h"
#include "address/gate_code.h"
#include "host/host_log.h"
#include "operations.h"
#include "protocol/scan.h"

namespace tclink {
namespace {

constexpr size_t kUnitField = 0;       // characters 1-2
constexpr int kNumberFieldWidth = 2;

constexpr uint32_t kWordWidth = 16;
constexpr uint32_t kBitWidth = 1;
// The special-command parameter that has a status word.
constexpr int32_t kStatusParameter = 14;
// Reading a bit number stops once it has reached this value.
constexpr uint32_t kBitNumberStop = 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses one address text (at most kMaxAddressLength characters) into a
// GateAddress. Positions are 0-based; every position at or past the end
// reads as the terminator, so nothing past the text is ever looked at.
class AddressParser {
public:
    AddressParser(const char *text, size_t length, GateAddress &address)
        : length_(length), address_(address) {
        std::memcpy(text_, text, length);
        text_[length] = '\0';
    }

    bool Parse() {
        return ParseUnit() && ParseForm() && ParseStatusSuffix() && ParseHexSuffix() &&
               ParseBitSuffix();
    }

private:
    char CharAt(size_t position) const {
        return position < length_ ? text_[position] : '\0';
    }

    bool AtEnd() const { return at_ >= length_; }

    // Where parsing goes on after the number field that starts at `start`:
    // two characters on, or the end of a text that stops inside the field.
    size_t AfterNumberField(size_t start) const {
        const size_t next = start + kNumberFieldWidth;
        return next < length_ ? next : length_;
    }

    bool ReadNumberField(size_t start, uint32_t *value) const {
        if (start >= length_) return false;
        return ScanUnsigned(text_ + start, length_ - start, kNumberFieldWidth, value);
    }

    bool ParseUnit() {
        uint32_t unit = 0;
        if (!ReadNumberField(kUnitField, &unit)) {
            err(kLogTrace, "TCLINK> Parse() Illegal PLC addr in '%s'", text_);
            return false;
        }
        address_.unit = unit;
        address_.flags = 0;
        address_.width = kWordWidth;
        address_.bit = -1;
        address_.code = 0;
        at_ = AfterNumberField(kUnitField);
        return true;
    }

    bool ParseForm() {
        switch (CharAt(at_)) {
            case 'S':
                return ParseSpecialCommand();
            case 'X':
                return ParseTableCommand();
            default:
                return ParseParameterField();
        }
    }

    // "S", the special command value 0 to 2, then a parameter field.
    bool ParseSpecialCommand() {
        const char value = CharAt(at_ + 1);
        if (value < '0' || value > '2') {
            err(kLogTrace, "TCLINK> Parse() Illegal special command value in '%s'", text_);
            return false;
        }
        address_.code += SpecialCode(value - '0', 0);
        at_ += 2;
        return ParseParameterField();
    }

    // "X", two command letters, then optionally "0" and a data-code digit.
    bool ParseTableCommand() {
        const int index = at_ + 2 < length_
                              ? FindCommandByLetters(CharAt(at_ + 1), CharAt(at_ + 2))
                              : -1;
        if (index < 0) {
            err(kLogTrace, "TCLINK> Parse() Illegal PLC type in '%s'", text_);
            return false;
        }
        address_.code = kFirstTableCode + index;
        at_ += 3;
        if (CharAt(at_) != '0') return true;

        const char digit = CharAt(at_ + 1);
        if (digit < '1' || digit > '9') {
            err(kLogTrace, "TCLINK> Parse() Illegal data code in '%s'", text_);
            return false;
        }
        const int variant = SelectByDataCode(index, digit - '0');
        if (variant < 0) {
            err(kLogTrace, "TCLINK> Parse() Illegal Data Code in '%s'", text_);
            return false;
        }
        address_.code = kFirstTableCode + variant;
        at_ += 2;
        return true;
    }

    bool ParseParameterField() {
        uint32_t parameter = 0;
        if (!ReadNumberField(at_, &parameter) ||
            parameter >= static_cast<uint32_t>(kParameterLimit)) {
            err(kLogTrace, "TCLINK> Parse() error in PLC nr. in '%s'", text_);
            return false;
        }
        address_.code += static_cast<int32_t>(parameter);
        at_ = AfterNumberField(at_);
        return true;
    }

    // Status words exist for the table commands with five or more data
    // characters and for one special-command parameter.
    bool StatusAllowed() const {
        const int32_t code = address_.code;
        if (IsTableCode(code)) return CommandByCode(code)->digitCount >= 5;
        return IsSpecialCode(code) && ParameterNumber(code) == kStatusParameter;
    }

    bool ParseStatusSuffix() {
        if (CharAt(at_) != 's') return true;
        ++at_;
        if (!StatusAllowed()) {
            err(kLogTrace, "TCLINK> Parse() No status byte for '%s'", text_);
            return false;
        }
        address_.flags |= TCLINK_FLAG_STATUS;
        return true;
    }

    bool ParseHexSuffix() {
        if (CharAt(at_) == 'H') {
            ++at_;
            address_.flags |= TCLINK_FLAG_HEX;
        }
        return true;
    }

    // The bits a bit address can name: 16 for parameters, four per data
    // character for readable table commands; 0 when no bit address is possible.
    uint32_t BitLimit() const {
        const int32_t code = address_.code;
        if (IsTableCode(code) && !IsReadable(*CommandByCode(code))) return 0;
        return static_cast<uint32_t>(GateBitLimit(code));
    }

    // The end of the text (a word address), or "B" and a bit number.
    bool ParseBitSuffix() {
        if (AtEnd()) return true;
        if (CharAt(at_) != 'B') {
            err(kLogTrace, "TCLINK> Parse() Address string wrong in '%s'", text_);
            return false;
        }
        ++at_;
        if (AtEnd()) {
            err(kLogTrace, "TCLINK> Parse() No bit number in '%s'", text_);
            return false;
        }
        const uint32_t limit = BitLimit();
        if (limit == 0) {
            err(kLogTrace, "TCLINK> Parse() No bit number possible in '%s'", text_);
            return false;
        }
        uint32_t bit = 0;
        do {
            const char c = CharAt(at_++);
            if (!IsDigit(c)) {
                err(kLogTrace, "TCLINK> Parse() Illegal bit number in '%s'", text_);
                return false;
            }
            bit = bit * 10 + static_cast<uint32_t>(c - '0');
        } while (!AtEnd() && bit < kBitNumberStop);
        if (bit >= limit) {
            err(kLogTrace, "TCLINK> Parse() Bit number too large in '%s'", text_);
            return false;
        }
        address_.bit = static_cast<int32_t>(bit);
        address_.width = kBitWidth;
        return true;
    }

    char text_[kMaxAddressLength + 1];
    size_t length_;
    GateAddress &address_;
    size_t at_ = 0;
};

// The host's address text; a missing text reads as the empty one.
const char *AddressText(const AddressRecord &record) {
    return record.text != nullptr ? record.text : "";
}

// The gate-type check: 0 when the gate type suits the parsed address.
int32_t CheckGateType(const AddressRecord &record) {
    const char *text = AddressText(record);
    if (record.gateType == TCLINK_GATE_STRING) {
        err(kLogTrace, "TCLINK> SingleParse() no STRING gates allowed gate '%s'", text);
        return TCLINK_STATUS_REFUSED;
    }
    if (record.address.bit != -1) {
        if (record.gateType == TCLINK_GATE_DIGITAL) return TCLINK_STATUS_DONE;
        err(kLogTrace, "TCLINK> SingleParse() gate '%s' should be DIGITAL", text);
        return TCLINK_STATUS_REFUSED;
    }
    if (record.gateType == TCLINK_GATE_ANALOG16 ||
        record.gateType == TCLINK_GATE_ANALOG16_ALT) {
        return TCLINK_STATUS_DONE;
    }
    err(kLogTrace, "TCLINK> SingleParse() gate '%s' should be analog 16", text);
    return TCLINK_STATUS_REFUSED;
}

}  // namespace

int32_t Parse(DriverRequest *request) {
    auto &record = *static_cast<AddressRecord *>(request->params);
    const char *text = AddressText(record);
    const size_t length = std::strlen(text);
    if (length > kMaxAddressLength) {
        err(kLogTrace, "TCLINK> Parse() Gate address string '%s' too long ( > %d)", text,
            static_cast<int>(kMaxAddressLength));
        return TCLINK_STATUS_REFUSED;
    }
    AddressParser parser(text, length, record.address);
    return parser.Parse() ? TCLINK_STATUS_DONE : TCLINK_STATUS_REFUSED;
}

int32_t SingleParse(DriverRequest *request) {
    if (Parse(request) != TCLINK_STATUS_DONE) return TCLINK_STATUS_REFUSED;
    return CheckGateType(*static_cast<const AddressRecord *>(request->params));
}

int32_t BlockAddressParser(DriverRequest *) { return TCLINK_STATUS_REFUSED; }

}  // namespace tclink
