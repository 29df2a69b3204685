// A long-running child process (the gateway, the broker, the browser) with
// its standard output read line by line and its standard error kept in a
// file; stopped with SIGTERM, killed when it does not stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tclink::testing {

class Child {
public:
    // Starts `program` (found on PATH when the name has no "/") with the
    // arguments and extra environment ("NAME=value"); standard error goes
    // to `errPath`.
    Child(const std::string &program, const std::vector<std::string> &args,
          const std::vector<std::string> &environment, const std::string &errPath);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next line of standard output; empty when none came in time or the
    // child closed it.
    std::string ReadLine(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after `grace`; the exit status, or -1 when killed
    // or killed by a signal.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
    void Kill();
    bool Running();
    pid_t Pid() const { return pid_; }

private:
    int Reap(std::chrono::milliseconds limit);
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether something takes connections on 127.0.0.1 at `port`.
bool Listening(int port);

// Polls `condition` every 20 ms until it holds or `limit` passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit);

}  // namespace tclink::testing

#include <thread>

namespace tclink::testing {

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tclink::testing
