// The read transaction: SingleRead, BlockRead, DoRead, CheckReply, StoreData.
#include <cstring>

#include "address/command_table.h"
#include "address/gate_code.h"
#include "entry/operations.h"
#include "host/host_log.h"
#include "protocol/frame.h"
#include "protocol/scan.h"
#include "protocol/transactions.h"
#include "serial/link.h"
#include "serial/port.h"

namespace tclink {
namespace {

constexpr char kCarriageReturn = '\r';
constexpr int32_t kTrailerLength = 4;  // FCS (2), "*", CR

// Positions of the fixed fields in a reply to a parameter or special-command
// code, and in a reply to a table code.
constexpr int32_t kParameterReplyLength = 16;
constexpr int32_t kParameterEndCode = 6;
constexpr int32_t kParameterData = 8;
constexpr int32_t kTableEndCode = 5;
constexpr int32_t kTableData = 7;
constexpr int32_t kTableReplyOverhead = 11;

void LogInvalid(int attempt) {
    err(kLogTrace, "TCLINK> CheckReply() Read reply invalid, retry %d", attempt);
}

// Reads the end code at `at`; false when the field does not lie whole
// before the reply's trailer or holds no hexadecimal number.
bool ReadEndCode(const char *reply, int32_t count, int32_t at, uint32_t *code) {
    constexpr int32_t kWidth = 2;
    if (at + kWidth > count - kTrailerLength) return false;
    return ScanHex(reply + at, kWidth, kWidth, code);
}

// A reply field read with "%02u"; a field that holds no number matches
// nothing.
bool FieldEquals(const char *reply, int32_t count, int32_t at, uint32_t expected) {
    if (at >= count) return false;
    uint32_t value = 0;
    if (!ScanUnsigned(reply + at, static_cast<size_t>(count - at), 2, &value)) return false;
    return value == expected;
}

bool HasTrailerMarks(const char *reply, int32_t count) {
    return reply[count - 2] == '*' && reply[count - 1] == kCarriageReturn;
}

// The end code: 0 means the controller executed the request. Logs and
// answers false for any other code, or for a field that is missing or holds
// no hexadecimal number.
bool EndCodeIsZero(const char *reply, int32_t count, int32_t at, int attempt) {
    uint32_t endCode = 0;
    if (!ReadEndCode(reply, count, at, &endCode)) {
        LogInvalid(attempt);
        return false;
    }
    if (endCode != 0) {
        err(kLogTrace, "TCLINK> CheckReply() Read, error %02Xh replied retry %d", endCode,
            attempt);
        return false;
    }
    return true;
}

// The layout of a reply to a parameter or special-command code.
bool IsParameterReply(const GateRecord &gate, const char *reply, int32_t count,
                      char expectedClass) {
    return count == kParameterReplyLength && reply[0] == '@' &&
           FieldEquals(reply, count, 1, gate.address.unit) && reply[3] == expectedClass &&
           FieldEquals(reply, count, 4, ParameterNumber(gate.address.code)) &&
           HasTrailerMarks(reply, count);
}

// The layout of a reply to a table code; its unit number is not compared.
bool IsTableReply(const GateRecord &gate, const char *reply, int32_t count, Exchange exchange) {
    const CommandEntry &entry = *CommandByCode(gate.address.code);
    const bool read = exchange == Exchange::kRead;
    const int32_t expectedLength = kTableReplyOverhead + (read ? entry.digitCount : 0);
    const char *letters = read ? entry.readCommand : WriteLetters(entry);
    return count == expectedLength && reply[0] == '@' && reply[3] == letters[0] &&
           reply[4] == letters[1] && HasTrailerMarks(reply, count);
}

// Number of data characters in an accepted reply to this gate's read.
int32_t DataLength(const GateRecord &gate) {
    if (!IsTableCode(gate.address.code)) return 4;
    return CommandByCode(gate.address.code)->digitCount;
}

}  // namespace

bool HasOwnPort(const DriverState &state) {
    return state.port != 0 && ComIsOwnedBy(state.port, &state);
}

bool HasValidBit(const GateAddress &address) {
    return address.bit == -1 || (address.bit >= 0 && address.bit < GateBitLimit(address.code));
}

int32_t SingleRead(DriverRequest *request) {
    const int32_t status = DoRead(request);
    if (status != TCLINK_STATUS_DONE) {
        const auto *gate = static_cast<const GateRecord *>(request->params);
        err(kLogTrace, "TCLINK> SingleRead(), ret val is %d for gate '%s'", status, gate->text);
    }
    return status;
}

int32_t BlockRead(DriverRequest *request) {
    const int32_t status = DoRead(request);
    if (status != TCLINK_STATUS_DONE) {
        const auto *gate = static_cast<const GateRecord *>(request->params);
        err(kLogTrace, "TCLINK> BlockRead(), ret val is %d for gate '%s'", status, gate->text);
    }
    return status;
}

int32_t CheckReply(const GateRecord &gate, const char *reply, int32_t count,
                   char expectedClass, int attempt, Exchange exchange) {
    // A reply too short to hold an FCS field cannot carry a correct one.
    uint32_t fcs = 0;
    if (count < kTrailerLength ||
        !ScanHex(reply + count - kTrailerLength, 2, 2, &fcs) ||
        fcs != CalcFCS(reply, static_cast<uint16_t>(count - kTrailerLength))) {
        err(kLogTrace, "TCLINK> CheckReply() Read reply FCS error retry %d", attempt);
        return TCLINK_STATUS_REFUSED;
    }
    if (count > 4 && reply[3] == 'I' && reply[4] == 'C') {
        err(kLogTrace, "TCLINK> CheckReply() Undefined error for PLC.  Check parameter nr.");
        return TCLINK_STATUS_REFUSED;
    }
    const bool table = IsTableCode(gate.address.code);
    if (!EndCodeIsZero(reply, count, table ? kTableEndCode : kParameterEndCode, attempt)) {
        return TCLINK_STATUS_REFUSED;
    }
    const bool valid = table ? IsTableReply(gate, reply, count, exchange)
                             : IsParameterReply(gate, reply, count, expectedClass);
    if (!valid) {
        LogInvalid(attempt);
        return TCLINK_STATUS_REFUSED;
    }
    return TCLINK_STATUS_DONE;
}

// The value is taken from the reply's data characters only. Without the
// status flag it is the first four; with it, the last four (the second group
// of the eight-character commands). A bit number of 16 or more names a bit of
// the next group of four data characters: bits 16 to 31 of an
// eight-character command come from its second group, bits 16 to 19 of the
// five-character command from its fifth character.
int32_t StoreData(const GateRecord &gate, const char *reply, int32_t count) {
    const GateAddress &address = gate.address;
    const int32_t dataStart = IsTableCode(address.code) ? kTableData : kParameterData;
    const int32_t dataLength = DataLength(gate);
    const int32_t dataEnd = dataStart + dataLength < count ? dataStart + dataLength : count;
    const bool hex = (address.flags & TCLINK_FLAG_HEX) != 0;

    int32_t start = dataStart;
    if ((address.flags & TCLINK_FLAG_STATUS) != 0 && dataLength > 4) start += dataLength - 4;
    int32_t bit = address.bit;
    if (bit >= 16) {
        start += 4 * (bit / 16);
        bit %= 16;
    }
    const int32_t available = dataEnd - start < 4 ? dataEnd - start : 4;

    uint16_t value = 0;
    if (available <= 0 || !DecodeValue(reply + start, static_cast<size_t>(available), hex, &value)) {
        err(kLogTrace, "TCLINK> StoreData() No value");
        return TCLINK_STATUS_REFUSED;
    }
    if (address.bit != -1) value = static_cast<uint16_t>((value >> bit) & 1u);
    gate.cell->value = value;
    return TCLINK_STATUS_DONE;
}

int32_t DoRead(DriverRequest *request) {
    DriverState *state = request->state;
    const auto *gate = static_cast<const GateRecord *>(request->params);
    if (!HasOwnPort(*state)) return TCLINK_STATUS_REFUSED;
    if (!HasValidBit(gate->address)) {
        err(kLogTrace, "TCLINK> DoRead() Illegal bit number %d", static_cast<int>(gate->address.bit));
        return TCLINK_STATUS_REFUSED;
    }

    const int32_t code = gate->address.code;
    if (IsTableCode(code) && !IsReadable(*CommandByCode(code))) {
        err(kLogTrace, "TCLINK> DoRead() Illegal read operation");
        return TCLINK_STATUS_REFUSED;
    }
    if (IsResetCode(code)) return ResetPLC(gate->address.unit, state);

    const int32_t length = BuildReadReq(*gate, state->request);
    if (length < 0) return TCLINK_STATUS_REFUSED;

    const char expectedClass = IsSpecialCode(code) ? kClassSpecial : kClassParameterRead;
    int32_t status = TCLINK_STATUS_FAILED;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        int32_t count = 0;
        if (Send(state->request, length, state) != 0) {
            err(kLogTrace, "TCLINK> DoRead() Send request error retry %d", attempt);
            status = TCLINK_STATUS_FAILED;
        } else if (Receive(state->reply, &count, state->port, kCarriageReturn) != 0) {
            err(kLogTrace, "TCLINK> DoRead() Read reply error retry %d", attempt);
            status = TCLINK_STATUS_FAILED;
        } else {
            status = CheckReply(*gate, state->reply, count, expectedClass, attempt,
                                Exchange::kRead);
            if (status == TCLINK_STATUS_DONE) return StoreData(*gate, state->reply, count);
        }
    }
    return status;
}

}  // namespace tclink
