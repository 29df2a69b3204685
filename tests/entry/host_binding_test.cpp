// The shared library as a host loads it: dlopen, DrvMain by name, and its
// log line reaching the host runtime's sink rather than the C library's
// err(3), which would end the process.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "driver_records.h"
#include "support/log_recorder.h"

namespace {

using DrvMainFn = int32_t (*)(DriverRequest *);

TEST(HostBinding, DriverLogsThroughTheHostRuntimeAndTheHostCarriesOn) {
    void *library = dlopen(TCLINK32_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto drvMain = reinterpret_cast<DrvMainFn>(dlsym(library, "DrvMain"));
    ASSERT_NE(drvMain, nullptr);

    tclink::testing::LogRecorder log;
    DriverInfo info{};
    DriverRequest request{};
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;
    EXPECT_EQ(drvMain(&request), TCLINK_STATUS_DONE);
    EXPECT_EQ(info.stateSize, 196u);
    EXPECT_TRUE(log.Contains("TCLINK> GetDrvInfo() exited"));

    // Only DrvMain is visible to the host.
    EXPECT_EQ(dlsym(library, "_ZN6tclink10GetDrvInfoEP13DriverRequest"), nullptr);
    dlclose(library);
}

}  // namespace
