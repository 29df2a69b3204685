// What the read and the write transaction share: the checks before an
// exchange, the three attempts, and the operations' wrappers that log a
// failure with the gate's text.
#include "address/command_table.h"
#include "host/host_log.h"
#include "protocol/frame.h"
#include "protocol/transactions.h"
#include "serial/link.h"

namespace tclink {
namespace {

// Receive stops reading a reply at this character.
constexpr char kCarriageReturn = '\r';

// Each step logs under its own name; the formats stay literals that the
// compiler checks against their arguments.
void LogSendError(Exchange exchange, int attempt) {
    if (exchange == Exchange::kRead) {
        err(kLogTrace, "TCLINK> DoRead() Send request error retry %d", attempt);
    } else {
        err(kLogTrace, "TCLINK> DoWrite() Send request error retry %d", attempt);
    }
}

void LogReplyError(Exchange exchange, int attempt) {
    if (exchange == Exchange::kRead) {
        err(kLogTrace, "TCLINK> DoRead() Read reply error retry %d", attempt);
    } else {
        err(kLogTrace, "TCLINK> DoWrite() Read reply error retry %d", attempt);
    }
}

// The operation decides both which transaction runs (the two reads go to DoRead, the two writes to
// DoWrite) and the wording of the failure log line.
enum class Operation { kSingleRead, kBlockRead, kSingleWrite, kBlockWrite };

// Runs the transaction and logs a failure with the gate's text.
int32_t RunOperation(DriverRequest *request, Operation operation) {
    const bool read = operation == Operation::kSingleRead || operation == Operation::kBlockRead;
    const int32_t status = read ? DoRead(request) : DoWrite(request);
    // A success logs nothing. On failure the gate's text names it, so request->params must point
    // at a GateRecord.
    if (status == TCLINK_STATUS_DONE) return status;
    const char *text = static_cast<const GateRecord *>(request->params)->text;
    switch (operation) {
        case Operation::kSingleRead:
            err(kLogTrace, "TCLINK> SingleRead(), ret val is %d for gate '%s'", status, text);
            break;
        case Operation::kBlockRead:
            err(kLogTrace, "TCLINK> BlockRead(), ret val is %d for gate '%s'", status, text);
            break;
        case Operation::kSingleWrite:
            err(kLogTrace, "TCLINK> SingleWrite() , ret val is %d for gate '%s'", status, text);
            break;
        case Operation::kBlockWrite:
            err(kLogTrace, "TCLINK> BlockWrite(), ret val is %d for block '%s'", status, text);
            break;
    }
    return status;
}

}  // namespace

// Returns 0 when the exchange may go ahead. A missing or foreign port is refused silently; only a
// bad bit number is logged, under DoRead or DoWrite as `exchange` says.
int32_t RefuseUnusable(const DriverState &state, const GateAddress &address, Exchange exchange) {
    if (state.port == 0 || !LinkIsOwnedBy(state.port, &state)) return TCLINK_STATUS_REFUSED;
    const int32_t bit = address.bit;
    // For example, with a limit of 16, bits -1 and 0 to 15 pass, while -2 and 16 are refused.
    if (bit == -1 || (bit >= 0 && bit < GateBitLimit(address.code))) return TCLINK_STATUS_DONE;
    if (exchange == Exchange::kRead) {
        err(kLogTrace, "TCLINK> DoRead() Illegal bit number %d", static_cast<int>(bit));
    } else {
        err(kLogTrace, "TCLINK> DoWrite() Illegal bit number %d", static_cast<int>(bit));
    }
    return TCLINK_STATUS_REFUSED;
}

// Returns as soon as one reply passes CheckReply, with *count holding that reply's length.
// Otherwise it returns the last attempt's status: FAILED after a send or receive error, REFUSED
// after a rejected reply.
int32_t RunAttempts(DriverRequest *request, int32_t length, char expectedClass, Exchange exchange,
                    int32_t *count) {
    DriverState *state = request->state;
    const auto *gate = static_cast<const GateRecord *>(request->params);
    // The trailer is appended once, before the loop, so every attempt resends the same bytes.
    const int32_t frameLength = AppendTrailer(state->request, length);
    int32_t status = TCLINK_STATUS_FAILED;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        *count = 0;
        if (Send(state->port, state->IFG, state->request, frameLength) != kLinkDone) {
            LogSendError(exchange, attempt);
            status = TCLINK_STATUS_FAILED;
        } else if (Receive(state->port, state->reply, sizeof state->reply, count,
                           kCarriageReturn) != kLinkDone) {
            LogReplyError(exchange, attempt);
            status = TCLINK_STATUS_FAILED;
        } else {
            // `exchange` also picks which layout CheckReply expects for a reply to a table code.
            status = CheckReply(*gate, state->reply, *count, expectedClass, attempt, exchange);
            if (status == TCLINK_STATUS_DONE) return status;
        }
    }
    return status;
}

// The four entry points differ only in the Operation they pass.
int32_t SingleRead(DriverRequest *request) { return RunOperation(request, Operation::kSingleRead); }
int32_t BlockRead(DriverRequest *request) { return RunOperation(request, Operation::kBlockRead); }
int32_t SingleWrite(DriverRequest *request) {
    return RunOperation(request, Operation::kSingleWrite);
}
int32_t BlockWrite(DriverRequest *request) { return RunOperation(request, Operation::kBlockWrite); }

}  // namespace tclink
