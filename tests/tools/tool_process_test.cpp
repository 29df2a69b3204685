// The tclink command run as a process against simulated controllers on a
// pseudo-terminal, named through a TCLINK_PORTS directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_tool.h"
#include "simulator.h"

namespace tclink::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

// Unit 1 holds the values the cases read and write, and unit 2 exists with defaults; unit 9 is
// absent, so any gate starting "09" gets no reply.
class SimulatedLine : public ::testing::Test {
protected:
    void SetUp() override {
        // With no directory the link would be made at "/line", so the test stops here.
        ASSERT_FALSE(ports_.Path().empty());
        sim_.AddUnit(1);
        sim_.Set(1, "P5", 250);
        sim_.Set(1, "P7", -12);
        sim_.SetText(1, "P8", "0x00FA");
        sim_.Set(1, "S14", 35);
        sim_.SetReadOnly(1, "S14");  // reports its value; a writable one takes the read's field
        sim_.Set(1, "RS", 1234);
        // An undefined P50 makes a read of 0150 come back as "Undefined error for PLC".
        sim_.SetDefined(1, "P50", false);
        sim_.AddUnit(2);
        sim_.OpenPty();
        sim_.CreateLink(ports_.Path() + "/line");
        sim_.Start();
    }

    ToolRun Tool(std::vector<std::string> args, seconds limit = seconds(60)) {
        // TCLINK_PORTS names the directory holding "line", and TCLINK_PORT is given empty, which
        // is the setting under which NoPort expects "no port given".
        return RunTool(args, {"TCLINK_PORTS=" + ports_.Path(), "TCLINK_PORT="}, limit);
    }

    TempDir ports_;
    sim::Simulator sim_;
};

// --- read

struct ReadCase {
    // name labels the instance, address is typed on the command line, and shown is the text
    // expected after it.
    const char *name;
    const char *address;
    const char *shown;
};

// The first two digits name the unit and the next two the item, so 0105 is unit 1 P5. H shows the
// word in hex and Bn picks bit n: 0x00FA is 11111010, so bit 1 reads 1 and bit 0 reads 0. 01S114
// reaches S14, and 01XRS reaches RS.
const std::vector<ReadCase> kReadCases = {
    {"Decimal", "0105", "250"},        {"Negative", "0107", "-12"},
    {"HexSuffix", "0108H", "0x00FA"},  {"BitSet", "0108HB1", "1"},
    {"BitClear", "0108HB0", "0"},      {"SpecialCommand", "01S114", "35"},
    {"TableCommand", "01XRS", "1234"},
};

// Failure messages and instance names show the case name instead of a byte dump of the struct.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadTest : public SimulatedLine, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, ShowsTheValueAsTheGateSays) {
    const ToolRun run = Tool({"read", "-p", "line", GetParam().address});
    ASSERT_EQ(run.status, 0) << run.err;
    // One line per gate: the address as typed, two spaces, then the value.
    EXPECT_EQ(run.out, std::string(GetParam().address) + "  " + GetParam().shown + "\n");
}

// Each instance is named after its case, such as
// Gates/ReadTest.ShowsTheValueAsTheGateSays/Decimal.
INSTANTIATE_TEST_SUITE_P(Gates, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(SimulatedLine, ReadsSeveralGatesAsJson) {
    const ToolRun run = Tool({"--json", "read", "-p", "line", "0105", "0108H"});
    ASSERT_EQ(run.status, 0) << run.err;
    // With --json, read prints one array holding one element per gate, in command-line order.
    const auto doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["gate"], "0105");
    EXPECT_EQ(doc[0]["value"], 250);
    EXPECT_EQ(doc[1]["value"], 250);  // 0x00FA, unsigned for a hex gate
}

// --- write

struct WriteCase {
    const char *name;
    const char *assignment;
    const char *item;
    int stored;
};

