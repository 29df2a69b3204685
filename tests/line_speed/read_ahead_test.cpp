// The POSIX platform takes a waiting reply in with one system read and
// hands it out byte by byte; what it read ahead is still waiting input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/link.h"
#include "serial/port.h"
#include "serial/posix/posix_system.h"
#include "serial/pty_pair.h"

namespace tclink {
namespace {

using testing::PtyPair;
using testing::WaitForInput;

// Counts the reads and polls of the real system calls while installed.
class CountingSystem {
public:
    CountingSystem() {
        reads_ = polls_ = 0;
        table_ = RealPosixSystem();
        // Each wrapper adds one to its count and passes its arguments unchanged to the real
        // system's call, so the port behaves just as it would without counting.
        table_.read = [](int fd, void *buffer, size_t count) {
            ++reads_;
            return RealPosixSystem().read(fd, buffer, count);
        };
        table_.poll = [](struct pollfd *fds, nfds_t count, int timeoutMs) {
            ++polls_;
            return RealPosixSystem().poll(fds, count, timeoutMs);
        };
        InstallPosixSystem(&table_);
    }
    // Installing nullptr on destruction ends the counting when the object leaves scope; copying is
    // deleted so that no second destructor can end it early.
    ~CountingSystem() { InstallPosixSystem(nullptr); }
    CountingSystem(const CountingSystem &) = delete;
    CountingSystem &operator=(const CountingSystem &) = delete;

    int calls() const { return reads_ + polls_; }

private:
    // The lambdas capture nothing and can reach the counts only through these static members, so
    // at most one CountingSystem should be counting at a time; the constructor resets both to
    // zero.
    static inline int reads_ = 0;
    static inline int polls_ = 0;
    PosixSystem table_{};
};

class OpenPort {
public:
    // Each test gets a fresh port on its own pty with a read time-out of 10, and the destructor
    // closes it again.
    OpenPort() {
        EXPECT_EQ(ComOpen(pair.name().c_str(), 9600, 7, 2, 2, 0x0303, this, &handle), kComDone);
        ComSetReadTimeout(handle, 10);
    }
    ~OpenPort() { ComClose(handle); }
    OpenPort(const OpenPort &) = delete;
    OpenPort &operator=(const OpenPort &) = delete;

    PtyPair pair;
    uint32_t handle = 0;
};

// Ends in '\r', the terminator every Receive below is given, so one Receive returns the whole
// reply.
const std::string kReply = "@0111200025074*\r";

TEST(ReadAhead, AWaitingReplyCostsOnePollAndOneRead) {
    OpenPort port;
    port.pair.Send(kReply);
    // Waiting until the whole reply is pending lets a single system read take all of it at once.
    ASSERT_TRUE(WaitForInput(port.handle, static_cast<uint32_t>(kReply.size())));
    // Counting starts only after the wait, so the polls and reads made by WaitForInput are left
    // out of the expected total of 2, one poll and one read.
    CountingSystem system;
    char reply[128];
    int32_t count = 0;
    ASSERT_EQ(Receive(port.handle, reply, sizeof reply, &count, '\r'), 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(count)), kReply);
    EXPECT_EQ(system.calls(), 2);
}

TEST(ReadAhead, BytesBehindTheTerminatorStayForTheNextReceive) {
    OpenPort port;
    // The four bytes of a second reply arrive behind the first terminator, so one system read can
    // take in both replies.
    port.pair.Send(kReply + "@02\r");
    ASSERT_TRUE(WaitForInput(port.handle, static_cast<uint32_t>(kReply.size()) + 4));
    char reply[128];
    int32_t count = 0;
    ASSERT_EQ(Receive(port.handle, reply, sizeof reply, &count, '\r'), 0);
    uint32_t waiting = 0;
    uint32_t queued = 0;
    ASSERT_EQ(ComQueueStatus(port.handle, &waiting, &queued), kComDone);
    EXPECT_EQ(waiting, 4u) << "what was read ahead still counts as waiting";
    // The second Receive must be served from the held bytes and return exactly the second reply,
    // with nothing lost or repeated.
    ASSERT_EQ(Receive(port.handle, reply, sizeof reply, &count, '\r'), 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(count)), "@02\r");
}

