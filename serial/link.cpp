// Send and Receive: the line half of every exchange with a controller.
#include "serial/link.h"

#include "host/host_log.h"
#include "protocol/frame.h"
#include "serial/port.h"
#include "serial/stopwatch.h"

namespace tclink {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int32_t kTrailerChars = 4;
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

void AppendTrailer(char *frame, int32_t length) {
    const uint8_t fcs = CalcFCS(frame, static_cast<uint16_t>(length));
    char *trailer = frame + length;
    trailer[0] = kHexDigits[fcs >> 4];
    trailer[1] = kHexDigits[fcs & 0x0F];
    trailer[2] = '*';
    trailer[3] = '\r';
    trailer[4] = '\0';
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

int32_t Send(char *frame, int32_t length, DriverState *state) {
    if (length < 0 || length > kMaxFrameChars) {
        err(kLogTrace, "TCLINK> Send() Unable to send message.");
        return 2;
    }
    const uint32_t port = state->port;
    if (state->IFG != 0) KeepInterFrameGap(state->IFG);
    SetRtsOrLog(port, true);
    ComFlushInput(port);
    AppendTrailer(frame, length);
    const int32_t total = length + kTrailerChars;
    int32_t written = 0;
    const int32_t wrote = ComWrite(port, frame, total, &written);
    WaitForOutput(port, static_cast<uint32_t>(total));
    SleepMs(kRtsHoldMs);
    SetRtsOrLog(port, false);
    if (wrote == kComDone && written == total) return 0;
    err(kLogTrace, "TCLINK> Send() Unable to send message.");
    return 2;
}

int32_t Receive(char *reply, int32_t *count, uint32_t port, char terminator) {
    *count = 0;
    int32_t got = 0;
    if (ComRead(port, reply, 1, &got) != kComDone || got != 1) {
        err(kLogTrace, "TCLINK> Receive() Nothing replied");
        return 2;
    }
    for (;;) {
        const bool ended = reply[*count] == terminator;
        *count += 1;
        if (ended) return 0;
        if (*count == kReplyBufferSize) return kReceiveOverflow;
        const int32_t read = ComRead(port, reply + *count, 1, &got);
        if (read != kComDone) return read;
    }
}

}  // namespace tclink
