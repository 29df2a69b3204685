// Cyclic reads of a set of gates, and the ways to show them: a live table
// that redraws in place on a terminal, CSV or JSON lines for logging.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driver_host.h"

namespace tclink::tool {

using WallClock = std::chrono::system_clock;

struct PolledGate {
    Gate gate;
    std::string label;  // optional words shown beside the address
    std::optional<uint16_t> value;           // last good value
    std::optional<WallClock::time_point> lastGood;
    unsigned reads = 0;
    unsigned failures = 0;
    bool lastOk = false;
    std::string lastError;  // why the last read failed
};

struct Sample {
    WallClock::time_point time;
    int32_t status = 0;
    uint16_t value = 0;
    std::string reason;
    std::chrono::microseconds took{0};  // time the read took
};

class PollView {
 public:
    virtual ~PollView() = default;
    virtual void Begin(const std::vector<PolledGate> &) {}
    virtual void Read(const std::vector<PolledGate> &, size_t /*index*/, const Sample &) {}
    virtual void CycleDone(const std::vector<PolledGate> &, unsigned /*cycle*/) {}
    virtual void End(const std::vector<PolledGate> &) {}
};

struct PollPlan {
    std::chrono::milliseconds interval{1000};
    unsigned cycles = 0;  // 0: until stopped or until the duration ends
    std::optional<std::chrono::milliseconds> duration;
};

// Stops a poll on SIGINT and SIGTERM; waits wake up at once.
class StopSignal {
 public:
    static StopSignal &Instance();
    void Install();
    bool Stopped() const;
    // Waits until the deadline; false when stopped first.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
    StopSignal() = default;
    int pipe_[2] = {-1, -1};
};

// Reads every gate once per cycle, a cycle starting every interval (at
// once when the reads took longer). Returns the number of cycles run.
unsigned RunPoll(Instance &instance, std::vector<PolledGate> &gates, const PollPlan &plan, PollView &view);

// The table of the gates as lines of text, each at most `width` columns
// (0: no limit); with colour escapes when `colour` is set.
std::vector<std::string> RenderTable(const std::vector<PolledGate> &gates, size_t width, bool colour);

// Redraws the table in place on a terminal, with a title line above it.
// Driver log lines shown meanwhile are printed above the table.
class LiveTable : public PollView {
 public:
    LiveTable(std::FILE *out, std::string title);
    void SetTitle(std::string title) { title_ = std::move(title); }
    void Begin(const std::vector<PolledGate> &gates) override;
    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;
    void CycleDone(const std::vector<PolledGate> &gates, unsigned cycle) override;
    void End(const std::vector<PolledGate> &gates) override;

 private:
    void Draw(const std::vector<PolledGate> &gates);
    std::FILE *out_;
    std::string title_;
    unsigned cycle_ = 0;
    size_t drawn_ = 0;
};

// One CSV line per read, with a header line first.
class CsvLog : public PollView {
 public:
    explicit CsvLog(std::FILE *out) : out_(out) {}
    void Begin(const std::vector<PolledGate> &gates) override;
    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;

 private:
    std::FILE *out_;
};

// One JSON object per line and read.
class JsonLinesLog : public PollView {
 public:
    explicit JsonLinesLog(std::FILE *out) : out_(out) {}
    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;

 private:
    std::FILE *out_;
};

// Time as UTC ISO 8601 with milliseconds: 2024-05-01T10:00:00.123Z.
std::string IsoTime(WallClock::time_point time);

// Whether standard output is a terminal that can take the live table.
bool IsTerminal(std::FILE *out);

}  // namespace tclink::tool
