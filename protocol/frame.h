// Frames of the controllers' host-link protocol: the frame check sequence,
// request building, and the four-character value encoding.
#ifndef TCLINK_PROTOCOL_FRAME_H
#define TCLINK_PROTOCOL_FRAME_H

#include <cstdint>

namespace tclink {

// The frame check sequence: the 8-bit exclusive OR of the first `count`
// characters. A count of 0 gives 0.
uint8_t CalcFCS(const char *chars, uint16_t count);

}  // namespace tclink

#endif  // TCLINK_PROTOCOL_FRAME_H
