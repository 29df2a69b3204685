// A pseudo-terminal pair for serial tests: the driver opens the slave under
// a short port name, the test plays the controller on the master.
#ifndef TCLINK_TESTS_SERIAL_PTY_PAIR_H
#define TCLINK_TESTS_SERIAL_PTY_PAIR_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace tclink::testing {

using Clock = std::chrono::steady_clock;

// Names each case of a table after its `label`.
struct CaseLabel {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &param) const {
        return param.param.label;
    }
};

// Prints a case of a table as its `label` in test output.
template <class Case>
auto operator<<(std::ostream &out, const Case &c) -> decltype(c.label, out) {
    return out << c.label;
}

inline long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits, up to a generous deadline, until `count` bytes are waiting on the
// open port `handle`.
bool WaitForInput(uint32_t handle, uint32_t count);

// Opens a pair and gives its slave the port name `name` through a fresh
// TCLINK_PORTS directory (removed again, with the pair, on destruction).
class PtyPair {
public:
    explicit PtyPair(const std::string &name = "COM1");
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    const std::string &name() const { return name_; }
    const std::string &slavePath() const { return slavePath_; }
    const std::string &portsDir() const { return portsDir_; }
    int master() const { return master_; }

    // Writes all of `bytes` to the master.
    void Send(const std::string &bytes);
    // Reads from the master until `count` bytes came or `timeoutMs` passed.
    std::string Read(size_t count, int timeoutMs);

private:
    std::string name_;
    std::string portsDir_;
    std::string link_;
    std::string slavePath_;
    int master_ = -1;
};

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_SERIAL_PTY_PAIR_H
