// A transmitter that takes line time, for a pseudo-terminal that has none.
//
// The simulator paces its replies; a pseudo-terminal hands the driver's
// request to it at once. While installed, this platform table holds every
// byte the driver writes for one character time before it passes it on, as
// a UART sends its output at the line's speed, so that the controller gets
// the request when it would on a real line.
#ifndef TCLINK_BENCH_PACED_UART_H
#define TCLINK_BENCH_PACED_UART_H

#include <chrono>

namespace tclink::bench {

class PacedTransmitter {
public:
    // Installs the pacing platform; every write takes `charTime` per byte.
    explicit PacedTransmitter(std::chrono::nanoseconds charTime);
    // Puts the native platform back.
    ~PacedTransmitter();
    PacedTransmitter(const PacedTransmitter &) = delete;
    PacedTransmitter &operator=(const PacedTransmitter &) = delete;
};

}  // namespace tclink::bench

#endif  // TCLINK_BENCH_PACED_UART_H
