// Port names to devices, and the diagnosis of ports that do not open.
#include "serial/posix/port_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pty_pair.h"
#include "serial/port.h"

namespace tclink {
namespace {

using testing::operator<<;
using testing::PtyPair;

// `expected` is the path ResolvePortName must produce, and `kind` the rule that produced it.
struct NameCase {
    const char *label;
    const char *name;
    std::string expected;  // "<ports>" stands for the TCLINK_PORTS directory
    PortNameKind kind;
};

class ResolvePortNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResolvePortNameTest, ResolvesByTheFirstRuleThatApplies) {
    const NameCase &c = GetParam();
    // The "COM7" entry lets a ports-directory entry take precedence over the COM-number rule,
    // which would otherwise map COM7 to /dev/ttyS6.
    PtyPair pair("COM7");  // gives the ports directory an entry "COM7"
    std::string expected = c.expected;
    if (expected.rfind("<ports>", 0) == 0) expected = pair.portsDir() + expected.substr(7);

    char path[kPortPathSize];
    PortNameKind kind = PortNameKind::kDevName;
    ASSERT_EQ(ResolvePortName(c.name, path, sizeof path, &kind), 0);
    EXPECT_EQ(path, expected);
    EXPECT_EQ(kind, c.kind);
}

// Rules in order: exactly "NUL" is /dev/null; any name with a slash is a path taken as given, even
// a relative one; an entry in the ports directory; COMn with n from 1 and no leading zero is
// /dev/ttyS(n-1), so COM10 becomes /dev/ttyS9; anything else gets the /dev/ prefix.
const NameCase kNameCases[] = {
    {"Nul", "NUL", "/dev/null", PortNameKind::kNullDevice},
    {"NulIsCaseSensitive", "nul", "/dev/nul", PortNameKind::kDevName},
    {"AbsolutePath", "/dev/ttyS3", "/dev/ttyS3", PortNameKind::kPath},
    {"PathWinsOverEntries", "pts/3", "pts/3", PortNameKind::kPath},
    {"PortsEntry", "COM7", "<ports>/COM7", PortNameKind::kPortsEntry},
    {"Com1", "COM1", "/dev/ttyS0", PortNameKind::kComNumber},
    {"Com10", "COM10", "/dev/ttyS9", PortNameKind::kComNumber},
    {"Com0IsNoComNumber", "COM0", "/dev/COM0", PortNameKind::kDevName},
    {"LeadingZeroIsNoComNumber", "COM01", "/dev/COM01", PortNameKind::kDevName},
    {"DeviceName", "ttyUSB0", "/dev/ttyUSB0", PortNameKind::kDevName},
};

INSTANTIATE_TEST_SUITE_P(Names, ResolvePortNameTest, ::testing::ValuesIn(kNameCases),
                         testing::CaseLabel());

// An empty name and ".." are refused with ENOENT. "/dev/ttyUSB0" needs 13 bytes with its NUL, so a
// 10-byte buffer gives ENAMETOOLONG.
TEST(ResolvePortName, RefusesNamesThatNameNoDevice) {
    char path[kPortPathSize];
    PortNameKind kind;
    EXPECT_EQ(ResolvePortName("", path, sizeof path, &kind), ENOENT);
    EXPECT_EQ(ResolvePortName("..", path, sizeof path, &kind), ENOENT);
    char small[10];
    EXPECT_EQ(ResolvePortName("ttyUSB0", small, sizeof small, &kind), ENAMETOOLONG);
}

struct DiagnosisCase {
    const char *label;
    PortProblem problem;
};

class DiagnosePortTest : public ::testing::TestWithParam<DiagnosisCase> {};

// Each case sets up the port it names in its own way.
TEST_P(DiagnosePortTest, TellsWhatStandsInTheWay) {
    const DiagnosisCase &c = GetParam();
    PtyPair pair;
    std::string name = pair.name();
    uint32_t held = 0;
    // A regular temporary file stands for the port that is not serial. It is closed at once and
    // unlinked at the end of every case.
    char file[] = "/tmp/tclink-notserial-XXXXXX";
    const int fileFd = mkstemp(file);
    ASSERT_GE(fileFd, 0);
    close(fileFd);

    switch (c.problem) {
        // The driver itself keeps the pseudo-terminal open, so the diagnosis has to find the port
        // busy.
        case PortProblem::kBusy:
            ASSERT_EQ(ComOpen(name.c_str(), 9600, 8, 0, 0, 0, nullptr, &held), kComDone);
            break;
        case PortProblem::kMissing:
            name = "/dev/tclink-no-such-device";
            break;
        case PortProblem::kNotSerial:
            name = file;
            break;
        case PortProblem::kBadName:
            name = "";
            break;
        default:
            break;
    }
    const PortDiagnosis diagnosis = DiagnosePort(name.c_str());
    EXPECT_EQ(diagnosis.problem, c.problem) << PortProblemText(diagnosis.problem);
    // An error code is reported exactly when a problem is found.
    EXPECT_EQ(diagnosis.error != 0, c.problem != PortProblem::kNone);
    if (held != 0) ComClose(held);
    unlink(file);
}

const DiagnosisCase kDiagnosisCases[] = {
    {"FreePort", PortProblem::kNone},     {"HeldByTheDriver", PortProblem::kBusy},
    {"NoDevice", PortProblem::kMissing},  {"RegularFile", PortProblem::kNotSerial},
    {"EmptyName", PortProblem::kBadName},
};

INSTANTIATE_TEST_SUITE_P(Ports, DiagnosePortTest, ::testing::ValuesIn(kDiagnosisCases),
                         testing::CaseLabel());

// The diagnosis must release the device. If it did not, the driver's own open would then be
// refused, because a device opens for one holder only.
TEST(DiagnosePort, LeavesAFreePortFreeForTheDriver) {
    PtyPair pair;
    ASSERT_EQ(DiagnosePort(pair.name().c_str()).problem, PortProblem::kNone);
    uint32_t handle = 0;
    EXPECT_EQ(ComOpen(pair.name().c_str(), 9600, 8, 0, 0, 0, nullptr, &handle), kComDone);
    ComClose(handle);
}

}  // namespace
}  // namespace tclink