// Bit writes change a single bit of the stored word: setting bit 0 of 0x00FA gives 0x00FB, and
// clearing bit 1 gives 0x00F8. -1999 and 9999 are the ends of the decimal range that
// DecimalOutOfRange tests.
const std::vector<WriteCase> kWriteCases = {
    {"Decimal", "0105=9999", "P5", 9999},
    {"NegativeBelowThousand", "0105=-1999", "P5", -1999},
    {"HexDigits", "0105H=0x0abc", "P5", 0x0ABC},
    {"SetsOneBit", "0108HB0=1", "P8", 0x00FB},
    {"ClearsOneBit", "0108HB1=0", "P8", 0x00F8},
    {"SpecialCommand", "01S105=77", "S5", 77},
    {"TableCommand", "01XRS=42", "RS", 42},
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class WriteTest : public SimulatedLine, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTest, StoresTheValueInTheController) {
    const ToolRun run = Tool({"write", "-p", "line", GetParam().assignment});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("written"), std::string::npos) << run.out;
    // The simulator is read directly, so the check does not rely on the tool reading the value
    // back.
    EXPECT_EQ(sim_.Get(1, GetParam().item), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Gates, WriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto &param) { return std::string(param.param.name); });

// --- each mistake: one sentence, one exit status

enum class Setup { kNone, kHoldLine, kPlainFileEntry, kDanglingEntry };

// status is the exact exit code, and sentence only has to appear somewhere in stderr.
struct ErrorCase {
    const char *name;
    Setup setup;
    std::vector<std::string> args;
    int status;
    const char *sentence;
};

