// How the simulated units answer requests: exact replies, write then read
// back, the table commands, refusals, resets and the process value.
#include <gtest/gtest.h>

#include <sstream>

#include "sim_config.h"
#include "simulator.h"

namespace tclink::sim {
namespace {

// Runs one exchange straight through Exchange, with no device involved. The frame gets its trailer
// first. A result with send false becomes "(none)", so tables can expect silence.
std::string Answer(Simulator &sim, std::string_view frame) {
    Shaped s = sim.Exchange(WithTrailer(frame));
    return s.send ? s.bytes : std::string("(none)");
}

// The frame of a reply without its trailer, after checking the trailer.
std::string Body(const std::string &reply) {
    // A reply needs at least four characters: two FCS characters, "*" and CR. Body checks the
    // "*\r" literally, strips the last four characters, then rebuilds the trailer with
    // WithTrailer. For example, "@0111200025074*\r" gives "@01112000250". A trailer that does not
    // match is reported as "(bad FCS)".
    if (reply.size() < 4 || reply.compare(reply.size() - 2, 2, "*\r") != 0)
        return "(bad trailer) " + reply;
    std::string body = reply.substr(0, reply.size() - 4);
    if (WithTrailer(body) != reply) return "(bad FCS) " + reply;
    return body;
}

// Units 1, 2 and 3 are on the line. Only unit 1 gets P12 and RS of 250 and the RX text. Units 2
// and 3 keep their defaults, which tests use when they need an untouched unit.
class Units : public ::testing::Test {
protected:
    void SetUp() override {
        for (int u : {1, 2, 3}) sim.AddUnit(u);
        sim.Set(1, "P12", 250);
        sim.Set(1, "RS", 250);
        sim.SetText(1, "RX", "1234 5678");
    }
    Simulator sim;
};

struct Exchange {
    const char *name;
    const char *request;  // frame without trailer
    const char *reply;    // whole reply on the wire
};
// gtest finds this overload and prints the case by its name rather than by its fields.
void PrintTo(const Exchange &c, std::ostream *os) { *os << c.name; }

class KnownExchanges : public Units, public ::testing::WithParamInterface<Exchange> {};

TEST_P(KnownExchanges, ReplyByteForByte) {
    EXPECT_EQ(Answer(sim, GetParam().request), GetParam().reply);
}

// The lambda turns each case name into the test-name suffix, so names must be unique and made of
// identifier characters.
INSTANTIATE_TEST_SUITE_P(
    Frames, KnownExchanges,
    ::testing::Values(Exchange{"ReadParam", "@011120000", "@0111200025074*\r"},
                      Exchange{"WriteParam", "@012120250", "@0121200025077*\r"},
                      Exchange{"WriteMinus5", "@01212F005", "@0121200F00503*\r"},
                      Exchange{"ReadRS", "@01RS01", "@01RS00025047*\r"},
                      Exchange{"ReadRX", "@01RX01", "@01RX001234567843*\r"},
                      Exchange{"WriteWS", "@01WS010250", "@01WS0045*\r"},
                      Exchange{"Undefined", "@01ZZ01", "@01IC4B*\r"},
                      Exchange{"Reset", "@023110000", "@0231100000071*\r"},
                      Exchange{"WriteAP", "@01AP01", "@01AP0050*\r"},
                      // Unit 0 and unit 99 are not on the line.
                      Exchange{"AbsentUnit", "@991120000", "(none)"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// Each case pairs the field as written with the number Get must then report for P34.
class WriteReadBack : public Units,
                      public ::testing::WithParamInterface<std::pair<const char *, int>> {};

// Whatever form a host writes, it reads back the same characters, and the
// numeric view follows the decimal forms first.
TEST_P(WriteReadBack, ParameterKeepsTheWrittenField) {
    // As in the fixture's P12 requests, 1 after the unit number reads and 2 writes, followed by
    // the two-digit parameter number. The reply echoes end code 00 and the field exactly as sent.
    const std::string field = GetParam().first;
    EXPECT_EQ(Body(Answer(sim, "@01234" + field)), "@0123400" + field);
    EXPECT_EQ(Body(Answer(sim, "@011340000")), "@0113400" + field);
    // The numeric view must match the listed pairs. For example, "F005" reads as -5, "A234" as
    // -1234, "FFFF" as -1 and "00FA" as 250, while the stored characters stay as written.
    EXPECT_EQ(sim.Get(1, "P34"), GetParam().second);
    // The table commands W% and R% with data code 01 must also store and return the four
    // characters unchanged.
    EXPECT_EQ(Body(Answer(sim, "@01W%01" + field)), "@01W%00");
    EXPECT_EQ(Body(Answer(sim, "@01R%01")), "@01R%00" + field);
}

INSTANTIATE_TEST_SUITE_P(Fields, WriteReadBack,
                         ::testing::Values(std::make_pair("0250", 250),
                                           std::make_pair("9999", 9999), std::make_pair("F005", -5),
                                           std::make_pair("A234", -1234),
                                           std::make_pair("A999", -1999),
                                           std::make_pair("FFFF", -1), std::make_pair("00FA", 250),
                                           std::make_pair("F000", -4096)),
                         [](const auto &tp) { return std::string(tp.param.first); });

// Writes a different value (1, 2, 3, …) to unit 2 for every writable four-digit command. A value
// that lands in another command's store therefore shows up as a mismatch on read-back.
TEST_F(Units, EveryWriteCommandStoresWhatItsReadCommandReads) {
    int value = 1;
    for (const Command &c : Commands()) {
        if (!(c.access & kWrite) || c.digits != 4) continue;
        const std::string letters(WriteLetters(c));
        // Data codes go out as two characters, "0" and the code, as in "@01RS01".
        const std::string code = "0" + std::to_string(c.dataCode);
        const std::string field = EncodeValue(value++);
        ASSERT_EQ(Body(Answer(sim, "@02" + letters + code + field)), "@02" + letters + "00")
            << letters << code;
        // MB is checked through its stored raw field, not through a read command.
        if (letters == "MB") {
            EXPECT_EQ(sim.GetRaw(2, "MB"), field);
            continue;
        }
        // The read command that shares these write letters.
        std::string read = letters;
        // The read letters are the write letters with a leading R in place of the first letter.
        // For example, WS becomes RS, matching the Item names tested further down.
        read[0] = 'R';
        EXPECT_EQ(Body(Answer(sim, "@02" + read + code)), "@02" + read + "00" + field)
            << letters << code;
    }
}

// Everything except the digits takes 11 characters: "@", unit (2), letters (2), end code (2), FCS
// (2), "*" and CR. For example, "@01RS00025047*\r" is 15 = 11 + 4.
TEST_F(Units, ReadRepliesCarryTheirDigitCount) {
    for (const Command &c : Commands()) {
        if (!(c.access & kRead)) continue;
        const std::string request =
            "@03" + std::string(c.read, 2) + "0" + std::to_string(c.dataCode);
        EXPECT_EQ(Answer(sim, request).size(), 11u + static_cast<std::size_t>(c.digits)) << request;
    }
    // RU carries five digits, and a raw field set directly comes back verbatim.
    sim.SetRaw(3, "RU", "12345");
    EXPECT_EQ(Body(Answer(sim, "@03RU01")), "@03RU0012345");
}

// Commands without data are answered with end code 00 only. Each letter pair is sent once here, so
// its write count is exactly 1.
TEST_F(Units, CommandsWithoutDataAreCountedAndEchoed) {
    for (const char *letters : {"AP", "AS", "MA", "ME", "MW"}) {
        EXPECT_EQ(Body(Answer(sim, std::string("@01") + letters + "01")),
                  std::string("@01") + letters + "00");
        EXPECT_EQ(sim.Writes(1, letters), 1u);
    }
}

struct Refusal {
    const char *name;
    const char *request;
    const char *reply;  // frame without trailer, or "(none)"
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

// On top of the Units setup, P50 and RV are made absent and WS read-only on unit 1.
class Refusals : public Units, public ::testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override {
        Units::SetUp();
        sim.SetDefined(1, "P50", false);
        sim.SetDefined(1, "RV", false);
        sim.SetReadOnly(1, "WS");
    }
};

TEST_P(Refusals, Answer) {
    std::string reply = Answer(sim, GetParam().request);
    // "(none)" is compared unchanged, because Body would turn it into a bad-trailer message.
    EXPECT_EQ(reply == "(none)" ? reply : Body(reply), GetParam().reply);
}

// Refusals come in three layouts. Unknown items give "@01IC". Command frames keep their letters
// and add the end code, as in "@01WS0D". Parameter frames keep class and number, add the end code,
// then "0000", as in "@01212140000". A frame as short as "@01" gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refusals,
    ::testing::Values(Refusal{"UnknownLetters", "@01ZZ01", "@01IC"},
                      Refusal{"UnknownDataCode", "@01RS02", "@01IC"},
                      Refusal{"LowerCaseLetters", "@01rs01", "@01IC"},
                      Refusal{"UnknownClass", "@014120000", "@01IC"},
                      Refusal{"AbsentParameter", "@011500000", "@01IC"},
                      Refusal{"AbsentCommand", "@01RV01", "@01IC"},
                      Refusal{"ReadOnlyParameter", "@012000010", "@012000D0000"},
                      Refusal{"ReadOnlyCommand", "@01WS010001", "@01WS0D"},
                      Refusal{"ReadOnlyTableCommandRX", "@01RX011234", "@01RX14"},
                      Refusal{"WriteWithoutValue", "@01W%01", "@01W%14"},
                      Refusal{"DataForNoDataCommand", "@01AP010001", "@01AP14"},
                      Refusal{"MBWithoutValue", "@01MB01", "@01MB14"},
                      Refusal{"ReadWithData", "@01RS010250", "@01RS14"},
                      Refusal{"BadValueField", "@01212XY12", "@01212140000"},
                      Refusal{"ReadWithValueField", "@011120001", "@01112140000"},
                      Refusal{"ShortParameterFrame", "@01112000", "@01112140000"},
                      Refusal{"TooShortToEcho", "@01", "(none)"}),
    [](const auto &tp) { return std::string(tp.param.name); });

// The transcript test shows "@01112000073*\r" as the correctly trailed request. Changing 73 to 72
// draws end code 13, laid out like the request: a parameter frame keeps its "0000" field, while a
// command frame ends at the code.
TEST_F(Units, BadFcsIsAnsweredWithEndCode13InTheRequestsLayout) {
    EXPECT_EQ(Body(sim.Exchange("@01112000072*\r").bytes),
              "@0111213"
              "0000");
    EXPECT_EQ(Body(sim.Exchange("@01RS0140*\r").bytes), "@01RS13");
    // Without "*" there is no trailer to check: a format error.
    EXPECT_EQ(Body(sim.Exchange("@01112000073\r").bytes),
              "@0111214"
              "0000");
}

TEST_F(Units, NoiseBeforeTheStartCharacterIsIgnored) {
    // The noise holds its own "@", ended by a line feed. Only the later frame with a valid trailer
    // is answered.
    EXPECT_EQ(Body(sim.Exchange(std::string("\x01zz@*\n") + WithTrailer("@011120000")).bytes),
              "@01112000250");
    // Input with no "@" at all produces no reply.
    EXPECT_FALSE(sim.Exchange("no start character\r").send);
}

// On unit 3, class 3 with number 05 sets S5 from the value field. The reply's field reports the
// value the unit now holds: 250.
TEST_F(Units, SpecialCommandFieldSetsAndTheReplyCarriesTheValueHeld) {
    EXPECT_EQ(Body(Answer(sim, "@033050250")),
              "@0330500"
              "0250");
    EXPECT_EQ(sim.Get(3, "S5"), 250);
    // A read with special command value 1 is the same frame as a write of 1.
    EXPECT_EQ(Body(Answer(sim, "@033050001")),
              "@0330500"
              "0001");
    // A read-only special command only reports; values 0..2 select.
    sim.Set(3, "S14", 1234);
    sim.SetReadOnly(3, "S14");
    // S14 is read-only. Value 2 lies in 0..2, so it reports the held 1234. Value 250 lies outside
    // that range and is refused with 0D and a zero field.
    EXPECT_EQ(Body(Answer(sim, "@033140002")),
              "@0331400"
              "1234");
    EXPECT_EQ(Body(Answer(sim, "@033140250")),
              "@033140D"
              "0000");
}

// The Model is driven with explicit times, so no real waiting happens. The reset silences only
// unit 2: unit 3 answers at 10 ms. Unit 2 answers again at exactly 500 ms, but not at 499 ms.
TEST(Restart, UnitIsSilentForTheRestartTimeAfterAReset) {
    Model m;
    m.AddUnit(2);
    m.AddUnit(3);
    m.SetRestartTime(std::chrono::milliseconds(500));
    const auto t0 = Clock::now();
    const std::string read = WithTrailer("@021120000");
    EXPECT_TRUE(m.Handle(WithTrailer("@023110000"), t0).answered);
    EXPECT_FALSE(m.Handle(read, t0 + std::chrono::milliseconds(499)).answered);
    EXPECT_TRUE(m.Handle(WithTrailer("@031120000"), t0 + std::chrono::milliseconds(10)).answered);
    EXPECT_TRUE(m.Restarting(2, t0 + std::chrono::milliseconds(499)));
    EXPECT_TRUE(m.Handle(read, t0 + std::chrono::milliseconds(500)).answered);
}

TEST(ProcessValue, ApproachesTheSetPointAtItsRateWithoutOvershoot) {
    Model m;
    m.AddUnit(1);  // P0 = 20 moving toward P1 = 100 at 1 per second
    const auto t0 = Clock::now();
    const Item pv = Item::Parse("P0"), sp = Item::Parse("P1");
    m.Advance(t0);
    m.Advance(t0 + std::chrono::seconds(10));
    // 10 s at 1 per second moves P0 from 20 to 30. At 500 s the unclamped value would be 520, but
    // it stops at the set point of 100.
    EXPECT_EQ(m.Value(1, pv), 30);
    m.Advance(t0 + std::chrono::seconds(500));
    EXPECT_EQ(m.Value(1, pv), 100);
    m.SetValue(1, sp, -50);
    // Handle moves the value up to its own time. From 100 toward -50, the 20 s since the last
    // Advance bring it to 80, which is the field in the reply.
    EXPECT_EQ(m.Handle(WithTrailer("@011000000"), t0 + std::chrono::seconds(520)).frame,
              "@01100"
              "00"
              "0080");
    // A value set from outside is taken up and moved on from.
    m.SetValue(1, pv, -45);
    m.Advance(t0 + std::chrono::seconds(521));
    m.Advance(t0 + std::chrono::seconds(523));
    // The Advance at 521 s takes up -45 without moving it. Only the two seconds to 523 s count,
    // giving -47. Counting from 520 s would give -48.
    EXPECT_EQ(m.Value(1, pv), -47);
    // Another process on a table command, fast.
    m.SetProcess(1, Item::Parse("RX"), Item::Parse("RS"), 100.0);
    m.SetValue(1, Item::Parse("RS"), 1000);
    m.Advance(t0 + std::chrono::seconds(530));
    m.Advance(t0 + std::chrono::seconds(535));
    // Between the Advance calls at 530 s and 535 s, RX moves 5 × 100 = 500 from zero toward RS =
    // 1000.
    EXPECT_EQ(m.Value(1, Item::Parse("RX")), 500);
}

TEST(ItemNames, WriteLettersNameTheStoreTheirReadLettersRead) {
    // A name without a data code takes 1, and write letters map to the read store they share.
    EXPECT_EQ(Item::Parse("WS").Name(), "RS1");
    EXPECT_EQ(Item::Parse("W%2").Name(), "R%2");
    EXPECT_EQ(Item::Parse("WI2").Name(), "RI2");
    EXPECT_EQ(Item::Parse("AP").Name(), "AP1");
    EXPECT_EQ(Item::Parse("P7").Name(), "P7");
    // Each of these is refused: a three-digit parameter, an out-of-range RI code, unknown or
    // lower-case letters, an empty name, a lone "S", and data code 0.
    for (const char *bad : {"P100", "RI3", "ZZ", "rs", "", "S", "RS0"}) {
        EXPECT_THROW(Item::Parse(bad), std::invalid_argument) << bad;
    }
}

// Loading the text, dumping it, and loading the dump into a fresh simulator must give the same
// dump. The dump is therefore a fixed point of LoadConfig.
TEST(Config, LoadsAndDumpsTheSameState) {
    std::istringstream text(R"(# line
baud = 19200
format = 8N1
pace = on
turnaround = 2.5
restart = 300
seed = 7
fault = drop,unit=2,count=3
[unit 1-2]
P12 = -1234
RX = 1234 0x00FA
RU = "1234x"
S14 = 0xABCD
readonly = P0 S14
absent = P50-P52 RV
process = P0 RS 2.5
)");
    Simulator a;
    LoadConfig(a, text);
    EXPECT_EQ(a.Timing().baud, 19200);
    EXPECT_EQ(a.Timing().Format(), "8N1");
    // The turnaround is given in milliseconds: 2.5 becomes 2500 µs.
    EXPECT_EQ(a.Timing().turnaround, std::chrono::microseconds(2500));
    // The [unit 1-2] section applies to both units. -1234 is stored as "A234", as in
    // WriteReadBack, and 0x00FA becomes the hex field "00FA" after "1234".
    EXPECT_EQ(a.GetRaw(2, "P12"), "A234");
    EXPECT_EQ(a.GetRaw(2, "RX"), "123400FA");
    EXPECT_EQ(a.GetRaw(1, "RU"), "1234x");
    // 0xABCD is kept as its 16-bit pattern, read back as a signed value.
    EXPECT_EQ(a.Get(1, "S14"), static_cast<std::int16_t>(0xABCD));
    // P51 falls inside the absent range P50-P52, so it is refused with IC.
    EXPECT_EQ(Body(a.Exchange(WithTrailer("@011510000")).bytes), "@01IC");

    const std::string dump = a.Dump();
    Simulator b;
    std::istringstream again(dump);
    LoadConfig(b, again);
    EXPECT_EQ(b.Dump(), dump);
}

TEST(Config, ErrorsNameTheLine) {
    Simulator sim;
    std::istringstream text("[unit 1]\nP12 = 250\nP12 = twelve\n");
    try {
        LoadConfig(sim, text);
        FAIL() << "accepted a bad value";
    } catch (const std::invalid_argument &e) {
        // The third line holds the bad value, and the message must name it.
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
    // The cases, in order: a parameter outside any unit section, unit 100, unknown letters, an
    // unknown format, three fields for RX (which takes two), a value beyond 16 bits, and an
    // unknown fault.
    for (const char *bad : {"P12 = 1\n", "[unit 100]\n", "[unit 1]\nQQ = 1\n", "format = 9X1\n",
                            "[unit 1]\nRX = 1 2 3\n", "[unit 1]\nP1 = 70000\n", "fault = boom\n"}) {
        std::istringstream in(bad);
        Simulator s;
        EXPECT_THROW(LoadConfig(s, in), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace tclink::sim
