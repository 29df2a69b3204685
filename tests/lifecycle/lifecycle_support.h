// Helpers for the lifecycle tests: a scratch directory to work in, and
// pseudo-terminals that the driver opens under short port names.
#ifndef TCLINK_TESTS_LIFECYCLE_SUPPORT_H
#define TCLINK_TESTS_LIFECYCLE_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tclink::testing {

// A fresh directory that is removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tclink-lifecycle-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &Path() const { return path_; }

    void Write(const std::string &name, const std::string &content) const {
        std::ofstream out(path_ / name, std::ios::binary);
        out << content;
    }

private:
    std::filesystem::path path_;
};

// Makes a scratch directory the current one while alive, so that the
// driver finds exactly the initialisation files a test writes there.
class InScratchDir {
public:
    InScratchDir() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.Path());
    }
    ~InScratchDir() { std::filesystem::current_path(previous_); }

    const ScratchDir &Dir() const { return dir_; }

private:
    ScratchDir dir_;
    std::filesystem::path previous_;
};

// A pseudo-terminal pair whose master the test holds; the slave is the
// "serial device" the driver opens.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            ADD_FAILURE() << "cannot create a pseudo-terminal";
            return;
        }
        slave_ = ptsname(master_);
    }
    ~PseudoTerminal() {
        if (master_ >= 0) close(master_);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    const std::string &SlavePath() const { return slave_; }
    // The test's end of the line: what it writes the driver receives.
    int Master() const { return master_; }

private:
    int master_ = -1;
    std::string slave_;
};

// Maps short port names to pseudo-terminals through a directory of
// symbolic links that TCLINK_PORTS names while the map is alive.
class PortMap {
public:
    PortMap() {
        const char *previous = getenv("TCLINK_PORTS");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        setenv("TCLINK_PORTS", dir_.Path().c_str(), 1);
    }
    ~PortMap() {
        if (hadPrevious_) {
            setenv("TCLINK_PORTS", previous_.c_str(), 1);
        } else {
            unsetenv("TCLINK_PORTS");
        }
    }
    PortMap(const PortMap &) = delete;
    PortMap &operator=(const PortMap &) = delete;

    void Add(const std::string &name, const PseudoTerminal &terminal) {
        std::filesystem::create_symlink(terminal.SlavePath(), dir_.Path() / name);
    }

private:
    ScratchDir dir_;
    bool hadPrevious_ = false;
    std::string previous_;
};

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_LIFECYCLE_SUPPORT_H
