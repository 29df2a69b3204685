// Which of the driver's lines explains a failed read or write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_host.h"

namespace tclink::tool {
namespace {

// One table row: a test name, the driver lines in the order logged, and the reason FailureReason
// must return, where an empty string means none.
struct ReasonCase {
    const char *name;
    std::vector<const char *> lines;
    const char *reason;
};

// Every line gets the trace level, so the rows differ only in text and order.
std::vector<LogLine> Logged(const std::vector<const char *> &texts) {
    std::vector<LogLine> lines;
    for (const char *text : texts) lines.push_back({kLevelTrace, text});
    return lines;
}

// Each expected reason is a line's text without its TCLINK> and function-name prefix. RTS failure
// lines from Send are passed over. A status line alone gives an empty reason. The last attempt
// decides, not the first. Within that attempt, a Receive cause outranks the retry line after it,
// as in the first row; the second row's last attempt logs only its retry line. A bit write whose
// word read failed reports that read's cause behind a fixed sentence.
const std::vector<ReasonCase> kReasonCases = {
    {"SilentUnitOnLineWithoutRts",
     {"TCLINK> Send() EscapeCommFunction() failed", "TCLINK> Send() EscapeCommFunction() failed",
      "TCLINK> Receive() Nothing replied", "TCLINK> DoRead() Read reply error retry 1",
      "TCLINK> Send() EscapeCommFunction() failed", "TCLINK> Receive() Nothing replied",
      "TCLINK> DoRead() Read reply error retry 2", "TCLINK> Send() EscapeCommFunction() failed",
      "TCLINK> Receive() Nothing replied", "TCLINK> DoRead() Read reply error retry 3",
      "TCLINK> SingleRead(), ret val is 2 for gate '0905'"},
     "Nothing replied"},
    {"LastAttemptDecidesNotTheFirst",
     {"TCLINK> Receive() Nothing replied", "TCLINK> DoRead() Read reply error retry 1",
      "TCLINK> CheckReply() Read reply FCS error retry 2",
      "TCLINK> DoRead() Read reply error retry 3",
      "TCLINK> SingleRead(), ret val is 2 for gate '0105'"},
     "Read reply error retry 3"},
    {"WrongFcsInEveryAttempt",
     {"TCLINK> CheckReply() Read reply FCS error retry 1",
      "TCLINK> CheckReply() Read reply FCS error retry 2",
      "TCLINK> CheckReply() Read reply FCS error retry 3",
      "TCLINK> SingleRead(), ret val is 1 for gate '0105'"},
     "Read reply FCS error retry 3"},
    {"UndefinedCommandReply",
     {"TCLINK> CheckReply() Undefined error for PLC.  Check parameter nr.",
      "TCLINK> CheckReply() Undefined error for PLC.  Check parameter nr.",
      "TCLINK> CheckReply() Undefined error for PLC.  Check parameter nr.",
      "TCLINK> SingleRead(), ret val is 1 for gate '0150'"},
     "Undefined error for PLC.  Check parameter nr."},
    {"ReplyWithoutValue",
     {"TCLINK> StoreData() No value", "TCLINK> SingleRead(), ret val is 1 for gate '0105'"},
     "No value"},
    {"FrameNotSent",
     {"TCLINK> Send() Unable to send message.", "TCLINK> DoWrite() Send request error retry 3",
      "TCLINK> SingleWrite() , ret val is 2 for gate '0105'"},
     "Unable to send message."},
    {"NotReadable",
     {"TCLINK> DoRead() Illegal read operation",
      "TCLINK> SingleRead(), ret val is 1 for gate '01XAP'"},
     "Illegal read operation"},
    {"WordReadOfBitWrite",
     {"TCLINK> Receive() Nothing replied", "TCLINK> DoRead() Read reply error retry 3",
      "TCLINK> SingleRead(), ret val is 2 for gate '0105B3'",
      "TCLINK> BuildWriteReq() WORD read for bit write, rc 2",
      "TCLINK> SingleWrite() , ret val is 2 for gate '0105B3'"},
     "the read of the word for the bit write failed: Nothing replied"},
    {"OnlyTheStatusLine", {"TCLINK> SingleRead(), ret val is 1 for gate '0105'"}, ""},
};

// Makes GoogleTest print the row's name, not the struct's bytes, when a case fails.
void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

class FailureReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReasonTest, NamesTheCause) {
    EXPECT_EQ(FailureReason(Logged(GetParam().lines)), GetParam().reason);
}

// The name generator names each instance after its row, so a failure reads as
// Lines/FailureReasonTest.NamesTheCause/WrongFcsInEveryAttempt.
INSTANTIATE_TEST_SUITE_P(Lines, FailureReasonTest, ::testing::ValuesIn(kReasonCases),
                         [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tclink::tool