// In this table, refused addresses, refused values and errors reported by the driver exit 1; port
// and reply failures exit 2; usage mistakes exit 64; and a driver that cannot be loaded exits 3.
const std::vector<ErrorCase> kErrorCases = {
    {"UnknownPort",
     Setup::kNone,
     {"read", "-p", "nosuchtty", "0105"},
     2,
     "tclink: port nosuchtty (/dev/nosuchtty): no such device"},
    {"BusyPort",
     Setup::kHoldLine,
     {"read", "-p", "line", "0105"},
     2,
     "is busy: another program holds it open"},
    {"NotASerialDevice",
     Setup::kPlainFileEntry,
     {"read", "-p", "plain", "0105"},
     2,
     "is not a serial device"},
    {"EntryLeadsNowhere",
     Setup::kDanglingEntry,
     {"read", "-p", "gone", "0105"},
     2,
     "leads to /nonexistent/tty, which does not exist"},
    {"RefusedAddress",
     Setup::kNone,
     {"read", "-p", "line", "01XZZ"},
     1,
     "tclink: address '01XZZ' refused: Illegal PLC type in '01XZZ'"},
    {"BitNumberTooLarge",
     Setup::kNone,
     {"write", "-p", "line", "0105B16=1"},
     1,
     "address '0105B16' refused: Bit number too large"},
    {"ResetWithoutConsent",
     Setup::kNone,
     {"read", "-p", "line", "01S011"},
     1,
     "address '01S011' resets unit 1; add --allow-reset"},
    {"DecimalOutOfRange",
     Setup::kNone,
     {"write", "-p", "line", "0105=10000"},
     1,
     "the value 10000 does not fit gate 0105: decimal gates take -1999 to 9999"},
    {"HexOutOfRange",
     Setup::kNone,
     {"write", "-p", "line", "0105H=0x10000"},
     1,
     "does not fit gate 0105H: it takes 0x0000 to 0xFFFF"},
    {"BitValueNotZeroOrOne",
     Setup::kNone,
     {"write", "-p", "line", "0105B3=2"},
     1,
     "gate 0105B3 is a bit: its value is 0 or 1"},
    {"ValueNotANumber",
     Setup::kNone,
     {"write", "-p", "line", "0105=hot"},
     64,
     "the value 'hot' for gate 0105 is not a decimal number"},
    {"WriteWithoutValue",
     Setup::kNone,
     {"write", "-p", "line", "0105"},
     64,
     "'0105' gives no value"},
    {"SilentController",
     Setup::kNone,
     {"read", "-p", "line", "-t", "50", "0905"},
     2,
     "cannot read 0905: unit 9 did not answer on port line (Nothing replied)"},
    {"UndefinedParameter",
     Setup::kNone,
     {"read", "-p", "line", "0150"},
     1,
     "cannot read 0150: Undefined error for PLC"},
    {"ReadOfWriteOnlyCommand",
     Setup::kNone,
     {"read", "-p", "line", "01XAP"},
     1,
     "cannot read 01XAP: Illegal read operation"},
    {"NoPort", Setup::kNone, {"read", "0105"}, 64, "no port given"},
    {"LongPathOfNoDevice",
     Setup::kNone,
     {"read", "-p", "/dev/ttyUSB10", "0105"},
     2,
     "port /dev/ttyUSB10: no such device"},
    {"UnknownParity",
     Setup::kNone,
     {"read", "-p", "line", "--parity", "high", "0105"},
     64,
     "parity"},
    {"BaudBeyondSixteenBits",
     Setup::kNone,
     {"read", "-p", "line", "-b", "115200", "0105"},
     64,
     "baud rate 115200 is out of the driver's range"},
    {"ZeroTimeout",
     Setup::kNone,
     {"read", "-p", "line", "-t", "0", "0105"},
     64,
     "time-out of 0 ms"},
    {"TimeoutBeyondTheDriver",
     Setup::kNone,
     {"read", "-p", "line", "-t", "4294967295", "0105"},
     64,
     "a reply time-out of 4294967295 ms is more than the driver can wait"},
    {"DurationUnknownUnit",
     Setup::kNone,
     {"poll", "-p", "line", "--duration", "2d", "0105"},
     64,
     "the duration '2d' is not a time such as 500ms, 2s, 1.5, 10m or 1h"},
    {"WideIsCsv",
     Setup::kNone,
     {"poll", "-p", "line", "--wide", "--format", "json", "0105"},
     64,
     "--wide is a form of CSV"},
    {"BadInterval",
     Setup::kNone,
     {"poll", "-p", "line", "--interval", "soon", "0105"},
     64,
     "the interval 'soon' is not a time"},
    {"NoSubcommand", Setup::kNone, {}, 64, "subcommand"},
    {"DriverMissing",
     Setup::kNone,
     {"--driver", "/nonexistent/libtclink32.so", "info"},
     3,
     "cannot load the driver /nonexistent/libtclink32.so"},
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class ErrorTest : public SimulatedLine, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorTest, SaysWhatIsWrongAndExitsWithItsStatus) {
    const ErrorCase &c = GetParam();
    int held = -1;
    switch (c.setup) {
        case Setup::kHoldLine:
            // The test opens the link itself and takes an exclusive lock without waiting, so the
            // tool finds the port held; O_NOCTTY keeps the pseudo-terminal from becoming the
            // test's controlling terminal.
            held = ::open((ports_.Path() + "/line").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            break;
        case Setup::kPlainFileEntry:
            // A regular file in the ports directory, under the port name the case passes.
            std::ofstream(ports_.Path() + "/plain") << "not a tty\n";
            break;
        case Setup::kDanglingEntry:
            // A symbolic link whose target does not exist, named "gone".
            std::filesystem::create_symlink("/nonexistent/tty", ports_.Path() + "/gone");
            break;
        case Setup::kNone:
            break;
    }
    const ToolRun run = Tool(c.args);
    // The lock is held for the whole run; closing the descriptor releases it.
    if (held >= 0) ::close(held);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.sentence), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto &param) { return std::string(param.param.name); });

// --- the driver's line kept, its meaning and the next step below it

struct DiagnosisCase {
    const char *name;
    const char *fault;  // a simulator fault rule, "" for none
    std::vector<std::string> args;
    const char *driverLine;
    const char *hint;
};

