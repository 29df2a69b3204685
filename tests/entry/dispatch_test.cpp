// DrvMain's dispatch and GetDrvInfo, through the driver core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver_records.h"
#include "support/log_recorder.h"

// Drives DrvMain directly with hand-built DriverRequest records and checks its status and the
// lines a LogRecorder catches while it lives. Operation codes outside the table, and codes 8, 9
// and 16 even with a work area, fail without a log line. TCLINK_OP_GET_DRV_INFO needs no work area
// and fills the DriverInfo that params points to. The function declared here is defined in C, so
// the header's DriverState size is checked from both languages.
extern "C" int tclink_layout_checked_in_c(void);

namespace {

using tclink::testing::LogLine;
using tclink::testing::LogRecorder;

TEST(DrvMainDispatch, RefusesCodesOutsideTheTableWithoutALogLine) {
    // The request's state stays null, so these codes must be refused before any work area is
    // touched; 0xFFFFFFFF checks the top of the unsigned range.
    for (uint32_t code : {0u, 17u, 99u, 0xFFFFFFFFu}) {
        LogRecorder log;
        DriverRequest request{};
        request.operation = code;
        EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_FAILED) << "code " << code;
        EXPECT_TRUE(log.Lines().empty()) << "code " << code;
    }
}

TEST(DrvMainDispatch, RefusesTheEmptySlotsWithoutALogLine) {
    for (uint32_t code : {8u, 9u, 16u}) {
        LogRecorder log;
        DriverState state{};
        DriverRequest request{};
        request.state = &state;
        request.operation = code;
        EXPECT_EQ(DrvMain(&request), TCLINK_STATUS_FAILED) << "code " << code;
        EXPECT_TRUE(log.Lines().empty()) << "code " << code;
    }
}

TEST(GetDrvInfo, FillsEveryFieldWithoutAWorkArea) {
    LogRecorder log;
    DriverInfo info;
    // Filling with 0xA5 first means a field the driver left unwritten shows up as a wrong value
    // rather than a lucky zero.
    std::memset(&info, 0xA5, sizeof info);
    DriverRequest request{};
    request.state = nullptr;
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;

    ASSERT_EQ(DrvMain(&request), TCLINK_STATUS_DONE);

    EXPECT_EQ(info.firstWord, 70u);
    EXPECT_STREQ(info.model, "Omron E5..J/E5..K");
    // The model field holds two strings back to back: the second starts just past the first one's
    // terminator.
    EXPECT_STREQ(info.model + std::strlen(info.model) + 1,
                 "E5..K digital and E5..J temperature controller series");
    EXPECT_EQ(info.stateSize, 196u);
    EXPECT_EQ(info.stateSize, sizeof(DriverState));
    EXPECT_EQ(info.timeout, 4u);
    EXPECT_EQ(info.baud, 9600);
    EXPECT_EQ(info.dataBits, 7);
    EXPECT_EQ(info.stopBits, 2);
    EXPECT_EQ(info.parity, 2);
    EXPECT_EQ(info.lastWord, 0u);
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{8, "TCLINK> GetDrvInfo() exited"}}));
}

TEST(GetDrvInfo, HandsOutTheCodePage437Banner) {
    DriverInfo info{};
    DriverRequest request{};
    request.operation = TCLINK_OP_GET_DRV_INFO;
    request.params = &info;
    ASSERT_EQ(DrvMain(&request), TCLINK_STATUS_DONE);

    const std::string edge(65, '\xCD');
    const std::string expected =
        std::string("\b\n") + "\xC9" + edge + "\xBB\n" + "\xBA" +
        "  TCLINK :  E5..K digital and E5..J temperature series (32 bit)  " + "\xBA\n" + "\xC8" +
        edge + "\xBC";
    // Four lines: 2 for the backspace and newline, 68 each for the top and middle lines (frame, 65
    // characters, frame, newline) and 67 for the bottom line, which has no newline, 205 in all.
    ASSERT_EQ(expected.size(), 205u);
    EXPECT_EQ(std::string(info.banner), expected);
}

TEST(DriverRecords, PublicHeaderIsValidC) { EXPECT_EQ(tclink_layout_checked_in_c(), 196); }

}  // namespace
