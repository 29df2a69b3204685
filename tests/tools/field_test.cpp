// tclink as it is used on a real line: a device path longer than the
// driver's port name, options before the subcommand, and a poll that outlives
// the loss of its port (a simulator process killed and started again).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_tool.h"

namespace tclink::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// std::filesystem::is_empty throws when the path does not exist, so this relies on SetUp having
// created it.
bool DirectoryEmpty(const std::string &path) {
    return std::filesystem::is_empty(std::filesystem::path(path));
}

// Each test gets a fresh TempDir holding the simulator's link, its output files and a tmp
// directory used as TMPDIR.
class FieldTest : public ::testing::Test {
protected:
    // Must run before any tool run, since Environment points TMPDIR here and DirectoryEmpty reads
    // it.
    void SetUp() override {
        std::filesystem::create_directory(Tmp());
        // A by-id path is longer than the 11 characters the driver keeps.
        link_ = dir_.Path() + "/usb-Maker_RS485_Adapter_A1B2C3-if00-port0";
    }

    std::string Tmp() const { return dir_.Path() + "/tmp"; }

    // The private link directory goes under TMPDIR, to be seen removed.
    std::vector<std::string> Environment() const {
        // The runtime directory and the single-port setting are emptied, and TCLINK_PORTS names a
        // directory that is never created. This keeps the test runner's own settings from reaching
        // the tool.
        return {"TMPDIR=" + Tmp(),
                "XDG_RUNTIME_DIR=", "TCLINK_PORT=", "TCLINK_PORTS=" + dir_.Path() + "/none"};
    }

    // Starts the simulator with unit 1 and the given setting, its pseudo-terminal linked at link_.
    // It waits up to 20 s for the /dev/ path the simulator prints. Extra arguments follow these,
    // so a further -u adds a unit. On timeout the expectation fails with the simulator's stderr,
    // but the process is still returned.
    std::unique_ptr<Background> StartSimulator(const std::string &setting, const std::string &name,
                                               std::vector<std::string> more = {}) {
        const std::string out = dir_.Path() + "/" + name + ".out";
        std::vector<std::string> args{"-u", "1", "-s", setting, "-l", link_};
        args.insert(args.end(), more.begin(), more.end());
        auto sim = std::make_unique<Background>(TCLINK_SIM_PATH, args, std::vector<std::string>{},
                                                out, dir_.Path() + "/" + name + ".err");
        EXPECT_TRUE(FileShows(out, "/dev/", seconds(20)))
            << ReadFile(dir_.Path() + "/" + name + ".err");
        return sim;
    }

    TempDir dir_;
    std::string link_;
};

// The same read, with -p, -t and the gate in three orders, must give the same output each time.
TEST_F(FieldTest, LongDevicePathWorksWithOptionsBeforeOrAfterTheSubcommand) {
    auto sim = StartSimulator("1:P5=250", "sim");
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"-p", link_, "read", "0105"},
                                               {"read", "0105", "-p", link_, "-t", "100"},
                                               {"-t", "100", "read", "-p", link_, "0105"}}) {
        const ToolRun run = RunTool(args, Environment());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "0105  250\n");
        // The init-file path is shown only with -v, so a plain read must not mention it.
        EXPECT_THAT(run.err, ::testing::Not(HasSubstr("initfile"))) << "shown only with -v";
    }
    EXPECT_TRUE(DirectoryEmpty(Tmp())) << "the private link directory is left behind";

    // A path that does not exist fails with status 2, names the missing device, and must also
    // leave Tmp() empty.
    const ToolRun missing =
        RunTool({"read", "0105", "-p", dir_.Path() + "/no-such-adapter-here"}, Environment());
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("no-such-adapter-here: no such device"));
    EXPECT_TRUE(DirectoryEmpty(Tmp()));
}

