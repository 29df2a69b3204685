// The read, write and reset transactions and the reply check they share.
#ifndef TCLINK_PROTOCOL_TRANSACTIONS_H
#define TCLINK_PROTOCOL_TRANSACTIONS_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

// Attempts per transaction; the last attempt's status is the result.
constexpr int kAttempts = 3;

// Which exchange a reply answers: it decides the layout of table replies.
enum class Exchange { kRead, kWrite };

// Class digits of parameter and special-command frames.
constexpr char kClassParameterRead = '1';
constexpr char kClassParameterWrite = '2';
constexpr char kClassSpecial = '3';

// The work area holds a port that it opened itself. A handle copied from
// another work area, stale, or made up counts as no port at all.
bool HasOwnPort(const DriverState &state);

// A word gate (bit -1), or a bit that the gate's code can name. A host-made
// GateAddress may carry any number; the parser produces only these.
bool HasValidBit(const GateAddress &address);

int32_t DoRead(DriverRequest *request);
int32_t DoWrite(DriverRequest *request);

// Checks one reply of `count` characters; 0 accepted, 1 rejected (logged).
// Never looks at characters beyond `count`.
int32_t CheckReply(const GateRecord &gate, const char *reply, int32_t count,
                   char expectedClass, int attempt, Exchange exchange);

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
