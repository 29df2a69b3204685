// Instances on different host threads open, use and close their ports at
// the same time; the handle table keeps them apart.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial/port.h"

namespace tclink {
namespace {

// Four threads each open, write to and close the "NUL" port 200 times at once. A failure is
// counted when any call does not return kComDone, when a freshly opened handle is not owned by the
// thread that opened it, or when a closed handle still is.
TEST(PortTableConcurrency, ThreadsOpeningAndClosingNeverShareAHandle) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread has its own local `owner`, so its address differs from every other
            // thread's and ties a handle to the instance that opened it.
            const int owner = t;
            for (int round = 0; round < kRounds; ++round) {
                uint32_t handle = 0;
                if (ComOpen("NUL", 9600, 7, 2, 2, 0x0303, &owner, &handle) != kComDone ||
                    !ComIsOwnedBy(handle, &owner)) {
                    ++failures;
                    continue;
                }
                int32_t written = 0;
                if (ComWrite(handle, "@01", 3, &written) != kComDone) ++failures;
                if (ComClose(handle) != kComDone || ComIsOwnedBy(handle, &owner)) ++failures;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// All four threads race to open the same pseudo-terminal, and exactly one may succeed, because a
// device opens for one holder only.
TEST(PortTableConcurrency, OnlyOneOfManyThreadsGetsADevice) {
    testing::PtyPair pair;
    constexpr int kThreads = 4;
    std::atomic<int> opened{0};
    std::vector<uint32_t> handles(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &pair, &opened, &handles] {
            if (ComOpen(pair.name().c_str(), 9600, 7, 2, 2, 0x0303, nullptr, &handles[t]) ==
                kComDone) {
                ++opened;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(opened.load(), 1);
    // Handles left at zero belong to threads that lost the race; only the winner's handle is
    // closed.
    for (uint32_t handle : handles) {
        if (handle != 0) ComClose(handle);
    }
}

}  // namespace
}  // namespace tclink
