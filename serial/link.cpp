// Send and Receive: the line half of every exchange with a controller.
#include "serial/link.h"

#include "host/host_log.h"
#include "serial/port.h"
#include "serial/stopwatch.h"

namespace tclink {
namespace {

// The drain wait gives the frame twice its line time and this much more
// before it stops looking at the output queue (a flow-controlled line may
// never drain).
constexpr int64_t kDrainSlackMs = 1000;

// Sleeps the gap from the start of Send, again while the clock says it
// was not kept.
void KeepInterFrameGap(uint16_t gapMs) {
    const Stopwatch stopwatch = StopwatchStart();
    for (;;) {
        SleepMs(gapMs);
        const int64_t elapsed = StopwatchElapsedMs(stopwatch);
        if (elapsed >= gapMs) return;
        err(kLogTrace, "TCLINK> IFG failed (%lfms < %dms)", static_cast<double>(elapsed),
            static_cast<int>(gapMs));
    }
}

void SetRtsOrLog(uint32_t port, bool raised) {
    if (ComSetRts(port, raised) != kComDone) {
        err(kLogTrace, "TCLINK> Send() EscapeCommFunction() failed");
    }
}

// Polls the output queue every millisecond until it is empty, then waits
// for the transmitter itself to finish.
void WaitForOutput(uint32_t port, uint32_t bytes) {
    const Stopwatch stopwatch = StopwatchStart();
    const int64_t limitMs = 2 * static_cast<int64_t>(ComLineTimeMs(port, bytes)) + kDrainSlackMs;
    for (;;) {
        uint32_t waiting = 0;
        uint32_t queued = 0;
        if (ComQueueStatus(port, &waiting, &queued) != kComDone) {
            err(kLogTrace, "TCLINK> Send() ClearCommError() failed");
            return;
        }
        SleepMs(1);
        if (queued == 0) break;
        if (StopwatchElapsedMs(stopwatch) > limitMs) return;
    }
    ComWaitTransmitted(port, bytes);
}

}  // namespace

LinkResult Send(uint32_t port, uint16_t gapMs, const char *frame, int32_t count) {
    if (count < 0) {
        err(kLogTrace, "TCLINK> Send() Unable to send message.");
        return kLinkFailed;
    }
    if (gapMs != 0) KeepInterFrameGap(gapMs);
    SetRtsOrLog(port, true);
    ComFlushInput(port);
    int32_t written = 0;
    const ComResult wrote = ComWrite(port, frame, count, &written);
    WaitForOutput(port, static_cast<uint32_t>(count));
    SleepMs(kRtsHoldMs);
    SetRtsOrLog(port, false);
    if (wrote == kComDone && written == count) return kLinkDone;
    err(kLogTrace, "TCLINK> Send() Unable to send message.");
    return kLinkFailed;
}

LinkResult Receive(uint32_t port, char *reply, int32_t capacity, int32_t *count, char terminator) {
    *count = 0;
    int32_t got = 0;
    if (capacity <= 0 || ComRead(port, reply, 1, &got) != kComDone || got != 1) {
        err(kLogTrace, "TCLINK> Receive() Nothing replied");
        return kLinkFailed;
    }
    for (;;) {
        const bool ended = reply[*count] == terminator;
        *count += 1;
        if (ended) return kLinkDone;
        if (*count == capacity) return kLinkOverflow;
        if (ComRead(port, reply + *count, 1, &got) != kComDone) return kLinkBrokeOff;
    }
}

bool LinkIsOwnedBy(uint32_t port, const void *owner) { return ComIsOwnedBy(port, owner); }

}  // namespace tclink
