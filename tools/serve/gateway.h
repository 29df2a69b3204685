// The gateway's state: every gate of every line with its last value and a
// bounded history, and a feed of the reads as they happen for the live page
// and the broker. The poll threads write; the HTTP and MQTT threads read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver_host.h"
#include "poller.h"

namespace tclink::tool::serve {

// One read as kept in the history.
struct Point {
    int64_t timeMs = 0;  // Unix time in milliseconds
    int32_t status = 0;
    long value = 0;  // meaningful when status is 0
};

struct GateState {
    std::string line;  // the line's name
    Gate gate;
    std::string label;
    bool writable = false;
    std::optional<long> value;
    std::string shown;  // the value as a person reads it
    std::optional<WallClock::time_point> lastGood;
    std::optional<WallClock::time_point> lastRead;
    int32_t status = -1;  // -1: not read yet
    std::string reason;
    uint64_t reads = 0;
    uint64_t failures = 0;
    std::map<std::string, uint64_t> failuresByReason;
    std::deque<Point> history;
};

// Bounds of the transaction-time histogram, in seconds.
extern const std::vector<double> kTransactionBuckets;

struct LineState {
    std::string name;
    std::string port;
    bool portOpen = false;
    std::chrono::milliseconds interval{1000};
    std::vector<uint64_t> transactionCounts;  // one per bucket, and +Inf last
    double transactionSum = 0;
    uint64_t transactionCount = 0;
    uint64_t writes = 0;
    uint64_t writeFailures = 0;
};

class Gateway {
public:
    // Each gate keeps at most `historyPoints` reads.
    explicit Gateway(size_t historyPoints) : historyPoints_(historyPoints) {}

    size_t AddLine(const std::string &name, const std::string &port,
                   std::chrono::milliseconds interval);
    void AddGate(size_t line, const Gate &gate, const std::string &label, bool writable);
    void SetPortOpen(size_t line, bool open);

    // A read done by the poll of `line`; `gate` indexes the line's gates.
    void Record(size_t line, size_t gate, const Sample &sample, std::chrono::microseconds took);
    void RecordWrite(size_t line, bool ok);

    // Copies for the readers.
    std::vector<LineState> Lines() const;
    std::vector<GateState> Gates(bool withHistory) const;
    // The gate of that line (the first line when `line` is empty) named by
    // its address text; nullopt when there is none.
    std::optional<GateState> Find(const std::string &line, const std::string &gate,
                                  bool withHistory) const;

    // The feed: each read as a JSON event with a sequence number. Waits up
    // to `wait` for events after `after`; empty when none came or when the
    // gateway closes.
    std::vector<std::pair<uint64_t, std::string>> EventsAfter(uint64_t after,
                                                              std::chrono::milliseconds wait) const;
    uint64_t LastEvent() const;
    void Close();
    bool Closed() const;

    // Called on the poll thread after each read, outside the lock.
    void OnRead(std::function<void(const GateState &)> listener);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    size_t historyPoints_;
    std::vector<LineState> lines_;
    std::vector<std::vector<GateState>> gates_;  // per line
    std::deque<std::pair<uint64_t, std::string>> events_;
    uint64_t lastEvent_ = 0;
    bool closed_ = false;
    std::vector<std::function<void(const GateState &)>> listeners_;
};

// The JSON of a gate as the API shows it.
nlohmann::json GateJson(const GateState &gate);
int64_t UnixMs(WallClock::time_point time);

}  // namespace tclink::tool::serve