TEST_F(FieldTest, PollReopensThePortAfterTheSimulatorIsRestarted) {
    auto sim = StartSimulator("1:P5=250", "first");
    const std::string csv = dir_.Path() + "/poll.csv";
    const std::string err = dir_.Path() + "/poll.err";
    // Runs in the background so the simulator can be killed under it; stdout goes to the CSV file
    // and stderr to err.
    Background poll(
        TCLINK_TOOL_PATH,
        {"poll", "-p", link_, "0105", "--interval", "100ms", "-t", "50", "--format", "csv"},
        Environment(), csv, err);
    // The first good row shows the poll is running before the line is taken away. The stderr
    // header echoes the settings: 9600 baud, 7E2, -t 50 as a 50 ms time-out, and the 100 ms
    // interval.
    ASSERT_TRUE(FileShows(csv, ",0105,250,0,", seconds(20))) << ReadFile(err);
    EXPECT_THAT(ReadFile(err), HasSubstr(", 9600 baud, 7E2, time-out 50 ms, every 100 ms"));

    // SIGKILL ends the simulator at once, so its port disappears under the running poll.
    sim->Signal(SIGKILL);
    sim->Wait(seconds(10));
    ASSERT_TRUE(FileShows(err, "lost (Unable to send message.)", seconds(20))) << ReadFile(err);
    ASSERT_TRUE(FileShows(csv, ",0105,,2,port lost", seconds(20)));

    // The restarted simulator serves 251 at the same link path, so a row with 251 is a read
    // through the reopened port.
    auto again = StartSimulator("1:P5=251", "second");
    ASSERT_TRUE(FileShows(err, "is back after", seconds(30))) << ReadFile(err);
    ASSERT_TRUE(FileShows(csv, ",0105,251,0,", seconds(20)));

    // SIGTERM must end the poll with status 0 and a summary.
    poll.Signal(SIGTERM);
    EXPECT_EQ(poll.Wait(seconds(20)), 0) << ReadFile(err);
    const std::string said = ReadFile(err);
    EXPECT_THAT(said, HasSubstr("(stopped); the port was lost 1 time"));
    EXPECT_THAT(said, HasSubstr("0105  "));
    EXPECT_THAT(said, HasSubstr("; last read good"));
    // stderr must hold exactly 5 lines, so the loss is reported once rather than on each failed
    // round.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 5) << "the loss is told once:\n" << said;
    EXPECT_TRUE(DirectoryEmpty(Tmp()));
}

TEST_F(FieldTest, PollExitsNonZeroWhenAGateWasNeverRead) {
    auto sim = StartSimulator("1:P5=250", "sim");
    // Unit 1 answers, unit 7 is not on the line.
    const ToolRun run =
        RunTool({"poll", "-p", link_, "0105", "0705", "-n", "2", "--interval", "10ms", "-t", "30"},
                Environment());
    // Unit 7 never answers in 2 rounds, so the run exits 2, and its summary gives the counts and
    // the cause.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("0705  2 reads, 2 failed; never read: Nothing replied"));
    EXPECT_THAT(run.err, HasSubstr("0105  2 reads, 0 failed"));

    // With only the answering gate, one round exits 0, so the status 2 above comes from 0705
    // alone.
    const ToolRun good = RunTool({"poll", "-p", link_, "0105", "-n", "1"}, Environment());
    EXPECT_EQ(good.status, 0) << good.err;
}

TEST_F(FieldTest, TraceShowsEveryFrameWithTheRejectedReplyAndTheRetries) {
    // The first reply carries a wrong check sum; unit 2 is not on the line.
    auto sim = StartSimulator("1:P5=250", "sim", {"-F", "fcs,count=1"});
    const ToolRun run =
        RunTool({"read", "--trace", "-p", link_, "-t", "30", "0105", "0205"}, Environment());
    // Status 2 because 0205 never answers; 0105 succeeds on its second attempt and is printed.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "0105  250\n");
    std::vector<std::string> lines;
    // The tool's own lines start with tclink: and are dropped. The others lose their first 13
    // characters: the 12-character HH:MM:SS.mmm stamp and its space. std::min keeps substr from
    // throwing on a shorter line.
    for (const auto &line : Lines(run.err)) {
        if (line.rfind("tclink:", 0) != 0)
            lines.push_back(line.substr(std::min<size_t>(line.size(), 13)));
    }
    // 0105's retry count stops at 1 because its second reply is good. 0205 is asked three times,
    // each silence logged as Nothing replied and then its retry number, and no fourth request
    // follows.
    const std::vector<std::string> expected{
        "-> @01105000075*",
        "<- @0110500025073*",  // the simulator's wrong check sum
        "   ! Read reply FCS error retry 1",
        "-> @01105000075*",
        "<- @0110500025072*",
        "-> @02105000076*",
        "   ! Nothing replied",
        "   ! Read reply error retry 1",
        "-> @02105000076*",
        "   ! Nothing replied",
        "   ! Read reply error retry 2",
        "-> @02105000076*",
        "   ! Nothing replied",
        "   ! Read reply error retry 3",
    };
    EXPECT_EQ(lines, expected) << run.err;
    // Checks the stamp format on the first request, which the comparison above stripped.
    EXPECT_THAT(run.err, ::testing::ContainsRegex(
                             "(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} -> @01105000075\\*\n"));
}

