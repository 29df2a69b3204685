// The stopwatch and the sleep, both through the platform table so that
// tests can run them on a fake clock.
#include "serial/stopwatch.h"

#include "serial/platform.h"

namespace tclink {

Stopwatch StopwatchStart() { return Stopwatch{CurrentPlatform().nowMs()}; }

int64_t StopwatchElapsedMs(const Stopwatch &stopwatch) {
    return CurrentPlatform().nowMs() - stopwatch.startMs;
}

void SleepMs(uint32_t milliseconds) { CurrentPlatform().sleepMs(milliseconds); }

}  // namespace tclink
