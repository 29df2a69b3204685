/*
 * Gives serial tests a pseudo-terminal whose slave end the code under test opens by a port name,
 * while the test drives the master end. The constructor opens and unlocks the master, links the
 * slave's device path under a fresh temporary directory and points TCLINK_PORTS there; the
 * destructor undoes these steps in reverse order. Send and Read move bytes on the master, and
 * WaitForInput polls an open port's queue until enough bytes wait.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "serial/port.h"
#include "serial/stopwatch.h"

namespace tclink::testing {

bool WaitForInput(uint32_t handle, uint32_t count) {
    const Clock::time_point start = Clock::now();
    // Polls for at most 5000 ms, about once a millisecond; a failing ComQueueStatus call counts as
    // not yet and keeps polling.
    while (MsSince(start) < 5000) {
        uint32_t waiting = 0;
        uint32_t queued = 0;
        if (ComQueueStatus(handle, &waiting, &queued) == kComDone && waiting >= count) return true;
        SleepMs(1);
    }
    return false;
}

PtyPair::PtyPair(const std::string &name) : name_(name) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must both succeed before the slave device can be opened.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    slavePath_ = ptsname(master_);
    // mkdtemp fills in the trailing Xs of this writable array in place.
    char dir[] = "/tmp/tclink-ports-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("no temporary directory");
    portsDir_ = dir;
    link_ = portsDir_ + "/" + name_;
    if (symlink(slavePath_.c_str(), link_.c_str()) != 0) throw std::runtime_error("no symlink");
    setenv("TCLINK_PORTS", portsDir_.c_str(), 1);
}

PtyPair::~PtyPair() {
    unsetenv("TCLINK_PORTS");
    unlink(link_.c_str());
    rmdir(portsDir_.c_str());
    close(master_);
}

void PtyPair::Send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure so the loop cannot spin forever.
        if (n <= 0) throw std::runtime_error("master write failed");
        done += static_cast<size_t>(n);
    }
}

std::string PtyPair::Read(size_t count, int timeoutMs) {
    std::string bytes;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        struct pollfd wait = {master_, POLLIN, 0};
        // A poll timeout or error loops back, where the recomputed time left ends the loop once
        // the deadline has passed.
        if (poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[256];
        // Never asks for more than is still missing, so bytes beyond count stay in the master for
        // the next Read.
        const ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

}  // namespace tclink::testing
