// The driver's sleeps run with the least timer slack and leave the
// thread's own setting as they found it.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <vector>

#include "serial/platform.h"
#include "serial/posix/posix_system.h"
#include "serial/pty_pair.h"

namespace tclink {
namespace {

struct SlackCase {
    const char *label;
    int slackNs;     // the thread's slack before the sleep
    bool refuseSet;  // the system refuses to change it
    std::vector<unsigned long> sets;
};

// Plays the thread's timer slack and records every change asked for.
class FakeSlack {
public:
    explicit FakeSlack(const SlackCase &c) {
        slack_ = c.slackNs;
        refuse_ = c.refuseSet;
        sets_.clear();
        table_ = RealPosixSystem();
        table_.prctl = [](int option, unsigned long argument) {
            if (option == PR_GET_TIMERSLACK) return slack_;
            sets_.push_back(argument);
            if (refuse_) return -1;
            slack_ = static_cast<int>(argument);
            return 0;
        };
        InstallPosixSystem(&table_);
    }
    ~FakeSlack() { InstallPosixSystem(nullptr); }
    FakeSlack(const FakeSlack &) = delete;
    FakeSlack &operator=(const FakeSlack &) = delete;

    static int slack() { return slack_; }
    static const std::vector<unsigned long> &sets() { return sets_; }

private:
    static inline int slack_ = 0;
    static inline bool refuse_ = false;
    static inline std::vector<unsigned long> sets_;
    PosixSystem table_{};
};

class SleepSlackTest : public ::testing::TestWithParam<SlackCase> {};

TEST_P(SleepSlackTest, LowersTheSlackForTheSleepAndPutsItBack) {
    const SlackCase &c = GetParam();
    FakeSlack fake(c);
    NativePlatform().sleepMs(1);
    EXPECT_EQ(FakeSlack::sets(), c.sets);
    EXPECT_EQ(FakeSlack::slack(), c.slackNs);
}

const SlackCase kSlackCases[] = {
    {"DefaultSlack", 50000, false, {1, 50000}},
    {"HostsOwnSlack", 200000, false, {1, 200000}},
    {"AlreadyLeast", 1, false, {}},
    {"RefusedSleepsAllTheSame", 50000, true, {1}},
};

INSTANTIATE_TEST_SUITE_P(Threads, SleepSlackTest, ::testing::ValuesIn(kSlackCases),
                         testing::CaseLabel());

TEST(SleepSlack, TheRealThreadKeepsItsSetting) {
    const int before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    const auto start = testing::Clock::now();
    NativePlatform().sleepMs(2);
    EXPECT_GE(testing::MsSince(start), 2);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
}

}  // namespace
}  // namespace tclink
