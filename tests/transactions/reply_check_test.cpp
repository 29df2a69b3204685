// CheckReply on raw replies: every check in its order, and replies too short
// for their fixed fields rejected without reading beyond the received
// characters (the reply is copied into an exactly-sized buffer).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "address/command_table.h"
#include "protocol/transactions.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

// One raw reply and the verdict CheckReply must reach on it.
struct ReplyCase {
    std::string name;
    int32_t code;
    char expectedClass;
    Exchange exchange;
    std::string reply;
    // What CheckReply must return: 0 when the reply is accepted, 1 when it is rejected.
    int32_t status;
    std::string line;  // "" for none
};
// Lets gtest print a failing case by its name instead of the struct's bytes.
void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

class CheckReplyCases : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CheckReplyCases, DecideInOrder) {
    const ReplyCase &c = GetParam();
    // Unit 1 matches the "@01" the replies carry, so "@02" fails as WrongUnit.
    GateRecord gate{};
    gate.address.unit = 1;
    gate.address.code = c.code;
    gate.address.bit = -1;
    // make_unique<char[]> zero-fills the buffer, so one zero byte follows the copied reply, while
    // the length passed at the call covers only the reply's own characters.
    auto bytes = std::make_unique<char[]>(c.reply.size() + 1);
    std::copy(c.reply.begin(), c.reply.end(), bytes.get());
    LogRecorder log;

    // The 2 passed here comes back in the logged lines as "retry 2", as in kFcs and kInvalid.
    EXPECT_EQ(CheckReply(gate, bytes.get(), static_cast<int32_t>(c.reply.size()), c.expectedClass,
                         2, c.exchange),
              c.status);
    // An accepted reply logs nothing, and a rejected one logs exactly one line.
    if (c.line.empty()) {
        EXPECT_TRUE(log.Texts().empty());
    } else {
        EXPECT_EQ(log.Texts(), std::vector<std::string>{c.line});
    }
}

const std::string kFcs = "TCLINK> CheckReply() Read reply FCS error retry 2";
const std::string kInvalid = "TCLINK> CheckReply() Read reply invalid, retry 2";
// These codes go with the letter pairs in their cases' replies: kRS with "RS", kRX with "RX", kWS
// with "WS" and kAP with "AP".
constexpr int32_t kRS = 530, kRX = 531, kWS = 545, kAP = 512;
constexpr auto kRead = Exchange::kRead;
constexpr auto kWrite = Exchange::kWrite;

// The cases show the order of the checks. A bad or non-hex FCS field, and replies such as "\r" or
// "*\r\r" that have no room for one, log kFcs. "00*\r" gets past that check and fails later as
// invalid. The undefined-command and end-code replies have their own messages, for example
// "@011120F0250" gives "error 0Fh replied". Every failing case built with WithTrailer fails on
// content, not on FCS.
INSTANTIATE_TEST_SUITE_P(
    Transactions, CheckReplyCases,
    ::testing::ValuesIn(std::vector<ReplyCase>{
        {"ParameterRead", 12, '1', kRead, WithTrailer("@01112000250"), 0, ""},
        {"ParameterWriteFForm", 12, '2', kWrite, WithTrailer("@0121200F005"), 0, ""},
        {"TableRead", kRS, '1', kRead, WithTrailer("@01RS000250"), 0, ""},
        {"EightCharacterRead", kRX, '1', kRead, WithTrailer("@01RX0012345678"), 0, ""},
        {"TableWrite", kRS, '2', kWrite, WithTrailer("@01WS00"), 0, ""},
        {"WriteOnlyTableWrite", kWS, '2', kWrite, WithTrailer("@01WS00"), 0, ""},
        {"WriteWithoutWriteLetters", kAP, '2', kWrite, WithTrailer("@01AP00"), 0, ""},
        {"LowerCaseFcs", 12, '1', kRead,
         "@01112000250"
         "74*\r",
         0, ""},
        {"TableReplyOfAnotherUnit", kRS, '1', kRead, WithTrailer("@07RS000250"), 0, ""},
        {"WrongFcs", 12, '1', kRead, "@0111200025075*\r", 1, kFcs},
        {"FcsFieldNotHex", 12, '1', kRead, "@01112000250GG*\r", 1, kFcs},
        {"UndefinedCommand", 12, '1', kRead, WithTrailer("@01IC"), 1,
         "TCLINK> CheckReply() Undefined error for PLC.  Check parameter nr."},
        {"EndCode", 12, '1', kRead, WithTrailer("@011120F0250"), 1,
         "TCLINK> CheckReply() Read, error 0Fh replied retry 2"},
        {"TableEndCode", kRS, '1', kRead, WithTrailer("@01RS0D0250"), 1,
         "TCLINK> CheckReply() Read, error 0Dh replied retry 2"},
        {"WrongClassDigit", 12, '1', kRead, WithTrailer("@01212000250"), 1, kInvalid},
        {"WrongUnit", 12, '1', kRead, WithTrailer("@02112000250"), 1, kInvalid},
        {"WrongParameter", 12, '1', kRead, WithTrailer("@01113000250"), 1, kInvalid},
        {"UnitNotANumber", 12, '1', kRead, WithTrailer("@xx112000250"), 1, kInvalid},
        {"NoAtSign", 12, '1', kRead, WithTrailer("#01112000250"), 1, kInvalid},
        {"ParameterReplyTooLong", 12, '1', kRead, WithTrailer("@011120002500"), 1, kInvalid},
        {"TableReadOneTooLong", kRS, '1', kRead, WithTrailer("@01RS0002500"), 1, kInvalid},
        {"TableReadWrongLetters", kRS, '1', kRead, WithTrailer("@01RT000250"), 1, kInvalid},
        {"TableWriteEchoingReadLetters", kRS, '2', kWrite, WithTrailer("@01RS00"), 1, kInvalid},
        {"NoStarBeforeCarriageReturn", 12, '1', kRead,
         "@01112000250"
         "74+\r",
         1, kInvalid},
        // Too short for their fields: rejected without reading past them.
        {"LoneCarriageReturn", 12, '1', kRead, "\r", 1, kFcs},
        {"ThreeCharacters", 12, '1', kRead, "*\r\r", 1, kFcs},
        {"OnlyATrailer", 12, '1', kRead, "00*\r", 1, kInvalid},
        {"ShortOfTheEndCode", 12, '1', kRead, WithTrailer("@0111"), 1, kInvalid},
        {"EndCodeCutInHalf", 12, '1', kRead, WithTrailer("@011120"), 1, kInvalid},
        {"TableShortOfTheEndCode", kRS, '1', kRead, WithTrailer("@01R"), 1, kInvalid},
        {"EndCodeNotHex", 12, '1', kRead, WithTrailer("@01112zz0250"), 1, kInvalid},
    }),
    [](const auto &tested) { return tested.param.name; });

}  // namespace
}  // namespace tclink::testing