// The simulator holds units 1 and 7, both with P0 set; -T writes the frames it sees to the
// transcript file read below.
TEST_F(FieldTest, ScanFindsTheUnitsAndAsksASilentUnitOnce) {
    const std::string transcript = dir_.Path() + "/transcript";
    auto sim = StartSimulator("1:P0=250", "sim",
                              {"-u", "7", "-s", "7:P0=-12", "-s", "7:P1=-12", "-T", transcript});
    const ToolRun table = RunTool({"scan", "-p", link_, "--units", "0-9"}, Environment());
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "UNIT  PROCESS VALUE  ANSWER\n"
              "   1            250  ok\n"
              "   7            -12  ok\n");
    EXPECT_THAT(table.err, HasSubstr("9600 baud, 7E2, time-out 50 ms, units 0-9"));
    EXPECT_THAT(table.err, HasSubstr("2 units answered at 9600 baud, 7E2"));
    // The driver's other two attempts on a silent unit are cut short.
    const std::string asked = ReadFile(transcript);
    // @05100000074* is the P0 read sent to unit 5, a silent unit in 0-9. It must appear once,
    // showing the scan cut the driver's other attempts short. Searching from at + 1 finds each
    // occurrence.
    size_t requests = 0;
    for (size_t at = asked.find("@05100000074*"); at != std::string::npos;
         at = asked.find("@05100000074*", at + 1)) {
        ++requests;
    }
    EXPECT_EQ(requests, 1u) << asked;

    // A line at 4800 baud, 7E2: the simulator ignores requests sent at
    // another speed or with other stop bits, as a real line garbles them.
    const std::string slow = dir_.Path() + "/slow";
    // With --check-line the simulator answers only frames sent at 4800 baud 7E2, so only that
    // setting gets a reply.
    Background slowSim(TCLINK_SIM_PATH,
                       {"-u", "7", "-b", "4800", "-f", "7E2", "--check-line", "-l", slow}, {},
                       dir_.Path() + "/slow.out", dir_.Path() + "/slow.err");
    ASSERT_TRUE(FileShows(dir_.Path() + "/slow.out", "/dev/", seconds(20)));
    const ToolRun json = RunTool(
        {"--json", "scan", "-p", slow, "--units", "6-7", "--settings", "auto"}, Environment());
    EXPECT_EQ(json.status, 0) << json.err;
    const auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["settings"]["baud"], 4800) << json.out;
    EXPECT_EQ(parsed["settings"]["format"], "7E2") << "the first format with two stop bits";
    // 25 tries: 3 speeds times 8 formats make 24, and 4800 7E2 is the 25th.
    EXPECT_EQ(parsed["tried"].size(), 25u)
        << "38400, 19200 and 9600 with 8 formats each, then 4800 7E2";
    ASSERT_EQ(parsed["units"].size(), 1u);
    EXPECT_EQ(parsed["units"][0]["unit"], 7);

    // No unit in 20-22 answers: status 2, empty stdout, and the message counts 3 units at the one
    // setting tried.
    const ToolRun none = RunTool({"scan", "-p", link_, "--units", "20-22"}, Environment());
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, HasSubstr("no unit answered (3 units at 1 setting"));

    // A unit range reaching 100 is a usage error, status 64.
    const ToolRun bad = RunTool({"scan", "-p", link_, "--units", "5-100"}, Environment());
    EXPECT_EQ(bad.status, 64);
}

