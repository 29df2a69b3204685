// The tclink-sim program: where it says the line is, answers there, and
// takes faults from its command line and its console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "line_client.h"

// environ is handed to posix_spawn, so the child inherits this process's environment.
extern char **environ;

namespace tclink::sim {
namespace {

using std::chrono::milliseconds;

// Runs the program named by TCLINK_SIM_PROGRAM with its standard output and standard input on
// pipes. The destructor kills and reaps a child that is still running, so a failed test leaves no
// process behind.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2], in[2];
        // dup2 clears close-on-exec on the copies it makes. So the child keeps only its new stdin
        // and stdout, and the original pipe ends close at exec. If a pipe fails, pid_ stays -1 and
        // started() reports false.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        args.insert(args.begin(), TCLINK_SIM_PROGRAM);
        std::vector<char *> argv;
        // argv points into the strings held by args, which live until the constructor returns,
        // after posix_spawn has copied them.
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copies of the child's ends closed, out_ reaches end of file once the
        // child exits.
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(in_);
    }

    // One line of standard output, without its newline.
    std::string ReadLine(milliseconds timeout = milliseconds(10000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "(timeout)";
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "(eof)";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void Type(const std::string &line) {
        std::string text = line + "\n";
        // ASSERT_EQ inside a void member ends only this call on a short write. The test itself
        // carries on.
        ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Exit status after SIGTERM, or -1.
    int Terminate() {
        // pid_ is cleared so the destructor does not signal again. The result is -1 if the child
        // died from a signal rather than exiting.
        kill(pid_, SIGTERM);
        int status = 0;
        pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::string buffer_;
};

TEST(Program, ServesTheLineItPrintsWithFaultsFromTheCommandLine) {
    const char *tmp = std::getenv("TMPDIR");
    std::string transcript =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tclink-sim-transcript-XXXXXX";
    // mkstemp creates the file and fills in the XXXXXX in place. The descriptor is closed at once,
    // because only the program writes the transcript.
    int tfd = mkstemp(transcript.data());
    ASSERT_GE(tfd, 0);
    close(tfd);
    // cut=5,count=1 cuts the first reply to five characters, once. The wrong-class fault skips two
    // P12 exchanges, so the third reply comes with class 2 instead of 1. The first line the
    // program prints is its device path.
    Program sim({"-u", "1", "-u", "3", "-s", "1:P12=250", "-F", "cut=5,count=1", "-F",
                 "wrong-class,cmd=P12,skip=2,count=1", "-T", transcript});
    ASSERT_TRUE(sim.started());
    const std::string path = sim.ReadLine();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;

    testing::LineClient host(path);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.Request("@011120000"));
    // The cut reply has no CR, so the short timeout ends the read instead of the default 5 s.
    EXPECT_EQ(host.ReadReply(milliseconds(300)), "@0111");
    ASSERT_TRUE(host.Request("@011120000"));
    EXPECT_EQ(host.ReadReply(), "@0111200025074*\r");
    ASSERT_TRUE(host.Request("@011120000"));
    EXPECT_EQ(host.ReadReply(), WithTrailer("@01212000250"));
    ASSERT_TRUE(host.Request("@033050001"));
    // Unit 3's S5 exchange falls outside both faults, so it is answered normally.
    EXPECT_EQ(host.ReadReply(), "@0330500000174*\r");

    // The console adds faults and shows the state.
    sim.Type("fault ic,unit=3");
    sim.Type("dump");
    std::string line;
    // Reads lines until the dump's P12 line appears, or until a "(timeout)" or "(eof)" marker ends
    // the search.
    while ((line = sim.ReadLine()) != "P12 = 250" && line[0] != '(') {
    }
    EXPECT_EQ(line, "P12 = 250");
    ASSERT_TRUE(host.Request("@033050001"));
    // The console fault for unit 3 is in effect once the dump has been printed.
    EXPECT_EQ(host.ReadReply(), WithTrailer("@03IC"));

    // Exit status 0 after SIGTERM means the program shuts down through its own handling before the
    // transcript is read.
    EXPECT_EQ(sim.Terminate(), 0);
    std::ifstream file(transcript);
    std::stringstream text;
    text << file.rdbuf();
    unlink(transcript.c_str());
    // Incoming lines have two spaces after "in" so they line up with " out ". The cut reply is
    // logged as the five bytes actually sent.
    EXPECT_NE(text.str().find(" in  @01112000073*<CR>\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" out @0111\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" out @0111200025074*<CR>\n"), std::string::npos) << text.str();
}

TEST(Program, RefusesABadFaultWithAnError) {
    Program sim({"-F", "boom"});
    ASSERT_TRUE(sim.started());
    // The bad fault makes the program exit before printing a path, so standard output reaches end
    // of file.
    EXPECT_EQ(sim.ReadLine(), "(eof)");
    EXPECT_EQ(sim.Terminate(), 64);  // the usage status
}

}  // namespace
}  // namespace tclink::sim
