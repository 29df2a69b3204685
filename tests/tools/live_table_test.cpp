// The live table of `tclink poll` in a real terminal: tmux runs the command
// in a pane of known size, and the pane's contents are read back, so that
// redrawing in place and the alignment of the columns are seen.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "simulator.h"

namespace tclink::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Each test gets its own temporary directory, one simulated unit on a pseudo-terminal linked there
// as "line", and a private tmux server socket in the same directory, so no test touches another
// tmux server.
class LiveTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves socket_ empty, so TearDown sends no kill-server to a server that
        // was never started.
        if (RunProgram("tmux", {"-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
        // Unit 1 holds P5=250 and P8 as "0x00FA"; these are the values the rows for 0105 and 0108H
        // must show.
        sim_.AddUnit(1);
        sim_.Set(1, "P5", 250);
        sim_.SetText(1, "P8", "0x00FA");
        // The link is made only after the pseudo-terminal is open, and the simulator starts
        // serving once both exist.
        sim_.OpenPty();
        sim_.CreateLink(dir_.Path() + "/line");
        sim_.Start();
        // kill-server on this socket in TearDown ends the session and any command still running in
        // its pane.
        socket_ = dir_.Path() + "/tmux.sock";
    }

    void TearDown() override {
        if (!socket_.empty()) Tmux({"kill-server"});
    }

    // "-f /dev/null" keeps any user tmux config out of the session, and "-S socket_" points every
    // call at this fixture's server; each call is bounded at 20 s.
    ToolRun Tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-f", "/dev/null", "-S", socket_});
        return RunProgram("tmux", args, {}, seconds(20));
    }

    // capture-pane -p prints the visible screen of session "live" to stdout, which RunProgram
    // collects in out.
    std::string Pane() { return Tmux({"capture-pane", "-p", "-t", "live"}).out; }

    // Waits until the pane shows `text`; the pane has no event to wait on,
    // so it is looked at every 50 ms until the deadline.
    bool PaneShows(const std::string &text, seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (Pane().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        // Timing out is not fatal here; callers assert on the result and print the pane as the
        // failure message.
        return false;
    }

    TempDir dir_;
    sim::Simulator sim_;
    std::string socket_;
};

// compare(0, n, prefix) looks only at the first n characters, and a line shorter than the prefix
// compares unequal, so it is not counted.
size_t CountLinesStartingWith(const std::vector<std::string> &lines, const std::string &prefix) {
    size_t count = 0;
    for (const auto &line : lines) count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return count;
}

// The empty string stands for "no such row"; the row loop asserts against it.
std::string LineStartingWith(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const auto &line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
}

TEST_F(LiveTableTest, RedrawsInPlaceWithAlignedColumns) {
    // tmux does not always learn the exit status of a pane's command, so the
    // shell around the command writes it to a file.
    const std::string statusFile = dir_.Path() + "/status";
    // A 50 ms reply time-out and a 200 ms interval over three gates; 0905 addresses unit 9, which
    // the simulator lacks, so it reads "Nothing replied". The trailing echo runs however the tool
    // ends, Ctrl-C included.
    const std::string command =
        std::string(TCLINK_TOOL_PATH) +
        " -q poll -p line -t 50 --interval 200ms 0105 0108H 0905; echo $? >" + statusFile;
    // The ";" arguments chain three tmux commands into one call: bash as the pane's shell,
    // remain-on-exit so the pane and its last screen survive the command, and a detached 100x30
    // session whose TCLINK_PORTS is the directory holding "line".
    ASSERT_EQ(Tmux({"set-option",
                    "-g",
                    "default-shell",
                    "/bin/bash",
                    ";",
                    "set-option",
                    "-g",
                    "remain-on-exit",
                    "on",
                    ";",
                    "new-session",
                    "-d",
                    "-s",
                    "live",
                    "-x",
                    "100",
                    "-y",
                    "30",
                    "-e",
                    "TCLINK_PORTS=" + dir_.Path(),
                    command})
                  .status,
              0);
    // At least four cycles must be drawn before the table is inspected, so redrawing has already
    // taken place.
    ASSERT_TRUE(PaneShows("cycle 4", seconds(30))) << Pane();

    const auto lines = Lines(Pane());
    // One status line and one header after several cycles shows that each cycle overwrote the
    // previous table instead of appending another.
    EXPECT_EQ(CountLinesStartingWith(lines, "tclink poll:"), 1u) << Pane();
    EXPECT_EQ(CountLinesStartingWith(lines, "GATE"), 1u) << Pane();
    const std::string header = LineStartingWith(lines, "GATE");
    // valueEnd is the column just past the header word VALUE; for example, with VALUE at column
    // 10, valueEnd is 15 and "250" must start at column 12.
    const size_t valueEnd = header.find("VALUE") + 5;
    const size_t timeStart = header.find("LAST GOOD READ");
    struct Row {
        const char *gate;
        const char *value;
        const char *status;
    };
    // The trailing space on the four-character gates makes them match the same five columns as
    // "0108H".
    for (const Row &row : {Row{"0105 ", "250", "ok"}, Row{"0108H", "0x00FA", "ok"},
                           Row{"0905 ", "-", "Nothing replied"}}) {
        const std::string line = LineStartingWith(lines, row.gate);
        ASSERT_FALSE(line.empty()) << Pane();
        // rfind from valueEnd finds the last occurrence starting at or before that column;
        // equality means the value ends exactly under the end of VALUE, i.e. it is right-aligned.
        EXPECT_EQ(line.rfind(row.value, valueEnd), valueEnd - std::string(row.value).size())
            << line;
        // Only spaces may lie between the value and the LAST GOOD READ column, so that cell starts
        // exactly where its header does.
        EXPECT_EQ(line.find_first_not_of(' ', valueEnd), timeStart) << line;
        EXPECT_NE(line.find(row.status), std::string::npos) << line;
        // Shorter than the 100-column pane, so no row wraps onto a second screen line.
        EXPECT_LE(line.size(), 99u);
    }

    // C-c interrupts the tool running in the foreground of the pane.
    ASSERT_EQ(Tmux({"send-keys", "-t", "live", "C-c"}).status, 0);
    const auto deadline = Clock::now() + seconds(20);
    std::string status;
    while (Clock::now() < deadline) {
        std::ifstream file(statusFile);
        // getline fails while the shell has not yet created or written the status file, so the
        // loop keeps waiting up to 20 s.
        if (std::getline(file, status)) break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(status, "2") << "Ctrl-C ends the poll; unit 9 was never read";
    // The screen left behind after the interrupt still holds a single table.
    EXPECT_EQ(CountLinesStartingWith(Lines(Pane()), "GATE"), 1u) << Pane();
}

// Eight gates in a pane eight lines high cannot all be shown; '0105=set point' gives gate 0105 a
// label for its row, and 01S011 is a reset that the tool accepts only with --allow-reset.
TEST_F(LiveTableTest, SmallTerminalKeepsTheHeaderAndAResetIsShownWhileItLasts) {
    // Eight gates and a reset in a pane of eight lines.
    const std::string command =
        std::string(TCLINK_TOOL_PATH) +
        " -q poll -p line -t 50 --interval 200ms --allow-reset '0105=set point' 01S011 "
        "0108H 0101 0102 0103 0104 0106";
    ASSERT_EQ(
        Tmux({"set-option", "-g", "default-shell", "/bin/bash", ";", "new-session", "-d", "-s",
              "live", "-x", "80", "-y", "8", "-e", "TCLINK_PORTS=" + dir_.Path(), command})
            .status,
        0);
    // The reset countdown must appear on the screen while the reset lasts.
    ASSERT_TRUE(PaneShows("resetting (5 s)", seconds(30))) << Pane();
    const auto lines = Lines(Pane());
    EXPECT_EQ(CountLinesStartingWith(lines, "tclink poll:"), 1u) << Pane();
    EXPECT_EQ(CountLinesStartingWith(lines, "GATE"), 1u) << Pane();
    // Rows that do not fit collapse into one summary line, while the status line and header stay
    // on screen.
    EXPECT_EQ(CountLinesStartingWith(lines, "... 5 more gates"), 1u) << Pane();
    EXPECT_NE(LineStartingWith(lines, "0105").find("set point"), std::string::npos) << Pane();
    // After the reset the table is drawn again, and it still has one header.
    ASSERT_TRUE(PaneShows("cycle 1", seconds(30))) << Pane();  // redrawn after the reset
    EXPECT_EQ(CountLinesStartingWith(Lines(Pane()), "GATE"), 1u) << Pane();
}

// As the README shows it: the simulator started with '&' from an
// interactive shell keeps serving (its console stays off), and a read from
// the same shell gets its answer.
TEST_F(LiveTableTest, SimulatorStartedWithAmpersandKeepsServing) {
    // A link of its own, separate from the fixture's "line", is served by a second simulator
    // started from the pane's shell.
    const std::string link = dir_.Path() + "/background-line";
    const std::string done = dir_.Path() + "/done";
    // An interactive bash without rc files gives job control with default settings, so "jobs -l"
    // reports the background job's state.
    ASSERT_EQ(Tmux({"set-option", "-g", "default-shell", "/bin/bash", ";", "new-session", "-d",
                    "-s", "live", "-x", "100", "-y", "20", "bash --norc -i"})
                  .status,
              0);
    // One typed line starts the simulator in the background with unit 1 P5=321, waits a second for
    // its link, reads 0105 through it, records the exit status, then lists jobs. A background job
    // that touched the terminal's input would be stopped by job control and listed as "Stopped".
    const std::string typed = std::string(TCLINK_SIM_PATH) + " -s 1:P5=321 -l " + link +
                              " & sleep 1; " + TCLINK_TOOL_PATH + " read -t 100 -p " + link +
                              " 0105; echo \"status $?\" >" + done + "; jobs -l";
    ASSERT_EQ(Tmux({"send-keys", "-t", "live", typed, "Enter"}).status, 0);
    // The status file appears only once the read has finished, whatever its outcome.
    ASSERT_TRUE(FileShows(done, "status", seconds(30))) << Pane();
    ASSERT_TRUE(PaneShows("Running", seconds(10))) << Pane();
    const std::string pane = Pane();
    // The read prints the gate, two spaces and the value given to the simulator with -s.
    EXPECT_NE(pane.find("0105  321"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("Stopped"), std::string::npos) << pane;
    EXPECT_NE(pane.find("Running"), std::string::npos) << pane;
    std::ifstream status(done);
    std::string word, code;
    status >> word >> code;
    EXPECT_EQ(code, "0") << pane;
    // Ends the background simulator; TearDown then removes the tmux server.
    Tmux({"send-keys", "-t", "live", "kill %1", "Enter"});
}

}  // namespace
}  // namespace tclink::testing
