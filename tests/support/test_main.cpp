// The main of every test executable: GoogleTest with a check after each
// test that it left nothing behind. A port still open, a platform table
// still installed or a descriptor more than the test found would leak into
// the tests after it, and in a host into the months after it.
#include <dirent.h>
#include <gtest/gtest.h>

#include "serial/platform.h"
#include "serial/port.h"
#if defined(__linux__)
#include "serial/posix/posix_system.h"
#endif

namespace {

// Open descriptors of this process, or -1 where they cannot be counted.
int OpenDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

class LeakCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { descriptors_ = OpenDescriptors(); }

    void OnTestEnd(const ::testing::TestInfo &) override {
        EXPECT_EQ(tclink::ComOpenPorts(), 0) << "the test left a port open";
        EXPECT_EQ(&tclink::CurrentPlatform(), &tclink::NativePlatform())
            << "the test left a platform table installed";
#if defined(__linux__)
        EXPECT_EQ(&tclink::CurrentPosixSystem(), &tclink::RealPosixSystem())
            << "the test left a system-call table installed";
#endif
        const int now = OpenDescriptors();
        EXPECT_LE(now, descriptors_)
            << "the test left " << now - descriptors_ << " descriptor(s) open";
    }

    int descriptors_ = -1;
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return RUN_ALL_TESTS();
}
