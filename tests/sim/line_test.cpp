// The simulator on a pseudo-terminal: exchanges on the wire, the
// transcript, pacing, links, and losing and regaining the line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "line_client.h"
#include "simulator.h"

namespace tclink::sim {
namespace {

using std::chrono::milliseconds;
using testing::LineClient;
using Ms = std::chrono::duration<double, std::milli>;

// Each test starts with unit 1 on a new pseudo-terminal. P12 is set before Start, so the first
// request already reads 250. The simulator is serving before the test body runs.
class Line : public ::testing::Test {
protected:
    void SetUp() override {
        sim.AddUnit(1);
        sim.Set(1, "P12", 250);
        path = sim.OpenPty();
        sim.Start();
    }
    Simulator sim;
    std::string path;
};

// Replies are read through the device. The transcript is checked only after WaitForRequests(2), so
// all four entries are recorded by then. Entries alternate: the request in, then its reply out.
TEST_F(Line, ExchangesAppearInTheTranscriptByteForByte) {
    LineClient host(path);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.Request("@011120000"));
    EXPECT_EQ(host.ReadReply(), "@0111200025074*\r");
    // A request in pieces, after noise, is one request.
    ASSERT_TRUE(host.Write("\x02junk@0121"));
    // This completes the request. The transcript keeps the noise and both pieces as one incoming
    // entry (t[2]), not as separate writes.
    ASSERT_TRUE(host.Write("2F00503*\r"));
    EXPECT_EQ(host.ReadReply(), "@0121200F00503*\r");
    ASSERT_TRUE(sim.WaitForRequests(2, milliseconds(5000)));

    auto t = sim.Transcript();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].direction, Direction::kIn);
    // The logged request carries the trailer that Request added through WithTrailer.
    EXPECT_EQ(t[0].bytes, "@01112000073*\r");
    EXPECT_EQ(t[1].direction, Direction::kOut);
    EXPECT_EQ(t[1].bytes, "@0111200025074*\r");
    EXPECT_EQ(t[2].bytes, "\x02junk@01212F00503*\r");
    EXPECT_EQ(t[3].bytes, "@0121200F00503*\r");
    EXPECT_LE(t[0].start, t[1].start);
    // The first 11 characters of a formatted entry are skipped. After them come the direction,
    // padded so "in" and "out" line up, and the bytes, with control characters shown as <02> and
    // <CR>.
    EXPECT_EQ(sim.FormatEntry(t[2]).substr(11), " in  <02>junk@01212F00503*<CR>");
}

// 300 characters with no CR overrun the line. The transcript keeps exactly 128 of them in one
// entry noted "dropped". The request that follows still gets its normal reply, so at least three
// entries exist.
TEST_F(Line, OverlongLineIsDroppedAndTheNextRequestServed) {
    LineClient host(path);
    ASSERT_TRUE(host.Write(std::string(300, 'x')));
    ASSERT_TRUE(host.Request("@011120000"));
    EXPECT_EQ(host.ReadReply(), "@0111200025074*\r");
    auto t = sim.Transcript();
    ASSERT_GE(t.size(), 3u);
    EXPECT_NE(t[0].note.find("dropped"), std::string::npos) << t[0].note;
    EXPECT_EQ(t[0].bytes, std::string(128, 'x'));
}

// 16 characters of 11 bits (start, 7 data, parity, 2 stop) at 9600 baud
// take 18.3 ms on a real line.
TEST_F(Line, PacedReplyTakesItsLineTime) {
    LineTiming timing;
    timing.pace = true;
    sim.SetTiming(timing);
    LineClient host(path);
    const auto sent = Clock::now();
    ASSERT_TRUE(host.Request("@011120000"));
    EXPECT_EQ(host.ReadReply(), "@0111200025074*\r");
    const auto got = Clock::now();
    // 16 × 11 bits = 176 bits, and 176 / 9600 s ≈ 18.3 ms. So 18.0 ms is a floor just under the
    // line time, and 2000 ms catches a reply that never comes.
    EXPECT_GE(Ms(got - sent).count(), 18.0);
    EXPECT_LT(Ms(got - sent).count(), 2000.0);
    ASSERT_TRUE(sim.WaitForRequests(1, milliseconds(5000)));
    auto t = sim.Transcript();
    ASSERT_EQ(t.size(), 2u);
    // The reply entry's own start-to-end span must cover the paced line time, not only the delay
    // the host sees.
    EXPECT_GE(Ms(t[1].end - t[1].start).count(), 18.0);
}

// The 30 ms turnaround and the 40 ms delay fault both pass before any reply byte. So at least 30 +
// 40 = 70 ms separate the request from the reply.
TEST_F(Line, TurnaroundAndDelayComeBeforeTheReply) {
    LineTiming timing;
    timing.turnaround = milliseconds(30);
    sim.SetTiming(timing);
    sim.AddFault("delay=40");
    LineClient host(path);
    const auto sent = Clock::now();
    ASSERT_TRUE(host.Request("@011120000"));
    EXPECT_EQ(host.ReadReply(), "@0111200025074*\r");
    EXPECT_GE(Ms(Clock::now() - sent).count(), 70.0);
    EXPECT_LT(Ms(Clock::now() - sent).count(), 3000.0);
}

