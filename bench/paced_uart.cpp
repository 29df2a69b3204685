/*
 * Slows the driver's serial writes to the pace of a real line. The constructor stores the
 * character time and installs a copy of the native platform table whose write hook sends one byte
 * at a time, each at the end of its own time slot; the destructor restores the native table. The
 * pacing state is global, so a second instance overwrites the first one's character time.
 */
#include "paced_uart.h"

#include <time.h>

#include <atomic>
#include <cerrno>

#include "serial/platform.h"

namespace tclink::bench {
namespace {

std::atomic<int64_t> g_charTimeNs{0};
PlatformOps g_pacedOps;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntilNs(int64_t deadline) {
    timespec at{static_cast<time_t>(deadline / 1000000000),
                static_cast<long>(deadline % 1000000000)};
    // clock_nanosleep returns its error number rather than setting errno; an interrupted sleep is
    // restarted with the same absolute deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Byte i leaves when its last stop bit would have gone out.
int PacedWrite(const PlatformPort &port, const char *bytes, uint32_t count, uint32_t timeoutMs,
               uint32_t *written) {
    const int64_t charTime = g_charTimeNs.load();
    const int64_t start = MonotonicNs();
    *written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Deadlines count from the call's start, not from the previous byte, so sleep overshoot
        // does not add up: byte 0 leaves at start plus one character time, byte 2 at start plus
        // three.
        SleepUntilNs(start + charTime * (i + 1));
        uint32_t one = 0;
        const int result = NativePlatform().write(port, bytes + i, 1, timeoutMs, &one);
        if (result != 0) return result;
        *written += one;
        // A short write ends the loop with status 0; the caller sees the shortfall only through
        // *written.
        if (one != 1) break;
    }
    return 0;
}

}  // namespace

PacedTransmitter::PacedTransmitter(std::chrono::nanoseconds charTime) {
    g_charTimeNs.store(charTime.count());
    g_pacedOps = NativePlatform();
    g_pacedOps.write = PacedWrite;
    InstallPlatform(&g_pacedOps);
}

PacedTransmitter::~PacedTransmitter() { RestoreNativePlatform(); }

}  // namespace tclink::bench
