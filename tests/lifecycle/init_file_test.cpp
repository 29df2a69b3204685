// The initialisation file: which file is read, how its lines are split and
// scanned, and what is logged for them.
#include "entry/init_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "driver_records.h"
#include "lifecycle_support.h"
#include "support/log_recorder.h"

namespace {

using tclink::testing::InScratchDir;
using tclink::testing::LogLine;
using tclink::testing::LogRecorder;

// Checks tclink::ReadInitFile on files written into a scratch directory that InScratchDir makes
// current. The cases cover which name an instance's file is looked up under, how its lines are
// split and scanned for an IFG setting, and the exact trace and warning lines logged. Each case
// names its files, the instance number, the gap expected in the work area's IFG field and the full
// log. kTrace and kWarning are the levels the recorder reports.
constexpr int kTrace = 64;
constexpr int kWarning = 32;

// The trace line for each accepted IFG line; the value as logged can differ from the one stored,
// as the wrap cases show.
LogLine Gap(const std::string &value) { return {kTrace, "TCLINK> ReadInitFile() IFG = " + value}; }

// The warning for a rejected line; the file defaults to the base name that instance 0 reads.
LogLine Illegal(unsigned line, const std::string &file = "TCLINK.INT") {
    return {kWarning,
            "TCLINK> ReadIntFile() illegal line " + std::to_string(line) + " in '" + file + "'"};
}

const LogLine kNoFile{kWarning, "TCLINK> ColdStart() Warning, no initfile found"};

struct InitFileCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    uint32_t instance;
    uint16_t gap;
    std::vector<LogLine> log;
};

// Cases with a single TCLINK.INT read by instance 0.
InitFileCase Content(std::string name, std::string content, uint16_t gap,
                     std::vector<LogLine> log) {
    // Instance 0 finds no numbered file here, so it falls back to TCLINK.INT.
    return {std::move(name), {{"TCLINK.INT", std::move(content)}}, 0, gap, std::move(log)};
}

const std::vector<InitFileCase> kCases = {
    {"NoFileWarnsAndLeavesNoGap", {{"OTHER.INT", "IFG=5\n"}}, 0, 0, {kNoFile}},
    Content("LowerCaseKeyWithoutBlanks", "ifg=20\n", 20, {Gap("20")}),
    Content("BlanksBeforeKeyAndTextAfterNumber", " \t IfG  =\t20 ms\n", 20, {Gap("20")}),
    Content("PlusSign", "IFG = +12\n", 12, {Gap("12")}),
    Content("LastOfSeveralWins", "IFG=5\nIFG=7\n", 7, {Gap("5"), Gap("7")}),
    Content("ValueAboveSixteenBitsIsStoredModulo", "IFG=70000\n", 4464, {Gap("70000")}),
    Content("SixteenBitWrapGivesNoGap", "IFG=65536\n", 0, {Gap("65536")}),
    Content("MinusOneWrapsToAllOnes", "IFG=-1\n", 65535, {Gap("4294967295")}),
    Content("ValueAboveThirtyTwoBitsWraps", "IFG=4294967301\n", 5, {Gap("5")}),
    Content("IllegalLinesAreNumberedBlankLinesPassSilently",
            "\n \t \n# gap\nIFG\nIFG=abc\nIFG = - 5\nIFG==5\nI FG=5\n\nIFG=10\n", 10,
            {Illegal(2), Illegal(3), Illegal(4), Illegal(5), Illegal(6), Illegal(7), Illegal(8),
             Gap("10")}),
    Content("CarriageReturnLineFeedEndsLikeLineFeed", "IFG=3\r\n\r\nbad\r\n", 3,
            {Gap("3"), Illegal(3)}),
    Content("LoneCarriageReturnEndsNoLine", "bad\rIFG=4\r\r\nIFG=5\n", 5, {Illegal(1), Gap("5")}),
    Content("LastLineWithoutLineFeed", "\nIFG=9", 9, {Gap("9")}),
    Content("CtrlZEndsTheFile", "IFG=1\n\x1AIFG=2\n", 1, {Gap("1")}),
    Content("LongLineIsReadInPiecesOf255", std::string(255, 'A') + "IFG=4\n", 4,
            {Illegal(1), Gap("4")}),
    Content("LineOf255CharactersLeavesABlankPiece", std::string(255, 'A') + "\nbad\n", 0,
            {Illegal(1), Illegal(3)}),
    Content("LineCounterWrapsAfter65535", std::string(65535, '\n') + "bad\n", 0, {Illegal(0)}),
    {"TwoDigitNameComesFirst",
     {{"TCLINK05.INT", "IFG=1\n"}, {"TCLINK5.INT", "IFG=2\n"}, {"TCLINK.INT", "IFG=3\n"}},
     5,
     1,
     {Gap("1")}},
    {"PlainNumberComesSecond",
     {{"TCLINK5.INT", "IFG=2\nx\n"}, {"TCLINK.INT", "IFG=3\n"}},
     5,
     2,
     {Gap("2"), Illegal(2, "TCLINK5.INT")}},
    {"BaseNameComesLast",
     {{"TCLINK7.INT", "IFG=2\n"}, {"TCLINK.INT", "x\n"}},
     12,
     0,
     {Illegal(1, "TCLINK.INT")}},
    {"ThreeDigitInstance", {{"TCLINK123.INT", "x\n"}}, 123, 0, {Illegal(1, "TCLINK123.INT")}},
    {"LargestInstanceFitsTheName",
     {{"TCLINK4294967295.INT", "x\n"}},
     4294967295u,
     0,
     {Illegal(1, "TCLINK4294967295.INT")}},
};

