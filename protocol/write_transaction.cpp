// The write transaction: SingleWrite, BlockWrite, DoWrite, BuildWriteReq.
#include "address/command_table.h"
#include "address/gate_code.h"
#include "entry/operations.h"
#include "host/host_log.h"
#include "protocol/frame.h"
#include "protocol/transactions.h"
#include "serial/link.h"

namespace tclink {
namespace {

// Receive stops reading a reply at this character.
constexpr char kCarriageReturn = '\r';

// The word to write for a bit write: reads the whole word with the read
// transaction and merges the caller's bit into it. The GateRecord's bit and
// borrowed host word and the ValueCell's value are put back on every path.
int32_t ReadWordForBitWrite(DriverRequest *request, uint16_t *word) {
    // Not const, because the bit and hostWord2 are changed for the duration of the nested read.
    auto *gate = static_cast<GateRecord *>(request->params);
    const int32_t bit = gate->address.bit;
    const uint32_t hostWord = gate->hostWord2;
    const uint16_t callerValue = gate->cell->value;

    // With bit -1 the nested read is a word read, so StoreData keeps all 16 bits rather than a
    // single one.
    gate->address.bit = -1;
    gate->hostWord2 = 0;
    // The read runs through state->request and state->reply and overwrites the cell's value, so it
    // must finish before the write frame is built.
    const int32_t status = SingleRead(request);
    const uint16_t read = gate->cell->value;
    // Restoring before the status check keeps the GateRecord and ValueCell as found on the failure
    // path too.
    gate->address.bit = bit;
    gate->hostWord2 = hostWord;
    gate->cell->value = callerValue;

    if (status != TCLINK_STATUS_DONE) {
        err(kLogTrace, "TCLINK> BuildWriteReq() WORD read for bit write, rc %d", status);
        return status;
    }
    // For example, bit 3 with a word read of 0x00F0 gives a mask of 0x0008. A caller value of 1
    // (or any nonzero value) writes 0x00F8; a value of 0 writes 0x00F0.
    const uint16_t mask = static_cast<uint16_t>(1u << bit);
    *word = callerValue != 0 ? static_cast<uint16_t>(read | mask)
                             : static_cast<uint16_t>(read & ~mask);
    return TCLINK_STATUS_DONE;
}

}  // namespace

// A word gate writes the cell's value as it is. A bit gate first reads the word, and a failed
// read's status is returned unchanged.
int32_t BuildWriteReq(DriverRequest *request, int32_t *length) {
    const auto *gate = static_cast<const GateRecord *>(request->params);
    uint16_t value = gate->cell->value;
    if (gate->address.bit != -1) {
        const int32_t status = ReadWordForBitWrite(request, &value);
        if (status != TCLINK_STATUS_DONE) return status;
    }
    *length = FrameWriteReq(*gate, value, request->state->request);
    return *length < 0 ? TCLINK_STATUS_REFUSED : TCLINK_STATUS_DONE;
}

// The checks run in order: own port, bit number, table writability, reset. Only then is the
// request built and sent.
int32_t DoWrite(DriverRequest *request) {
    DriverState *state = request->state;
    const auto *gate = static_cast<const GateRecord *>(request->params);
    if (!HasOwnPort(*state)) return TCLINK_STATUS_REFUSED;
    if (!HasValidBit(gate->address)) {
        err(kLogTrace, "TCLINK> DoWrite() Illegal bit number %d", static_cast<int>(gate->address.bit));
        return TCLINK_STATUS_REFUSED;
    }

    const int32_t code = gate->address.code;
    if (IsTableCode(code)) {
        const CommandEntry &entry = *CommandByCode(code);
        // A write frame carries a single four-character value field, so a table entry with more
        // data digits is refused.
        if (!IsWritable(entry) || entry.digitCount > 4) {
            err(kLogTrace, "TCLINK> DoWrite() Illegal write operation");
            return TCLINK_STATUS_REFUSED;
        }
    }
    // A reset code runs the reset command instead of a write; this happens after the writability
    // check.
    if (IsResetCode(code)) return ResetPLC(gate->address.unit, state);

    int32_t length = 0;
    const int32_t built = BuildWriteReq(request, &length);
    if (built != TCLINK_STATUS_DONE) return built;

    // Replies to parameter and special-command writes must carry this class digit: '3' for a
    // special command, '2' otherwise.
    const char expectedClass = IsSpecialCode(code) ? kClassSpecial : kClassParameterWrite;
    int32_t status = TCLINK_STATUS_FAILED;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        int32_t count = 0;
        if (Send(state->request, length, state) != 0) {
            err(kLogTrace, "TCLINK> DoWrite() Send request error retry %d", attempt);
            status = TCLINK_STATUS_FAILED;
        } else if (Receive(state->reply, &count, state->port, kCarriageReturn) != 0) {
            err(kLogTrace, "TCLINK> DoWrite() Read reply error retry %d", attempt);
            status = TCLINK_STATUS_FAILED;
        } else {
            status = CheckReply(*gate, state->reply, count, expectedClass, attempt,
                                Exchange::kWrite);
            // An accepted write reply stores nothing; the loop ends with status 0.
            if (status == TCLINK_STATUS_DONE) break;
        }
    }
    return status;
}

// SingleWrite and BlockWrite differ only in their failure log line; BlockWrite names the text as a
// block.
int32_t SingleWrite(DriverRequest *request) {
    const int32_t status = DoWrite(request);
    if (status != TCLINK_STATUS_DONE) {
        const auto *gate = static_cast<const GateRecord *>(request->params);
        err(kLogTrace, "TCLINK> SingleWrite() , ret val is %d for gate '%s'", status,
            gate->text);
    }
    return status;
}

int32_t BlockWrite(DriverRequest *request) {
    const int32_t status = DoWrite(request);
    if (status != TCLINK_STATUS_DONE) {
        const auto *gate = static_cast<const GateRecord *>(request->params);
        err(kLogTrace, "TCLINK> BlockWrite(), ret val is %d for block '%s'", status,
            gate->text);
    }
    return status;
}

}  // namespace tclink