// driverLine is the driver's own message, and hint is the tool's explanation that must follow it;
// fault is a rule handed to the simulator, such as "endcode=14,always".
const std::vector<DiagnosisCase> kDiagnosisCases = {
    {"ReadOnlyEndCode",
     "",
     {"write", "-p", "line", "01S114=3"},
     "error 0Dh replied",
     "end code 0D: the command cannot be executed: the item is read-only"},
    {"FormatEndCode",
     "endcode=14,always",
     {"read", "-p", "line", "0105"},
     "error 14h replied",
     "end code 14: format error"},
    {"NoReply",
     "",
     {"read", "-p", "line", "-t", "30", "0905"},
     "Nothing replied",
     "no reply: check the unit number, the baud rate and parity (tclink scan finds both), the A/B "
     "wiring"},
    {"FrameCheck",
     "fcs,always",
     {"read", "-p", "line", "0105"},
     "FCS error",
     "the baud rate or parity may be wrong, or the line is noisy"},
    {"UnknownParameter",
     "",
     {"read", "-p", "line", "0150"},
     "Undefined error for PLC",
     "the unit does not know this item"},
    {"UnknownCommand",
     "",
     {"parse", "01XZZ"},
     "Illegal PLC type in '01XZZ'",
     "after X comes a two-letter command: AP AS MB MA ME MW R% RB"},
    {"BitBeyondTheWord",
     "",
     {"parse", "0105B16"},
     "Bit number too large",
     "0 to 15 for a parameter or a 4-digit command, 0 to 31 for RL"},
    {"SpecialCommandValue",
     "",
     {"parse", "01S314"},
     "Illegal special command value",
     "a special command is S0, S1 or S2"},
    {"SuffixOrder",
     "",
     {"parse", "01XRLHsB3"},
     "Address string wrong",
     "suffixes come in this order: s (status), H (hexadecimal), Bn (bit)"},
};

void PrintTo(const DiagnosisCase &c, std::ostream *os) { *os << c.name; }

class DiagnosisTest : public SimulatedLine, public ::testing::WithParamInterface<DiagnosisCase> {};

TEST_P(DiagnosisTest, KeepsTheDriversLineAndSaysWhatToDo) {
    const DiagnosisCase &c = GetParam();
    // With S14 read-only, the write to 01S114 is refused with end code 0D.
    sim_.SetReadOnly(1, "S14");
    // An empty string means the simulator answers normally.
    if (*c.fault != '\0') sim_.AddFault(c.fault);
    const ToolRun run = Tool(c.args);
    EXPECT_NE(run.status, 0);
    const auto driver = run.err.find(c.driverLine);
    const auto hint = run.err.find(c.hint);
    EXPECT_NE(driver, std::string::npos) << run.err;
    EXPECT_NE(hint, std::string::npos) << run.err;
    // The driver's line must come before the hint in stderr.
    EXPECT_LT(driver, hint) << run.err;

    // The same, machine-readable.
    std::vector<std::string> args = c.args;
    // --json is a global option, so it goes in front of the subcommand.
    args.insert(args.begin(), "--json");
    const ToolRun json = Tool(args);
    const auto parsed = nlohmann::json::parse(json.out);
    ASSERT_TRUE(parsed.is_array()) << json.out;
    // The hint belongs to the last element of the array, which is the gate that failed.
    EXPECT_NE(parsed.back()["hint"].get<std::string>().find(c.hint), std::string::npos) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Causes, DiagnosisTest, ::testing::ValuesIn(kDiagnosisCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(SimulatedLine, JsonStaysValidForEveryOutcome) {
    // Bytes that are not UTF-8 are escaped, not lost.
    const ToolRun parse = Tool({"--json", "parse", "01\xff"});
    EXPECT_EQ(parse.status, 1);
    EXPECT_EQ(nlohmann::json::parse(parse.out)[0]["address"], "01\\xFF");
    // A refusal before any exchange, and a usage error: an object with the error.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--json", "read", "-p", "line", "01XZZ"},
                                               {"--json", "read", "-p", "line"},
                                               {"--json", "read", "-p", "nosuchtty", "0105"}}) {
        const ToolRun run = Tool(args);
        EXPECT_NE(run.status, 0);
        const auto parsed = nlohmann::json::parse(run.out);
        EXPECT_TRUE(parsed.contains("error")) << run.out;
        EXPECT_EQ(parsed["status"], run.status);
    }
}

