// A driver instance as a host keeps it: a work area and the requests it
// sends through DrvMain.
#ifndef TCLINK_TESTS_LIFECYCLE_INSTANCE_H
#define TCLINK_TESTS_LIFECYCLE_INSTANCE_H

#include <cstring>
#include <string>

#include "driver_records.h"
#include "entry/com_port.h"
#include "serial/port.h"
#include "support/driver_params.h"

namespace tclink::testing {

class Instance {
public:
    // The host may leave anything in a fresh work area.
    explicit Instance(uint32_t number = 0) {
        std::memset(&state, 0xA5, sizeof state);
        request_.state = &state;
        request_.instance = number;
    }
    // The port goes with the instance, whatever the driver was told.
    ~Instance() {
        if (OwnsPort()) ComClose(state.port);
    }
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    int32_t Call(uint32_t operation, void *params = nullptr) {
        request_.operation = operation;
        request_.params = params;
        return DrvMain(&request_);
    }
    int32_t ColdStart(StartParams params) { return Call(TCLINK_OP_COLD_START, &params); }
    int32_t WarmStart() { return Call(TCLINK_OP_WARM_START); }
    int32_t EndDrv() { return Call(TCLINK_OP_END_DRV); }
    int32_t CloseCom() { return Call(TCLINK_OP_CLOSE_COM); }
    int32_t ReOpenCom() { return Call(TCLINK_OP_REOPEN_COM); }
    int32_t ChangeDrvParams(ChangeParams params) {
        return Call(TCLINK_OP_CHANGE_DRV_PARAMS, &params);
    }

    // Whether the port layer holds the instance's handle open for it.
    bool OwnsPort() const { return state.port != 0 && ComIsOwnedBy(state.port, &state); }

    // The read time-out in force on the instance's port, in 10 ms units;
    // puts it back after looking.
    int32_t PortTimeout() const {
        const int32_t current = ComSetReadTimeout(state.port, 1);
        ComSetReadTimeout(state.port, current);
        return current;
    }

    DriverState state;

private:
    DriverRequest request_{};
};

// Whether nobody holds the named device: it can be opened and closed again.
inline bool DeviceIsFree(const std::string &name) {
    PortSettings settings{};
    SetName(settings.name, name);
    settings.baud = 9600;
    settings.dataBits = 8;
    settings.lineControl = TCLINK_LINE_CONTROL_DEFAULT;
    const int owner = 0;
    const uint32_t handle = OpenComPort(settings, &owner);
    if (handle == 0) return false;
    ComClose(handle);
    return true;
}

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_LIFECYCLE_INSTANCE_H
