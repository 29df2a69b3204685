// The shared library as a host loads it: dlopen, DrvMain by name, and its
// log line reaching the host runtime's sink rather than the C library's
// err(3), which would end the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// A host that unloads the driver gets every device back, also those of
// instances it could no longer close because another instance ended the
// driver; loading it again opens the same device.
TEST(HostBinding, UnloadingReleasesEveryPortTheDriverHeld) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    char ports[] = "/tmp/tclink-unload-XXXXXX";
    ASSERT_NE(mkdtemp(ports), nullptr);
    const std::string link = std::string(ports) + "/TTA";
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    setenv("TCLINK_PORTS", ports, 1);

    StartParams start{};
    std::strcpy(start.name, "TTA");
    start.openPort = 1;
    start.timeout = 4;
    start.baud = 9600;
    start.dataBits = 7;
    start.stopBits = 2;
    start.parity = 2;
    auto coldStart = [&](DrvMainFn drvMain, DriverState &state) {
        DriverRequest request{};
        request.state = &state;
        request.operation = TCLINK_OP_COLD_START;
        request.params = &start;
        EXPECT_EQ(drvMain(&request), TCLINK_STATUS_DONE);
    };
    auto deviceIsFree = [&] {
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        return free;
    };

    for (int load = 1; load <= 2; ++load) {
        void *library = dlopen(TCLINK32_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto drvMain = reinterpret_cast<DrvMainFn>(dlsym(library, "DrvMain"));
        ASSERT_NE(drvMain, nullptr);
        DriverState held{}, ending{};
        tclink::testing::LogRecorder log;
        coldStart(drvMain, held);
        EXPECT_NE(held.port, 0u) << "load " << load;
        EXPECT_FALSE(log.Contains("TCLINK> ColdStart() error opening COM port")) << "load " << load;
        EXPECT_FALSE(deviceIsFree());

        DriverRequest end{};
        end.state = &ending;
        end.operation = TCLINK_OP_END_DRV;
        EXPECT_EQ(drvMain(&end), TCLINK_STATUS_DONE);
        DriverRequest closeCom{};
        closeCom.state = &held;
        closeCom.operation = TCLINK_OP_CLOSE_COM;
        EXPECT_EQ(drvMain(&closeCom), TCLINK_STATUS_DONE);  // answered without work
        EXPECT_FALSE(deviceIsFree());

        dlclose(library);
        EXPECT_TRUE(deviceIsFree()) << "load " << load;
    }

    unsetenv("TCLINK_PORTS");
    unlink(link.c_str());
    rmdir(ports);
    close(master);
}

}  // namespace
