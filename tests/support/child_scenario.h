// Scenarios that must run in a process of their own, such as ending the
// driver: its ended flag is module-wide and only a fresh process clears it.
#ifndef TCLINK_TESTS_SUPPORT_CHILD_SCENARIO_H
#define TCLINK_TESTS_SUPPORT_CHILD_SCENARIO_H

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tclink::testing {

// Runs a scenario in the child process of EXPECT_EXIT: prints each failed
// expectation to standard error, where the parent shows it, and exits 0
// only when there was none.
template <typename Scenario>
[[noreturn]] void ExitWithResultOf(Scenario scenario) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        scenario();
    }
    for (int i = 0; i < failures.size(); ++i) {
        const ::testing::TestPartResult &failure = failures.GetTestPartResult(i);
        std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?",
                     failure.line_number(), failure.message());
    }
    std::_Exit(failures.size() == 0 ? 0 : 1);
}

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_SUPPORT_CHILD_SCENARIO_H
