// Elapsed time on a monotonic millisecond clock. Setting the wall clock
// back cannot stretch a wait, and a 64-bit count does not wrap.
#ifndef TCLINK_SERIAL_STOPWATCH_H
#define TCLINK_SERIAL_STOPWATCH_H

#include <cstdint>

namespace tclink {

struct Stopwatch {
    int64_t startMs;
};

Stopwatch StopwatchStart();
// Whole milliseconds since the start.
int64_t StopwatchElapsedMs(const Stopwatch &stopwatch);
void SleepMs(uint32_t milliseconds);

}  // namespace tclink

#endif  // TCLINK_SERIAL_STOPWATCH_H
