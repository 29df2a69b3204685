// The parameter records a host hands to ColdStart and ChangeDrvParams, as
// the tests fill them.
#ifndef TCLINK_TESTS_SUPPORT_DRIVER_PARAMS_H
#define TCLINK_TESTS_SUPPORT_DRIVER_PARAMS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver_records.h"

namespace tclink::testing {

// Fills a fixed name field; a name of 12 characters leaves no terminator.
template <size_t N>
void SetName(char (&field)[N], const std::string &name) {
    std::memset(field, 0, N);
    std::memcpy(field, name.data(), name.size() < N ? name.size() : N);
}

// ColdStart with the port opened at the driver's defaults, 9600 baud 7E2;
// the time-out is in 10 ms units.
inline StartParams Start(const std::string &name, uint32_t timeout = 4) {
    StartParams params{};
    SetName(params.name, name);
    params.openPort = 1;
    params.timeout = timeout;
    params.baud = 9600;
    params.dataBits = 7;
    params.stopBits = 2;
    params.parity = 2;
    return params;
}

inline ChangeParams Change(const std::string &name, uint32_t timeout = 0, uint16_t baud = 0) {
    ChangeParams params{};
    SetName(params.name, name);
    params.timeout = timeout;
    params.baud = baud;
    params.dataBits = 8;
    params.stopBits = 0;
    params.parity = 0;
    return params;
}

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_SUPPORT_DRIVER_PARAMS_H
