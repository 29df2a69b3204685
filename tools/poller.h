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
    PolledGate() = default;
    // Takes the fields in order, as a brace list: {gate, "label"}.
    PolledGate(Gate gate_, std::string label_ = {}, std::optional<uint16_t> value_ = {},
               std::optional<WallClock::time_point> lastGood_ = {}, unsigned reads_ = 0,
               unsigned failures_ = 0, bool lastOk_ = false, std::string lastError_ = {})
        : gate(std::move(gate_)),
          label(std::move(label_)),
          value(value_),
          lastGood(lastGood_),
          reads(reads_),
          failures(failures_),
          lastOk(lastOk_),
          lastError(std::move(lastError_)) {}

    Gate gate;
    std::string label;              // optional words shown beside the address
    std::optional<uint16_t> value;  // last good value
    std::optional<WallClock::time_point> lastGood;
    unsigned reads = 0;
    unsigned failures = 0;
    bool lastOk = false;
    std::string lastError;   // why the last read failed
    int32_t lastStatus = 0;  // the driver's status of the last read (2 while the port is lost)
    std::string activity;    // while set, shown instead of the state ("resetting (5 s)")
};

struct Sample {
    WallClock::time_point time;
    int32_t status = 0;
    uint16_t value = 0;
    std::string reason;
    std::chrono::microseconds took{0};  // time the read took
};

// What happened to the port during a poll.
struct PortNotice {
    enum Kind { kLost, kRetry, kBack } kind = kLost;
    std::string port;                   // as the user named it
    std::string reason;                 // kLost: the driver's words; kRetry: why the reopen failed
    std::chrono::milliseconds down{0};  // time since the loss
    std::chrono::milliseconds nextTry{0};  // kLost, kRetry: pause before the next reopen
    unsigned attempt = 0;                  // reopen attempts so far
};

class PollView {
public:
    virtual ~PollView() = default;
    virtual void Begin(const std::vector<PolledGate> &) {}
    virtual void Read(const std::vector<PolledGate> &, size_t /*index*/, const Sample &) {}
    virtual void CycleDone(const std::vector<PolledGate> &, unsigned /*cycle*/) {}
    virtual void End(const std::vector<PolledGate> &) {}
    // The port was lost, a reopen failed, or the port is back. A lost port
    // is told once (kLost), then each failed reopen (kRetry), then kBack.
    virtual void Port(const std::vector<PolledGate> &, const PortNotice &) {}
    // A read is about to start; a long one (a reset) has its activity set.
    virtual void Reading(const std::vector<PolledGate> &, size_t /*index*/) {}
};

struct PollPlan {
    PollPlan() = default;
    PollPlan(std::chrono::milliseconds interval_, unsigned cycles_ = 0,
             std::optional<std::chrono::milliseconds> duration_ = {})
        : interval(interval_), cycles(cycles_), duration(duration_) {}

    std::chrono::milliseconds interval{1000};
    unsigned cycles = 0;  // 0: until stopped or until the duration ends
    std::optional<std::chrono::milliseconds> duration;
    // When set, a lost port (the driver can no longer send on it: device
    // unplugged, simulator restarted) is closed and opened again with these
    // settings, after pauses growing from firstPause to lastPause; meanwhile
    // every cycle's reads fail with "port lost". Unset: reads go on failing.
    std::optional<LineSettings> reopen;
    std::chrono::milliseconds firstPause{100};
    std::chrono::milliseconds lastPause{4000};
};

// How a poll went, for its summary and exit status.
struct PollOutcome {
    unsigned cycles = 0;
    unsigned losses = 0;                // times the port was lost
    std::chrono::milliseconds down{0};  // time without the port, in all
    std::chrono::milliseconds elapsed{0};
    bool stopped = false;  // ended by SIGINT or SIGTERM
};

// Whether the lines of a failed read say the port itself is gone (the
// driver could not send), rather than that a unit did not answer.
bool PortLost(const DriverAnswer &answer);

// The reason a read fails while the port is lost.
constexpr char kPortLostReason[] = "port lost";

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
unsigned RunPoll(Instance &instance, std::vector<PolledGate> &gates, const PollPlan &plan,
                 PollView &view, PollOutcome *outcome = nullptr);

// The summary of a poll for standard error: a line for the run, one per gate.
std::vector<std::string> PollSummary(const std::vector<PolledGate> &gates,
                                     const PollOutcome &outcome);

// 0 when every gate was read at least once; else 2 when a gate never read
// had its last read fail on the line (no answer, port lost), 1 when it was
// refused (end code, unusable answer).
int PollExitStatus(const std::vector<PolledGate> &gates);

// One line of the line settings in force, as "port ttyUSB0 (/dev/ttyUSB0),
// 9600 baud, 7E2, time-out 40 ms".
std::string SettingsLine(const LineSettings &settings);

// The notice in words for standard error.
std::string PortNoticeText(const PortNotice &notice);

// The table of the gates as lines of text, each at most `width` columns
// (0: no limit); with colour escapes when `colour` is set.
std::vector<std::string> RenderTable(const std::vector<PolledGate> &gates, size_t width,
                                     bool colour);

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
    void Port(const std::vector<PolledGate> &gates, const PortNotice &notice) override;
    void Reading(const std::vector<PolledGate> &gates, size_t index) override;

private:
    void Draw(const std::vector<PolledGate> &gates);
    std::FILE *out_;
    std::string title_;
    std::string notice_;  // the port's state, while it is lost
    unsigned cycle_ = 0;
    size_t drawn_ = 0;
};

// One CSV line per read, with a header line first.
class CsvLog : public PollView {
public:
    explicit CsvLog(std::FILE *out) : out_(out) {}
    void Begin(const std::vector<PolledGate> &gates) override;
    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;
    void Port(const std::vector<PolledGate> &gates, const PortNotice &notice) override;

private:
    std::FILE *out_;
};

// One CSV line per cycle, a column per gate (its label beside the address
// in the header): ready for a spreadsheet or a plot. A failed read leaves
// its field empty.
class WideCsvLog : public PollView {
public:
    explicit WideCsvLog(std::FILE *out) : out_(out) {}
    void Begin(const std::vector<PolledGate> &gates) override;
    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;
    void CycleDone(const std::vector<PolledGate> &gates, unsigned cycle) override;
    void Port(const std::vector<PolledGate> &gates, const PortNotice &notice) override;

private:
    std::FILE *out_;
    std::optional<WallClock::time_point> start_;
    std::vector<std::string> fields_;
};

// One JSON object per line and read.
class JsonLinesLog : public PollView {
public:
    explicit JsonLinesLog(std::FILE *out) : out_(out) {}
    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;
    void Port(const std::vector<PolledGate> &gates, const PortNotice &notice) override;

private:
    std::FILE *out_;
};

// Time as UTC ISO 8601 with milliseconds: 2024-05-01T10:00:00.123Z.
std::string IsoTime(WallClock::time_point time);

// Local time of day with milliseconds: 10:00:00.123.
std::string LocalTimeOfDay(WallClock::time_point time);

// Whether standard output is a terminal that can take the live table.
bool IsTerminal(std::FILE *out);

}  // namespace tclink::tool
