// Runs the tclink command as a child process and collects what it says.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tclink::testing {

struct ToolRun {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Runs tclink with the arguments and extra environment ("NAME=value"),
// killing it when it outlives `limit`.
ToolRun RunTool(const std::vector<std::string> &args,
                const std::vector<std::string> &environment = {},
                std::chrono::seconds limit = std::chrono::seconds(60));

// The same for any program, found on PATH when the name has no "/".
ToolRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &environment = {},
                   std::chrono::seconds limit = std::chrono::seconds(60));

// A program running in the background, its standard output and error
// going to files; killed when the object goes.
class Background {
public:
    Background(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment, const std::string &outPath,
               const std::string &errPath);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    bool Running() const { return pid_ > 0; }
    void Signal(int number);
    // The exit status; -1 when it had to be killed at the limit or died by a signal.
    int Wait(std::chrono::seconds limit);

private:
    int pid_ = -1;
};

// The file's contents.
std::string ReadFile(const std::string &path);

// Waits until the file holds `text`: looked at every 20 ms until the limit,
// as a file has no event to wait on.
bool FileShows(const std::string &path, const std::string &text, std::chrono::seconds limit);

// Standard output split into lines.
std::vector<std::string> Lines(const std::string &text);

// A fresh directory under the temporary directory, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tclink::testing
