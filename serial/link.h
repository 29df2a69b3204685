// One request frame out, one reply in.
#ifndef TCLINK_SERIAL_LINK_H
#define TCLINK_SERIAL_LINK_H

#include <cstdint>

#include "driver_records.h"

namespace tclink {

// Longest frame Send takes: the request buffer less the trailer (FCS, "*",
// carriage return) and its terminating zero byte.
constexpr int32_t kMaxFrameChars = static_cast<int32_t>(sizeof(DriverState::request)) - 5;
constexpr int32_t kReplyBufferSize = static_cast<int32_t>(sizeof(DriverState::reply));
// Receive's result when the reply fills the buffer without a terminator.
constexpr int32_t kReceiveOverflow = 3;
// How long RTS stays up after the output queue was found empty.
constexpr uint32_t kRtsHoldMs = 15;

// Keeps the inter-frame gap, raises RTS, discards pending input, appends
// the trailer at frame[length] ("%02X*\r" and a zero byte), writes
// length + 4 bytes, waits for them to leave and 15 ms more, lowers RTS.
// 0 when the whole frame went out, else 2.
int32_t Send(char *frame, int32_t length, DriverState *state);

// Reads one reply byte by byte into `reply` (128 bytes) until `terminator`.
// 0 with the terminator counted; 2 nothing arrived (logged); 7 the reply
// broke off; kReceiveOverflow the buffer filled without a terminator.
int32_t Receive(char *reply, int32_t *count, uint32_t port, char terminator);

}  // namespace tclink

#endif  // TCLINK_SERIAL_LINK_H