TEST_F(SimulatedLine, SaysWhenThePortsDirectoryIsNoDirectory) {
    const std::string file = ports_.Path() + "/line-file";
    // A regular file where TCLINK_PORTS expects a directory.
    std::ofstream(file) << "line=/dev/ttyUSB0\n";
    const ToolRun run =
        RunTool({"read", "-p", "line", "0105"}, {"TCLINK_PORTS=" + file, "TCLINK_PORT="});
    EXPECT_NE(run.err.find("TCLINK_PORTS=" + file + " is not a directory"), std::string::npos)
        << run.err;
}

TEST_F(SimulatedLine, WideCsvHasARowPerCycleAndAColumnPerGate) {
    // Three cycles give a header and three rows. The label contains a comma, so its header cell is
    // quoted; 0905 never answers, which leaves its cells empty and sets the exit status to 2.
    const ToolRun run = Tool({"-q", "poll", "-p", "line", "-t", "30", "--interval", "0.05s", "-n",
                              "3", "--wide", "0105=set point, high", "0905", "0108H"});
    EXPECT_EQ(run.status, 2) << "unit 9 was never read: " << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "time,\"0105 set point, high\",0905,0108H");
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], MatchesRegex("20[0-9-]+T[0-9:.]+Z,250,,0x00FA")) << run.out;
    }
}