// The example host in C, as a host author starts from it.
TEST_F(FieldTest, ExampleHostReadsWritesAndEnds) {
    // Unit 3 holds P0 = 215 and P1 = 220. TCLINK_PORTS points at dir_, where the link is named ex,
    // so the example opens it by that short name.
    const std::string out = dir_.Path() + "/sim.out";
    Background sim(TCLINK_SIM_PATH,
                   {"-u", "3", "-s", "3:P0=215", "-s", "3:P1=220", "-l", dir_.Path() + "/ex"}, {},
                   out, dir_.Path() + "/sim.err");
    ASSERT_TRUE(FileShows(out, "/dev/", seconds(20)));
    const ToolRun run =
        RunProgram(TCLINK_EXAMPLE_PATH, {"ex", "3"}, {"TCLINK_PORTS=" + dir_.Path()});
    EXPECT_EQ(run.status, 0) << run.err;
    // The example writes 221 and reads it back; the second run still sees 220, so the example must
    // restore the set point before it exits.
    EXPECT_EQ(run.out,
              "unit 3: process value 215, set point 220\nwrote set point 221, read back 221\n");
    // The set point was put back: a second run finds it as it was.
    EXPECT_EQ(
        Lines(RunProgram(TCLINK_EXAMPLE_PATH, {"ex", "3"}, {"TCLINK_PORTS=" + dir_.Path()}).out)[0],
        "unit 3: process value 215, set point 220");
    // Unit 4 is not on the line, giving status 2. A name with no link in the directory also gives
    // 2 and says the port cannot be opened.
    const ToolRun silent =
        RunProgram(TCLINK_EXAMPLE_PATH, {"ex", "4"}, {"TCLINK_PORTS=" + dir_.Path()});
    EXPECT_EQ(silent.status, 2);
    const ToolRun missing =
        RunProgram(TCLINK_EXAMPLE_PATH, {"nosuchport"}, {"TCLINK_PORTS=" + dir_.Path()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("port nosuchport cannot be opened"));
}

// One simulator command line that must be refused: the test name, the arguments, and a sentence
// the refusal must contain.
struct SimulatorMistake {
    const char *name;
    std::vector<std::string> args;
    const char *sentence;
};

class SimulatorMistakeTest : public ::testing::TestWithParam<SimulatorMistake> {};

TEST_P(SimulatorMistakeTest, IsRefusedAtStartWithTheUsageStatus) {
    // The refusal must come at start, within 20 s, with status 64 and nothing on stdout, where the
    // simulator otherwise prints its /dev/ path once a line is set up.
    const ToolRun run = RunProgram(TCLINK_SIM_PATH, GetParam().args, {}, seconds(20));
    EXPECT_EQ(run.status, 64) << run.err;
    EXPECT_THAT(run.err, HasSubstr(GetParam().sentence));
    EXPECT_EQ(run.out, "") << "no line is set up";
}

// Each row breaks one rule: a parameter number beyond two digits, an unknown fault kind, unit 100,
// 0 baud, a negative turnaround, or an unknown item name.
INSTANTIATE_TEST_SUITE_P(
    Rules, SimulatorMistakeTest,
    ::testing::Values(
        SimulatorMistake{
            "ParameterBeyondTwoDigits",
            {"-F", "drop,cmd=P99999999999"},
            "name a parameter P0 to P99, a special command S0 to S99 or a two-letter command"},
        SimulatorMistake{"UnknownKind", {"-F", "melt"}, "fault rule 'melt' refused: unknown fault"},
        SimulatorMistake{"UnitBeyondTwoDigits", {"-F", "drop,unit=100"}, "units are 0 to 99"},
        SimulatorMistake{
            "ZeroBaud", {"-b", "0"}, "the line speed is a whole number of baud from 1 up"},
        SimulatorMistake{"NegativeTurnaround", {"-t", "-5"}, "milliseconds from 0 up"},
        SimulatorMistake{"UnknownItem", {"-s", "1:Q9=3"}, "unknown item"}),
    [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tclink::testing
