// Each fault kind on the wire, and how rules pick the requests they act on.
#include <gtest/gtest.h>

#include <algorithm>

#include "simulator.h"

namespace tclink::sim {
namespace {

// A read of P12 on unit 1, framed with its trailer.
const std::string kRead12 = WithTrailer("@011120000");  // P12 of unit 1 holds 250
// kGood is WithTrailer("@01112000250") written out, with check sequence 74, so replies can be
// compared byte for byte.
const std::string kGood = "@0111200025074*\r";

// One fault rule and the exact reply it must produce for kRead12, with the delay in milliseconds.
struct FaultCase {
    const char *name;
    const char *rule;
    std::string bytes;  // what goes back; empty: nothing
    int delayMs;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class FaultKinds : public ::testing::TestWithParam<FaultCase> {
protected:
    FaultKinds() {
        sim.AddUnit(1);
        sim.Set(1, "P12", 250);
    }
    Simulator sim;
};

// Shaped gives whether anything is sent, the bytes and the delay. A rule without count or always
// acts on one request, so the next exchange is plain again.
TEST_P(FaultKinds, ShapeTheNextReplyOnly) {
    const FaultCase &c = GetParam();
    sim.AddFault(c.rule);
    Shaped s = sim.Exchange(kRead12);
    EXPECT_EQ(s.send, !c.bytes.empty());
    EXPECT_EQ(s.bytes, c.bytes);
    EXPECT_EQ(s.delay, std::chrono::milliseconds(c.delayMs));
    // Rules act once by default.
    Shaped next = sim.Exchange(kRead12);
    EXPECT_EQ(next.bytes, kGood);
    EXPECT_EQ(next.delay, std::chrono::milliseconds(0));
}

// WrongFcs differs from kGood only in the check sequence, 75 instead of 74. cut=N keeps the first
// N bytes, so cut=15 of the 16-byte reply drops only the CR. The wrong-* kinds alter one field and
// carry a recomputed trailer.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultKinds,
    ::testing::Values(FaultCase{"WrongFcs", "fcs", "@0111200025075*\r", 0},
                      FaultCase{"EndCode", "endcode=0F", WithTrailer("@011120F0250"), 0},
                      FaultCase{"Undefined", "ic", "@01IC4B*\r", 0},
                      FaultCase{"NoReply", "drop", "", 0},
                      FaultCase{"CutAfter5", "cut=5", "@0111", 0},
                      FaultCase{"CutBeforeCR", "cut=15", "@0111200025074*", 0},
                      FaultCase{"Delay", "delay=250", kGood, 250},
                      FaultCase{"WrongUnit", "wrong-unit", WithTrailer("@02112000250"), 0},
                      FaultCase{"WrongClass", "wrong-class", WithTrailer("@01212000250"), 0},
                      FaultCase{"WrongParam", "wrong-param", WithTrailer("@01113000250"), 0}),
    [](const auto &tp) { return std::string(tp.param.name); });

class Faults : public ::testing::Test {
protected:
    Faults() {
        sim.AddUnit(1);
        sim.AddUnit(2);
        sim.Set(1, "P12", 250);
    }
    Simulator sim;
};

// flood defaults to 200 bytes and contains no CR; an argument sets the length.
TEST_F(Faults, FloodSendsBytesWithoutCR) {
    sim.AddFault("flood");
    Shaped s = sim.Exchange(kRead12);
    EXPECT_EQ(s.bytes.size(), 200u);
    EXPECT_EQ(s.bytes.find('\r'), std::string::npos);
    sim.AddFault("flood=300");
    EXPECT_EQ(sim.Exchange(kRead12).bytes.size(), 300u);
}

// noise=6 puts six bytes without CR in front of the intact reply.
TEST_F(Faults, NoiseComesBeforeTheWholeReply) {
    sim.AddFault("noise=6");
    Shaped s = sim.Exchange(kRead12);
    ASSERT_EQ(s.bytes.size(), 6 + kGood.size());
    EXPECT_EQ(s.bytes.substr(6), kGood);
    EXPECT_EQ(s.bytes.substr(0, 6).find('\r'), std::string::npos);
}

// Table commands get the end code after their letters, and wrong-param on RS replaces the letters
// with ZZ.
TEST_F(Faults, TableRepliesGetEndCodeAndLettersAtTheirPlaces) {
    sim.AddFault("endcode=14,cmd=WS");
    EXPECT_EQ(sim.Exchange(WithTrailer("@01WS010250")).bytes, WithTrailer("@01WS14"));
    sim.AddFault("wrong-param,cmd=RS");
    EXPECT_EQ(sim.Exchange(WithTrailer("@01RS01")).bytes, WithTrailer("@01ZZ000250"));
}

// Unit 2 is dropped every time. The first P12 request is skipped, the next two (a class 2 write
// and a read) get IC, and then the count is used up. The cut=3 rule picks the "@013050000"
// request, which leaves "@01".
TEST_F(Faults, RulesSelectByUnitCommandSkipAndCount) {
    sim.AddFault("drop,unit=2,always");
    sim.AddFault("ic,unit=1,cmd=P12,skip=1,count=2");
    sim.AddFault("cut=3,cmd=S5");
    auto sent = [&](const char *frame) { return sim.Exchange(WithTrailer(frame)).bytes; };
    EXPECT_EQ(sent("@021120000"), "");
    EXPECT_EQ(sent("@021120000"), "");
    EXPECT_EQ(sent("@011130000"), WithTrailer("@01113000000"));  // P13: not selected
    EXPECT_EQ(sent("@011120000"), kGood);                        // skipped
    EXPECT_EQ(sent("@012120250"), "@01IC4B*\r");                 // class 2 is P12 too
    EXPECT_EQ(sent("@011120000"), "@01IC4B*\r");
    EXPECT_EQ(sent("@011120000"), kGood);  // count used up
    EXPECT_EQ(sent("@013050000"), "@01");
    sim.ClearFaults();
    // Once the rules are cleared, unit 2 answers again with its unset P12 as 0000.
    EXPECT_EQ(sent("@021120000"), WithTrailer("@02112000000"));
}

// The cut counts the noise too: of the ten bytes, two are noise and eight are the start of the
// reply rewritten to unit 2. The spoiled check sequence falls past the cut.
TEST_F(Faults, FaultsCombine) {
    sim.AddFault("wrong-unit");
    sim.AddFault("fcs");
    sim.AddFault("noise=2");
    sim.AddFault("cut=10");
    Shaped s = sim.Exchange(kRead12);
    EXPECT_EQ(s.bytes.size(), 10u);
    EXPECT_EQ(s.bytes.substr(2), "@0211200");
}

// Random rates are drawn from the seed: the same seed gives the same
// requests hit, on every run and platform.
TEST(FaultRate, SeededPatternRepeats) {
    // Each run uses a fresh simulator, so only the seed decides which of the 400 requests are
    // dropped.
    auto pattern = [](std::uint64_t seed) {
        Simulator sim;
        sim.AddUnit(1);
        sim.Seed(seed);
        sim.AddFault("drop,rate=0.3");
        std::string hits;
        for (int i = 0; i < 400; ++i) hits += sim.Exchange(kRead12).send ? '.' : 'x';
        return hits;
    };
    const std::string a = pattern(42);
    EXPECT_EQ(a, pattern(42));
    EXPECT_NE(a, pattern(43));
    const auto dropped = std::count(a.begin(), a.end(), 'x');
    // 400 requests at rate 0.3 should drop about 120; 60..180 leaves wide room for chance.
    EXPECT_GT(dropped, 60);
    EXPECT_LT(dropped, 180);
}

TEST(FaultText, ParsesAndPrintsBack) {
    // Every field is read from the text, and ToString prints them back in the same order.
    Fault f = Fault::Parse("endcode=0F,unit=3,cmd=RS,skip=2,count=4");
    EXPECT_EQ(f.kind, FaultKind::kEndCode);
    EXPECT_EQ(f.arg, 0x0F);
    EXPECT_EQ(f.unit, 3);
    EXPECT_EQ(f.command, "RS");
    EXPECT_EQ(f.skip, 2);
    EXPECT_EQ(f.count, 4);
    EXPECT_EQ(f.ToString(), "endcode=0F,unit=3,cmd=RS,skip=2,count=4");
    EXPECT_EQ(Fault::Parse("delay=20,rate=0.5").count, 0);  // a rate acts without end
    // Refused: empty or unknown kinds, a missing or unexpected argument, an end code longer than
    // two hex digits, a non-numeric unit, a rate above 1, an unknown key and a negative delay.
    for (const char *bad : {"", "boom", "cut", "fcs=3", "endcode=ABC", "drop,unit=x", "drop,rate=2",
                            "drop,color=red", "delay=-1"}) {
        EXPECT_THROW(Fault::Parse(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace tclink::sim