TEST_F(SimulatedLine, TellsItsVersion) {
    const ToolRun run = Tool({"--version"});
    EXPECT_EQ(run.status, 0);
    // The pattern has to match the whole output, trailing newline included.
    EXPECT_THAT(run.out, MatchesRegex("tclink [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

TEST_F(SimulatedLine, RefusedAddressStopsBeforeThePortIsOpened) {
    // "0105s" is refused, so not even the valid 0105 before it may be sent: the request count must
    // stay the same, and nothing is printed.
    const std::size_t before = sim_.Requests();
    const ToolRun run = Tool({"read", "-p", "line", "0105", "0105s"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sim_.Requests(), before);
}

TEST_F(SimulatedLine, ShowsTheDriversWarningsByDefaultAndNoneWhenQuiet) {
    const ToolRun shown = Tool({"read", "-p", "line", "0105"});
    EXPECT_EQ(shown.err.find("no initfile found"), std::string::npos)
        << "the usual case: shown with -v";
    EXPECT_EQ(shown.err.find("GetDrvInfo"), std::string::npos) << "information lines need -v";
    // No "gone" exists in this fixture's ports directory, so the driver fails to open the port,
    // and its warning appears without -v.
    const ToolRun missing = Tool({"read", "-p", "gone", "0105"});
    EXPECT_NE(missing.err.find("TCLINK> ColdStart() error opening COM port"), std::string::npos);
    const ToolRun quiet = Tool({"-q", "read", "-p", "line", "0105"});
    // -q leaves stderr completely empty, the driver's lines included.
    EXPECT_EQ(quiet.err, "");
    const ToolRun trace = Tool({"-v", "read", "-p", "line", "0105"});
    // -v adds the driver's TCLINK> information lines.
    EXPECT_NE(trace.err.find("TCLINK> ColdStart() installation OK!"), std::string::npos);
    EXPECT_NE(trace.err.find("TCLINK> ColdStart() Warning, no initfile found"), std::string::npos);
}

// --- poll

TEST_F(SimulatedLine, PollsAsCsvWithTimestampsWhenNotOnATerminal) {
    // stdout is a pipe, so poll writes CSV: a header plus two rows per cycle for three cycles
    // gives seven lines, with 0105 on the odd lines and 0905 on the even ones.
    const ToolRun run = Tool(
        {"-q", "poll", "-p", "line", "-t", "50", "--interval", "200ms", "-n", "3", "0105", "0905"});
    ASSERT_EQ(run.status, 2) << "unit 9 never answered: " << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[0], "time,gate,value,status,reason");
    for (size_t i = 1; i < lines.size(); i += 2) {
        EXPECT_THAT(
            lines[i],
            MatchesRegex(
                R"([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]Z,0105,250,0,)"));
        EXPECT_THAT(lines[i + 1], EndsWith(",0905,,2,Nothing replied"));
    }
    // Three cycles 200 ms apart span at least two intervals, i.e. more than 400 ms.
    EXPECT_GT(run.elapsed, milliseconds(400));  // three cycles, 200 ms apart
}

TEST_F(SimulatedLine, PollsAsJsonLines) {
    // Each sample is a JSON object on its own line, not an element of an array, so every line is
    // parsed separately.
    const ToolRun run =
        Tool({"-q", "--json", "poll", "-p", "line", "--interval", "100ms", "-n", "2", "0108H"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    for (const auto &line : lines) {
        const auto sample = nlohmann::json::parse(line);
        EXPECT_EQ(sample["gate"], "0108H");
        EXPECT_EQ(sample["value"], 250);
        EXPECT_EQ(sample["status"], 0);
        EXPECT_TRUE(sample["time"].is_string());
    }
}

TEST_F(SimulatedLine, PollEndsAfterItsDuration) {
    // One second at 100 ms intervals; at least four lines are required, a bound that leaves room
    // for a slow machine.
    const ToolRun run =
        Tool({"-q", "poll", "-p", "line", "--interval", "100ms", "--duration", "1s", "0105"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.elapsed, milliseconds(900));
    EXPECT_LT(run.elapsed, seconds(30));
    EXPECT_GE(Lines(run.out).size(), 4u);
}

// --- info, parse, demo

TEST(ToolCommand, InfoShowsTheBannerInUtf8AndTheLineDefaults) {
    // No fixture: info opens no port. The banner's box-drawing characters must come out as UTF-8.
    const ToolRun run = RunTool({"info"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("╔═════"), std::string::npos);
    EXPECT_NE(run.out.find("║  TCLINK :  E5..K digital"), std::string::npos);
    EXPECT_NE(run.out.find("9600 baud, 7 data bits, even parity, 2 stop bits"), std::string::npos);
    EXPECT_NE(run.out.find("reply time-out  40 ms"), std::string::npos);
}

TEST(ToolCommand, ParseShowsTheGateAddressAndTheDriversRefusal) {
    // The third address gives H before s, against the order s, H, Bn, so it is refused and the
    // exit status is 1.
    const ToolRun run = RunTool({"--json", "parse", "01S214sHB15", "01XR%02", "0105Hs"});
    EXPECT_EQ(run.status, 1);
    const auto doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0]["unit"], 1);
    EXPECT_EQ(doc[0]["flags"], 3);
    EXPECT_EQ(doc[0]["code"], 398);
    EXPECT_EQ(doc[0]["bit"], 15);
    EXPECT_EQ(doc[0]["width"], 1);
    EXPECT_EQ(doc[0]["meaning"], "special command 2, parameter 14");
    EXPECT_EQ(doc[1]["code"], 519);
    EXPECT_EQ(doc[1]["meaning"], "command R%, data code 2 (read/write)");
    EXPECT_EQ(doc[2]["accepted"], false);
    EXPECT_EQ(doc[2]["reason"], "Address string wrong in '0105Hs'");
}

TEST(ToolCommand, DemoRunsFromStartToFinishWithinItsTime) {
    // The 90 s limit covers the demo's three seconds plus its start-up; the run has to take
    // between 3 and 60 seconds.
    const ToolRun run = RunTool({"demo", "--seconds", "3"}, {}, seconds(90));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_GT(run.elapsed, seconds(3));
    EXPECT_LT(run.elapsed, seconds(60));
    EXPECT_NE(run.out.find("Reading 0101 back: 60  (the new set point took effect)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("-> @01201"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" reads, 0 failed."), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tclink::testing
