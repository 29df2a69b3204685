// The operations that install an instance, end the driver, and open, close
// and reconfigure the instance's port.
#include <cstring>

#include "driver_records.h"
#include "host/host_log.h"
#include "init_file.h"
#include "operations.h"
#include "serial/port.h"

namespace tclink {
namespace {

// Copies a host name field up to and including its terminator, never more
// than the field holds. A name without a terminator stays unterminated, and
// the port layer refuses to open it rather than open a shortened name.
void CopyPortName(char (&to)[TCLINK_PORT_NAME_SIZE], const char (&from)[TCLINK_PORT_NAME_SIZE]) {
    for (size_t i = 0; i < TCLINK_PORT_NAME_SIZE; ++i) {
        to[i] = from[i];
        if (from[i] == '\0') break;
    }
}

bool SamePortName(const char (&a)[TCLINK_PORT_NAME_SIZE], const char (&b)[TCLINK_PORT_NAME_SIZE]) {
    return strncmp(a, b, TCLINK_PORT_NAME_SIZE) == 0;
}

// The handle field of a fresh work area holds whatever the host left there,
// and a handle from an earlier install may be stale. Only a handle that the
// port layer knows as open for this very work area is closed; anything else
// is forgotten, since closing it could close someone else's port.
void ReleaseEarlierPort(DriverState *state) {
    if (state->port != 0 && ComIsOwnedBy(state->port, state)) ComClose(state->port);
    state->port = 0;
}

// Stores a freshly opened handle and applies the instance's reply time-out.
// Opening is exclusive, so normally no port of this work area is still open
// here; a device that can be opened any number of times (the null device)
// can be, and its earlier handle is closed rather than leaked.
void AdoptPort(DriverState *state, uint32_t handle, uint32_t timeout) {
    if (state->port != 0 && state->port != handle && ComIsOwnedBy(state->port, state)) {
        ComClose(state->port);
    }
    state->port = handle;
    ComSetReadTimeout(handle, static_cast<int32_t>(timeout));
}

}  // namespace

int32_t ColdStart(DriverRequest *request) {
    DriverState *state = request->state;
    const auto *params = static_cast<const StartParams *>(request->params);

    err(kLogTrace, "TCLINK> version compiled on Nov 21 1997 at time 14:35:01");
    state->timeout = params->timeout;
    ReleaseEarlierPort(state);
    state->afterReply = 0;
    state->IFG = 0;
    ReadInitFile(request);

    if (params->openPort == 0) {
        // Nothing of a stale allocation may later be opened by ReOpenCom.
        memset(&state->settings, 0, sizeof state->settings);
    } else {
        CopyPortName(state->settings.name, params->name);
        state->settings.baud = params->baud;
        state->settings.dataBits = params->dataBits;
        state->settings.stopBits = params->stopBits;
        state->settings.parity = params->parity;
        state->settings.lineControl = TCLINK_LINE_CONTROL_DEFAULT;
        const uint32_t handle = OpenComPort(state->settings, state);
        if (handle != 0) {
            err(kLogTrace, "TCLINK> ColdStart() File handle %u", handle);
            AdoptPort(state, handle, params->timeout);
        } else {
            err(kLogWarning, "TCLINK> ColdStart() error opening COM port");
        }
    }
    err(kLogTrace, "TCLINK> ColdStart() installation OK!");
    return TCLINK_STATUS_DONE;
}

int32_t WarmStart(DriverRequest *request) {
    const DriverState *state = request->state;
    // Only the port this work area opened is flushed: a handle copied from
    // another instance, or left over from an earlier install, is no port.
    if (state->port != 0 && ComIsOwnedBy(state->port, state)) {
        err(kLogTrace, "TCLINK> WarmStart() Flushresult %d", ComFlushInput(state->port));
    }
    err(kLogTrace, "TCLINK> WarmStart() exited");
    return TCLINK_STATUS_DONE;
}

int32_t EndDrv(DriverRequest *request) {
    SetDriverEnded();
    const int32_t status = CloseCom(request);
    err(kLogTrace, "TCLINK> EndDrv() exited, %d", status);
    return status;
}

int32_t CloseCom(DriverRequest *request) {
    DriverState *state = request->state;
    if (state->port == 0) return TCLINK_STATUS_DONE;
    // A close that failed before has released the device all the same (the
    // system gives a descriptor up even when its close reports an error), so
    // a handle the port layer no longer holds for this work area has nothing
    // left to close: it is forgotten, not reported as a failure forever.
    if (!ComIsOwnedBy(state->port, state)) {
        state->port = 0;
        return TCLINK_STATUS_DONE;
    }
    if (ComClose(state->port) != 0) {
        err(kLogTrace, "TCLINK> CloseCom() exited 2");
        return TCLINK_STATUS_FAILED;
    }
    state->port = 0;
    return TCLINK_STATUS_DONE;
}

int32_t ReOpenCom(DriverRequest *request) {
    DriverState *state = request->state;
    const uint32_t handle = OpenComPort(state->settings, state);
    if (handle == 0) {
        err(kLogWarning, "TCLINK> ReOpenCom() open COM port failed, exited 2");
        return TCLINK_STATUS_FAILED;
    }
    err(kLogTrace, "TCLINK> ReOpenCom() File handle %u", handle);
    AdoptPort(state, handle, state->timeout);
    err(kLogTrace, "TCLINK> ReOpenCom() exited 0");
    return TCLINK_STATUS_DONE;
}

int32_t ChangeDrvParams(DriverRequest *request) {
    DriverState *state = request->state;
    const auto *params = static_cast<const ChangeParams *>(request->params);

    if (params->timeout != 0 && params->timeout != 0xFFFFFFFFu) state->timeout = params->timeout;
    if (!SamePortName(params->name, state->settings.name) && state->port != 0) {
        CloseCom(request);
    }
    CopyPortName(state->settings.name, params->name);
    if (params->baud != 0) {
        state->settings.baud = params->baud;
        state->settings.dataBits = params->dataBits;
        state->settings.stopBits = params->stopBits;
        state->settings.parity = params->parity;
    }
    const uint32_t handle = OpenComPort(state->settings, state);
    if (handle == 0) {
        err(kLogTrace, "TCLINK> ChangeDrvParams() open new COM port failed");
        return TCLINK_STATUS_FAILED;
    }
    err(kLogTrace, "TCLINK> ChangeDrvParams() File handle %u", handle);
    AdoptPort(state, handle, state->timeout);
    return TCLINK_STATUS_DONE;
}

}  // namespace tclink
