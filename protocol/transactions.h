// The read, write and reset transactions and the reply check they share.
#ifndef TCLINK_PROTOCOL_TRANSACTIONS_H
#define TCLINK_PROTOCOL_TRANSACTIONS_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

// The read and write operations, slots 5, 6, 7 and 10 of the operation
// table. Each answers the last attempt's status and logs a failure with the
// gate's text.
int32_t SingleRead(DriverRequest *request);
int32_t BlockRead(DriverRequest *request);
int32_t SingleWrite(DriverRequest *request);
int32_t BlockWrite(DriverRequest *request);

// Attempts per transaction; the last attempt's status is the result.
constexpr int kAttempts = 3;

// Which exchange a reply answers: it decides the layout of table replies.
enum class Exchange { kRead, kWrite };

// Class digits of parameter and special-command frames.
constexpr char kClassParameterRead = '1';
constexpr char kClassParameterWrite = '2';
constexpr char kClassSpecial = '3';

// What every read and write checks before anything else: the work area
// holds a port it opened itself (a handle copied from another work area,
// stale or made up counts as no port: 1 at once, without a line), and the
// address is a word or names a bit its code has (16 for parameter and
// special-command codes, four per data character of a table code; else 1
// after "Illegal bit number"). 0 when the request may go on.
int32_t RefuseUnusable(const DriverState &state, const GateAddress &address, Exchange exchange);

// The attempts of one exchange: appends the trailer to the `length`
// characters of the request in the state's buffer, sends it and checks the
// reply, up to kAttempts times, logging each failed attempt under DoRead or
// DoWrite. 0 with the accepted reply's length in *count, or the last
// attempt's status.
int32_t RunAttempts(DriverRequest *request, int32_t length, char expectedClass, Exchange exchange,
                    int32_t *count);

int32_t DoRead(DriverRequest *request);
int32_t DoWrite(DriverRequest *request);

// Checks one reply of `count` characters; 0 accepted, 1 rejected (logged).
// Never looks at characters beyond `count`.
int32_t CheckReply(const GateRecord &gate, const char *reply, int32_t count, char expectedClass,
                   int attempt, Exchange exchange);

// Decodes the value of an accepted reply into the gate's ValueCell;
// 0 stored, 1 no value (logged, the cell keeps its value).
int32_t StoreData(const GateRecord &gate, const char *reply, int32_t count);

// Builds the write request into the state's request buffer. On status 0,
// *length holds the frame's length. A bit write reads the word first and
// leaves the GateRecord and ValueCell as it found them on every path.
int32_t BuildWriteReq(DriverRequest *request, int32_t *length);

// Sends the reset command to `unit` and waits out the controller's restart.
// Returns 0 when the reset was sent (or its send failed, which is logged),
// 1 when the unit cannot be framed and nothing was sent.
int32_t ResetPLC(uint32_t unit, DriverState *state);

}  // namespace tclink

#endif  // TCLINK_PROTOCOL_TRANSACTIONS_H