// With the drop fault the request is still taken in and counted, but nothing is written back.
// Within 10 ms the count stays at one, so the request is not counted twice.
TEST_F(Line, NoReplyLeavesTheLineQuiet) {
    sim.AddFault("drop");
    LineClient host(path);
    ASSERT_TRUE(host.Request("@011120000"));
    ASSERT_TRUE(sim.WaitForRequests(1, milliseconds(5000)));
    EXPECT_EQ(host.ReadReply(milliseconds(50)), "");
    EXPECT_FALSE(sim.WaitForRequests(2, milliseconds(10)));
}

// A 60000 ms delay is pending when Stop is called. Stop must return within 5 s and leave the
// simulator not serving, so it cannot be sleeping through the delay.
TEST_F(Line, StopDoesNotWaitForAPendingDelay) {
    sim.AddFault("delay=60000");
    LineClient host(path);
    ASSERT_TRUE(host.Request("@011120000"));
    // The request is taken in before the delay starts.
    ASSERT_TRUE(sim.WaitForTranscript(1, milliseconds(5000)));
    const auto before = Clock::now();
    sim.Stop();
    EXPECT_LT(Ms(Clock::now() - before).count(), 5000.0);
    EXPECT_FALSE(sim.Serving());
}

// Makes a unique directory under $TMPDIR, or under /tmp when that is unset or empty. path_ stays
// empty if mkdtemp fails, so callers check it first.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        // mkdtemp fills in the XXXXXX inside pattern's own buffer, so on success pattern holds the
        // created path.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tclink-sim-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        // rmdir only removes an empty directory. Anything the test leaves inside keeps the
        // directory in place.
        if (!path_.empty()) rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// readlink does not add a terminator, so the byte count n bounds the string. Errors and non-links
// give an empty string. A target of 256 bytes or more is cut to 256.
std::string LinkTarget(const std::string &link) {
    char buf[256];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The simulator lives in an inner scope, so its destructor has run before the final lstat. That
// lstat checks that the link went with it.
TEST(LineLoss, LinkFollowsTheLineThroughDisconnectAndReconnect) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string link = dir.path() + "/COM7";
    {
        Simulator sim;
        sim.AddUnit(1);
        const std::string first = sim.OpenPty();
        EXPECT_EQ(sim.CreateLink(dir.path(), "COM7"), link);
        sim.Start();
        EXPECT_EQ(LinkTarget(link), first);

        LineClient host(link);
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.Request("@011120000"));
        // This unit has no P12 set, so the expected reply is built with WithTrailer from the
        // all-zero value field.
        EXPECT_EQ(host.ReadReply(), WithTrailer("@01112000000"));

        // The host still holds the device: it sees the line hang up.
        sim.DisconnectLine();
        EXPECT_FALSE(sim.Serving());
        pollfd p{host.fd(), POLLIN, 0};
        // Waits up to 5 s for the old descriptor to report anything. The hang-up must show as
        // POLLHUP or POLLERR.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);

        // ReconnectLine returns a new device path, and the link is repointed to it. A host
        // reopening the same link name therefore reaches the new line. The old client's descriptor
        // stays hung up, so a fresh client is used.
        const std::string second = sim.ReconnectLine();
        EXPECT_TRUE(sim.Serving());
        EXPECT_EQ(LinkTarget(link), second);
        LineClient again(link);
        ASSERT_TRUE(again.ok());
        ASSERT_TRUE(again.Request("@011120000"));
        EXPECT_EQ(again.ReadReply(), WithTrailer("@01112000000"));
    }
    struct stat st {};
    // lstat looks at the link itself. A dangling link whose device is gone therefore still counts
    // as left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

// A serial device stands in for the pseudo-terminal: here the slave side of
// another pseudo-terminal, whose master plays the host.
TEST(Device, ServesAnAttachedTerminal) {
    // The master end plays the host. grantpt and unlockpt make the slave openable, and ptsname_r
    // gives its path for AttachDevice.
    int host = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    char name[128];
    // All three calls return 0 on success, so OR-ing them fails the assertion if any one of them
    // fails.
    ASSERT_EQ(grantpt(host) | unlockpt(host) | ptsname_r(host, name, sizeof name), 0);
    {
        Simulator sim;
        sim.AddUnit(5);
        sim.AttachDevice(name);
        EXPECT_EQ(sim.DevicePath(), name);
        sim.Start();
        const std::string request = WithTrailer("@05RU01");
        ASSERT_EQ(write(host, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(sim.WaitForRequests(1, milliseconds(5000)));
        std::string reply;
        char buf[64];
        // A reply may arrive over several reads, so bytes are appended until a CR shows up. A 5 s
        // poll timeout or a failed read ends the loop, and the comparison below then fails.
        while (reply.find('\r') == std::string::npos) {
            pollfd p{host, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            ssize_t n = read(host, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        // Unit 5 was never set, so its RU reply is end code 00 followed by five zero digits.
        EXPECT_EQ(reply, WithTrailer("@05RU0000000"));
    }
    // The master is closed only after the simulator's scope has ended, so the simulator releases
    // the slave first.
    close(host);
}

}  // namespace
}  // namespace tclink::sim
