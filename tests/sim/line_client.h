// The host end of a simulated line in tests: opens the device raw, writes
// requests and collects replies until CR or a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "sim_codec.h"

namespace tclink::sim::testing {

class LineClient {
public:
    explicit LineClient(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            termios tio{};
            tcgetattr(fd_, &tio);
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~LineClient() {
        if (fd_ >= 0) close(fd_);
    }
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool Write(std::string_view bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // A request frame with its trailer.
    bool Request(std::string_view frame) { return Write(WithTrailer(frame)); }

    // Bytes up to and including CR, or whatever came before the timeout.
    std::string ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.empty() || out.back() != '\r') {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if (!(p.revents & POLLIN)) break;  // hang-up
            char c;
            ssize_t n = read(fd_, &c, 1);
            if (n == 1) {
                out += c;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        return out;
    }

private:
    int fd_ = -1;
};

}  // namespace tclink::sim::testing
