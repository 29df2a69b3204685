/*
 * Starts child processes for the tests and collects what they leave behind. RunProgram spawns a
 * program with stdout and stderr on pipes and stdin on /dev/null, then reads both pipes with poll
 * until both reach end of file or the deadline passes, and finally reaps the child and records its
 * exit status and elapsed time. RunTool is RunProgram aimed at TCLINK_TOOL_PATH. Background sends
 * the output to files instead and keeps the pid, so a test can Signal or Wait, or let the
 * destructor kill and reap it. ReadFile, FileShows, Lines and TempDir let tests inspect that
 * output and hold its files.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_command.h"

namespace tclink::testing {

ToolRun RunTool(const std::vector<std::string> &args, const std::vector<std::string> &environment,
                std::chrono::seconds limit) {
    return RunProgram(TCLINK_TOOL_PATH, args, environment, limit);
}

ToolRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &environment, std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    ToolRun run;
    const ChildCommand command(program, args, environment);

    int out[2], err[2];
    // O_CLOEXEC on all four ends keeps them out of the child except through the dup2 actions; if a
    // pipe cannot be made, the run comes back with status -1 and no output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors made by dup2 do not carry close-on-exec, so only stdout and stderr reach the
    // program.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Taken before spawning, so the deadline and elapsed include start-up time.
    const auto started = Clock::now();
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, command.Program(), &actions, nullptr, command.Argv(), command.Envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are already closed in the parent; on a failed spawn the read ends go too, and
    // status stays -1.
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    const auto deadline = started + limit;
    bool killed = false;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    // Counts the pipes not yet at end of file; a descendant that inherited stdout or stderr keeps
    // its pipe open, and the loop keeps going until the deadline.
    int open = 2;
    while (open > 0) {
        // Recomputed on every pass; with a 60 s limit and 59.95 s gone, poll waits at most 50 ms.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // At the deadline the child is killed and the loop stops; output read so far is kept and
        // the pipes are closed below.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A failed poll, such as one interrupted by a signal, is retried; the deadline check above
        // still bounds the loop.
        if (::poll(fds, 2, static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is taken too, since a pipe at end of file may report only that; the read
            // then returns 0 and the pipe is closed.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only pipes still open after a kill reach this point.
    for (auto &fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Killed at the limit, or ended by a signal, gives -1; otherwise the exit code, 0 to 255.
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The child opens both files, creating or truncating them with mode 0644; if the spawn fails, pid_
// stays -1 and Running() is false.
Background::Background(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &environment, const std::string &outPath,
                       const std::string &errPath) {
    const ChildCommand command(program, args, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, command.Program(), &actions, nullptr, command.Argv(), command.Envp()) ==
        0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
    // Nothing was started, or Wait has already reaped the child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void Background::Signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

// Checks with WNOHANG every 10 ms; at the deadline the child is killed and reaped, and -1 is
// returned.
int Background::Wait(std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        ::usleep(10000);
    }
    // Cleared after reaping so the destructor does not signal a pid that may belong to another
    // process by then.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string &path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file is checked once more after the deadline passes, so a limit of zero still looks exactly
// once.
bool FileShows(const std::string &path, const std::string &text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(20000);
    }
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', so "a\nb\n" becomes {"a", "b"}; a last line without a newline is
    // still kept.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tclink-tool-test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, which SimulatedLine
    // asserts against.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failures there instead of throwing from a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace tclink::testing
