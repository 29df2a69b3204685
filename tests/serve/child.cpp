/*
 * Runs a program as a child process for the tests and tracks it until it is reaped, plus two
 * helpers for loopback ports. The constructor spawns the program with stdout on a pipe that
 * ReadLine splits into lines and stderr appended to a file. Reap, Stop, Kill and Running share
 * pid_, which drops to -1 once the child is reaped, and status_, which keeps its exit code or -1
 * after a signal. FreePort asks the kernel for an unused loopback port, and Listening tells
 * whether something accepts connections on one.
 */
#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/child_command.h"

namespace tclink::testing {

using namespace std::chrono;

Child::Child(const std::string &program, const std::vector<std::string> &args,
             const std::vector<std::string> &environment, const std::string &errPath) {
    const ChildCommand command(program, args, environment);

    int pipeFds[2];
    // Both pipe ends close on exec; the dup2 onto fd 1 still leaves the child's stdout open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Spawns with no blocked signals, so a mask inherited from the test thread cannot hold off the
    // SIGTERM that Stop sends.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // A program name without a slash is looked up on PATH.
    const int rc =
        program.find('/') == std::string::npos
            ? posix_spawnp(&pid_, program.c_str(), &actions, &attr, command.Argv(), command.Envp())
            : posix_spawn(&pid_, program.c_str(), &actions, &attr, command.Argv(), command.Envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[1]);
    // With the write end closed here, ReadLine sees end of file once the child has exited.
    out_ = pipeFds[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

Child::~Child() {
    if (pid_ > 0) Stop(seconds(5));
    if (out_ >= 0) ::close(out_);
}

std::string Child::ReadLine(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        const size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // An empty string means the limit passed or the output ended.
        if (left <= 0) return "";
        struct pollfd fd {
            out_, POLLIN, 0
        };
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

int Child::Reap(milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child ended by a signal records -1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        // Any waitpid error other than an interrupt gives up on the child.
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        // -2 means still running when the limit passed.
        if (steady_clock::now() >= deadline) return -2;
        ::usleep(10000);
    }
}

int Child::Stop(milliseconds grace) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    const int status = Reap(grace);
    // A child still running after the grace period gets SIGKILL.
    if (status != -2) return status;
    Kill();
    return -1;
}

void Child::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap(seconds(10));
    status_ = -1;
}

bool Child::Running() {
    if (pid_ <= 0) return false;
    // A zero limit makes Reap check once without waiting.
    return Reap(milliseconds(0)) == -2;
}

// Binding to port 0 lets the kernel choose a free port, which is read back and released for the
// caller to use.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A refused connection means nothing listens on the port.
    const bool open = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

}  // namespace tclink::testing