// Reads the initialisation file of the instance in the current directory
// into a fresh work area.
DriverState ReadFileOfInstance(uint32_t instance) {
    // Zero-initialised, so IFG reads 0 when no file or no accepted line sets it.
    DriverState state{};
    DriverRequest request{};
    request.state = &state;
    request.instance = instance;
    // Called directly rather than through DrvMain, with the instance number the file name is built
    // from.
    tclink::ReadInitFile(&request);
    return state;
}

class ReadInitFileTest : public ::testing::TestWithParam<InitFileCase> {};

TEST_P(ReadInitFileTest, SetsGapAndLogs) {
    const InitFileCase &c = GetParam();
    InScratchDir here;
    // The files land in the directory made current just above, which is where the reader looks.
    for (const auto &[file, content] : c.files) here.Dir().Write(file, content);

    LogRecorder log;
    const DriverState state = ReadFileOfInstance(c.instance);

    EXPECT_EQ(state.IFG, c.gap);
    EXPECT_EQ(log.Lines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadInitFileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InitFileCase> &param) {
                             // Case names become test names, so each must be a unique identifier.
                             return param.param.name;
                         });

TEST(ReadInitFile, SkipsADirectoryOfTheFilesName) {
    InScratchDir here;
    // A directory under the first name tried is skipped, and the plain-number name is read
    // instead.
    std::filesystem::create_directory(here.Dir().Path() / "TCLINK05.INT");
    here.Dir().Write("TCLINK5.INT", "IFG=6\n");

    LogRecorder log;
    const DriverState state = ReadFileOfInstance(5);

    EXPECT_EQ(state.IFG, 6);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{Gap("6")});
}

// Only a regular file is an initialisation file. Anything else under one of
// the names is passed over like a missing file: a FIFO, whose open would
// wait for a writer for ever, a device that never ends (/dev/zero would be
// read line by line for ever), a directory.
TEST(ReadInitFile, PassesOverEverythingButARegularFile) {
    InScratchDir here;
    const auto &dir = here.Dir().Path();
    // A FIFO under the two-digit name; opening it for reading would block until a writer appears.
    ASSERT_EQ(mkfifo((dir / "TCLINK05.INT").c_str(), 0600), 0);
    // A link to /dev/zero under the plain-number name; it never reaches end of file.
    std::filesystem::create_symlink("/dev/zero", dir / "TCLINK5.INT");
    here.Dir().Write("TCLINK.INT", "IFG=6\n");

    LogRecorder log;
    const DriverState state = ReadFileOfInstance(5);

    EXPECT_EQ(state.IFG, 6);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{Gap("6")});
}

TEST(ReadInitFile, FindsNoFileWhenNoNameIsARegularFile) {
    InScratchDir here;
    const auto &dir = here.Dir().Path();
    // /dev/null reads as empty, but it is a device rather than a regular file, so it is passed
    // over too; with all three names failing, the no-file warning is logged and IFG stays 0.
    std::filesystem::create_symlink("/dev/null", dir / "TCLINK05.INT");
    std::filesystem::create_symlink("/dev/zero", dir / "TCLINK5.INT");
    ASSERT_EQ(mkfifo((dir / "TCLINK.INT").c_str(), 0600), 0);

    LogRecorder log;
    const DriverState state = ReadFileOfInstance(5);

    EXPECT_EQ(state.IFG, 0);
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{kNoFile});
}

}  // namespace
