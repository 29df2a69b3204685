#include "protocol/frame.h"

namespace tclink {

uint8_t CalcFCS(const char *chars, uint16_t count) {
    uint8_t fcs = 0;
    for (uint16_t i = 0; i < count; ++i) fcs ^= static_cast<uint8_t>(chars[i]);
    return fcs;
}

}  // namespace tclink