TEST(ReadAhead, AFlushDiscardsWhatWasReadAhead) {
    OpenPort port;
    port.pair.Send(kReply + kReply);
    ASSERT_TRUE(WaitForInput(port.handle, 2 * static_cast<uint32_t>(kReply.size())));
    char first = 0;
    int32_t total = 0;
    // Reading one byte makes the port take in what is waiting, so the flush that follows has
    // read-ahead bytes to discard.
    ASSERT_EQ(ComRead(port.handle, &first, 1, &total), kComDone);
    ASSERT_EQ(ComFlushInput(port.handle), 0);
    uint32_t waiting = 0;
    uint32_t queued = 0;
    ASSERT_EQ(ComQueueStatus(port.handle, &waiting, &queued), kComDone);
    EXPECT_EQ(waiting, 0u);
    // With nothing left in the port or the system, a time-out of 1 makes the next ComRead fail
    // with kComIoFailed instead of returning a held byte.
    ComSetReadTimeout(port.handle, 1);
    EXPECT_EQ(ComRead(port.handle, &first, 1, &total), kComIoFailed);
}

// Reads smaller and larger than the read-ahead buffer, across its refills.
struct SplitCase {
    const char *label;
    std::vector<int32_t> reads;
};

class ReadAheadSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ReadAheadSplitTest, DeliversEveryByteOnceAndInOrder) {
    OpenPort port;
    std::string sent;
    // 1100 bytes of a repeating A to Z pattern; every split in kSplits sums to exactly 1100 (for
    // example 1 + 512 + 512 + 75), so no ComRead asks for more than was sent.
    for (int i = 0; i < 1100; ++i) sent.push_back(static_cast<char>('A' + i % 26));
    port.pair.Send(sent);
    ASSERT_TRUE(WaitForInput(port.handle, static_cast<uint32_t>(sent.size())));
    std::string received;
    for (int32_t size : GetParam().reads) {
        std::vector<char> buffer(static_cast<size_t>(size));
        int32_t total = 0;
        ASSERT_EQ(ComRead(port.handle, buffer.data(), size, &total), kComDone);
        // Only the count reported is appended, so a short read leaves a gap that the final
        // comparison catches.
        received.append(buffer.data(), static_cast<size_t>(total));
    }
    EXPECT_EQ(received, sent);
}

const SplitCase kSplits[] = {
    {"OneByteThenFlushSized", {1, 512, 512, 75}},
    {"FlushSizedOnly", {512, 512, 76}},
    {"OddSizesAcrossRefills", {7, 300, 255, 1, 256, 281}},
};

INSTANTIATE_TEST_SUITE_P(Reads, ReadAheadSplitTest, ::testing::ValuesIn(kSplits),
                         testing::CaseLabel());

TEST(ReadAhead, EveryCloseGivesItsBufferBack) {
    PtyPair pair;
    // One pty is opened and closed twice kMaxOpenPorts times, with each step asserted; the port
    // opened afterwards must still cost one poll and one read, so no round may leave its resources
    // behind.
    for (int round = 0; round < 2 * kMaxOpenPorts; ++round) {
        uint32_t handle = 0;
        ASSERT_EQ(ComOpen(pair.name().c_str(), 9600, 7, 2, 2, 0x0303, &pair, &handle), kComDone);
        ASSERT_EQ(ComClose(handle), kComDone);
    }
    OpenPort port;
    port.pair.Send(kReply);
    ASSERT_TRUE(WaitForInput(port.handle, static_cast<uint32_t>(kReply.size())));
    CountingSystem system;
    char reply[128];
    int32_t count = 0;
    ASSERT_EQ(Receive(port.handle, reply, sizeof reply, &count, '\r'), 0);
    EXPECT_EQ(system.calls(), 2) << "the last port opened still reads ahead";
}

}  // namespace
}  // namespace tclink
