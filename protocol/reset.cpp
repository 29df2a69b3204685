// The controller reset: the reset command, then the controller's restart.
#include "host/host_log.h"
#include "protocol/frame.h"
#include "protocol/transactions.h"
#include "serial/link.h"
#include "serial/stopwatch.h"

namespace tclink {
namespace {

constexpr int32_t kResetFrameLength = 10;
constexpr int64_t kRestartMs = 5000;

}  // namespace

int32_t ResetPLC(uint32_t unit, DriverState *state) {
    // A unit that does not print in two digits would shift the whole frame;
    // such a reset is refused before anything reaches the line.
    const int32_t length = FormatResetFrame(unit, state->request);
    if (length != kResetFrameLength) {
        err(kLogTrace, "TCLINK> ResetPLC() sprintf() returned %d", length);
        return TCLINK_STATUS_REFUSED;
    }
    const int32_t sent = Send(state->port, state->IFG, state->request,
                              AppendTrailer(state->request, kResetFrameLength));
    if (sent != 0) err(kLogTrace, "TCLINK> ResetPLC() Send() returned %d", sent);

    // The wait is measured in whole milliseconds on a monotonic clock, so an
    // exact sleep never looks short and never costs a second restart time.
    const Stopwatch stopwatch = StopwatchStart();
    for (;;) {
        SleepMs(static_cast<uint32_t>(kRestartMs));
        const int64_t elapsed = StopwatchElapsedMs(stopwatch);
        if (elapsed >= kRestartMs) break;
        err(kLogTrace, "TCLINK> IFG failed (%lfs < %ds)", static_cast<double>(elapsed) / 1000.0,
            static_cast<int>(kRestartMs / 1000));
    }
    err(kLogTrace, "TCLINK> ResetPLC()");
    return TCLINK_STATUS_DONE;
}

}  // namespace tclink
