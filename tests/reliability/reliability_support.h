// Helpers shared by the reliability tests: open descriptors, processor
// time, a private working directory, and the platform calls a fault
// platform saw.
#ifndef TCLINK_TESTS_RELIABILITY_SUPPORT_H
#define TCLINK_TESTS_RELIABILITY_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_recorder.h"

namespace tclink::testing {

// Entries of /proc/self/fd, the directory's own descriptor included.
inline int OpenDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// Processor time of the whole process, every thread, in milliseconds.
inline double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline double MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// An empty working directory while alive, so that ColdStart finds no
// initialisation file; removed afterwards.
class ScratchWorkingDirectory {
public:
    ScratchWorkingDirectory() : previous_(std::filesystem::current_path()) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tclink-reliability-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~ScratchWorkingDirectory() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchWorkingDirectory(const ScratchWorkingDirectory &) = delete;
    ScratchWorkingDirectory &operator=(const ScratchWorkingDirectory &) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// The lines a test compares: the handle number in "File handle %u" becomes
// "#", since handles differ from run to run, and the RTS failure lines that
// every Send logs on a pseudo-terminal (it has no RTS) are left out.
inline std::vector<LogLine> ComparableLines(const std::vector<LogLine> &lines) {
    std::vector<LogLine> out;
    for (LogLine line : lines) {
        const std::string marker = "File handle ";
        const size_t at = line.text.find(marker);
        if (at != std::string::npos) line.text = line.text.substr(0, at + marker.size()) + "#";
        if (line.text != "TCLINK> Send() EscapeCommFunction() failed") out.push_back(line);
    }
    return out;
}

// The fallible platform calls of a trace, in order (sleeps are not
// fallible; the clock is not traced).
inline std::vector<std::string> FallibleCalls(const std::vector<std::string> &trace) {
    std::vector<std::string> calls;
    for (const std::string &entry : trace) {
        if (entry.rfind("sleep(", 0) != 0) calls.push_back(entry);
    }
    return calls;
}

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_RELIABILITY_SUPPORT_H
