// One request frame out, one reply in: the line half of every exchange with
// a controller. The link knows ports and bytes, not frames: the caller hands
// it a whole frame, trailer included, and receives the reply's bytes.
#ifndef TCLINK_SERIAL_LINK_H
#define TCLINK_SERIAL_LINK_H

#include <cstdint>

namespace tclink {

// Results of the link layer. Callers turn them into log lines and host
// statuses.
enum LinkResult : int32_t {
    kLinkDone = 0,
    kLinkFailed = 2,    // the frame did not go out whole, or nothing was received
    kLinkOverflow = 3,  // the reply filled the buffer without a terminator
    kLinkBrokeOff = 7,  // the reply broke off after its first byte
};

// How long RTS stays up after the output queue was found empty.
constexpr uint32_t kRtsHoldMs = 15;

// Keeps the inter-frame gap of `gapMs` (none for 0), raises RTS, discards
// pending input, writes the `count` bytes of `frame`, waits for them to
// leave and 15 ms more, lowers RTS. kLinkDone when the whole frame went out;
// kLinkFailed (logged) when it did not, or at once for a negative count.
LinkResult Send(uint32_t port, uint16_t gapMs, const char *frame, int32_t count);

// Reads one reply byte by byte into `reply` (`capacity` bytes) until
// `terminator`. kLinkDone with the terminator counted in *count;
// kLinkFailed when nothing arrived (logged); kLinkBrokeOff when the reply
// broke off; kLinkOverflow when the buffer filled without a terminator.
LinkResult Receive(uint32_t port, char *reply, int32_t capacity, int32_t *count, char terminator);

// The port is open and was opened for `owner`: only then may the owner's
// requests use it.
bool LinkIsOwnedBy(uint32_t port, const void *owner);

}  // namespace tclink

#endif  // TCLINK_SERIAL_LINK_H
