// The gateway's state and its feed.
#include "gateway.h"

#include <algorithm>

#include "gate_text.h"

namespace tclink::tool::serve {
namespace {

// Bounds the feed: beyond 4096 events the oldest are dropped, so a reader whose `after` lags
// further behind gets only the newest 4096 and is not told of the gap.
constexpr size_t kEventsKept = 4096;
// Caps the distinct reason keys kept per gate; Record sends the overflow to "other".
constexpr size_t kReasonsKept = 16;

// Field-by-field copy so the history deque, the bulky part, is copied only when asked. Record
// passes false for the event and listener copy, while Gates and Find pass the caller's choice.
GateState Copy(const GateState &g, bool withHistory) {
    GateState copy;
    copy.line = g.line;
    copy.gate = g.gate;
    copy.label = g.label;
    copy.writable = g.writable;
    copy.value = g.value;
    copy.shown = g.shown;
    copy.lastGood = g.lastGood;
    copy.lastRead = g.lastRead;
    copy.status = g.status;
    copy.reason = g.reason;
    copy.reads = g.reads;
    copy.failures = g.failures;
    copy.failuresByReason = g.failuresByReason;
    if (withHistory) copy.history = g.history;
    return copy;
}

}  // namespace

// Ascending upper bounds in seconds. Record's linear search relies on this order, and each line
// keeps one more count than there are bounds, for reads slower than the last.
const std::vector<double> kTransactionBuckets = {0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,  1.0,   2.5};

int64_t UnixMs(WallClock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Status is three-way: below zero means never read (GateState starts at -1), zero a good read,
// above zero a failure. "reason" is added only on failure, and "value" stays null until the first
// good read.
nlohmann::json GateJson(const GateState &g) {
    nlohmann::json out = {{"line", g.line},
                          {"gate", g.gate.text},
                          {"label", g.label},
                          {"unit", g.gate.address.unit},
                          {"meaning", DescribeCode(g.gate.address.code)},
                          {"writable", g.writable},
                          {"value", g.value ? nlohmann::json(*g.value) : nlohmann::json(nullptr)},
                          {"shown", g.shown},
                          {"ok", g.status == 0},
                          {"status", g.status < 0    ? "waiting"
                                     : g.status == 0 ? "ok"
                                                     : "failed"},
                          {"reads", g.reads},
                          {"failures", g.failures}};
    out["last_good"] = g.lastGood ? nlohmann::json(IsoTime(*g.lastGood)) : nlohmann::json(nullptr);
    out["last_read"] = g.lastRead ? nlohmann::json(IsoTime(*g.lastRead)) : nlohmann::json(nullptr);
    if (g.status > 0) out["reason"] = g.reason;
    return out;
}

// Appends an empty gate list in step with the line, so the returned index addresses both lines_
// and gates_.
size_t Gateway::AddLine(const std::string &name, const std::string &port,
                        std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    LineState line;
    line.name = name;
    line.port = port;
    line.interval = interval;
    line.transactionCounts.assign(kTransactionBuckets.size() + 1, 0);
    lines_.push_back(std::move(line));
    gates_.emplace_back();
    return lines_.size() - 1;
}

// The gate's position in this line's list is the `gate` index Record takes, so that index follows
// the order of AddGate calls. An unknown line throws std::out_of_range from at().
void Gateway::AddGate(size_t line, const Gate &gate, const std::string &label, bool writable) {
    std::lock_guard<std::mutex> lock(mutex_);
    GateState state;
    state.line = lines_.at(line).name;
    state.gate = gate;
    state.label = label;
    state.writable = writable;
    gates_.at(line).push_back(std::move(state));
}

void Gateway::SetPortOpen(size_t line, bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.at(line).portOpen = open;
}

void Gateway::Record(size_t line, size_t gate, const Sample &sample,
                     std::chrono::microseconds took) {
    GateState copy;
    std::vector<std::function<void(const GateState &)>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LineState &l = lines_.at(line);
        // Example: took 30000 µs gives 0.03 s, which exceeds 0.005, 0.01 and 0.025 but not 0.05,
        // so bucket stops at 3, the 0.05 slot. Anything over 2.5 s runs on to 9, the overflow
        // slot.
        const double seconds = static_cast<double>(took.count()) / 1e6;
        size_t bucket = 0;
        while (bucket < kTransactionBuckets.size() && seconds > kTransactionBuckets[bucket])
            ++bucket;
        ++l.transactionCounts[bucket];
        l.transactionSum += seconds;
        ++l.transactionCount;

        GateState &g = gates_.at(line).at(gate);
        ++g.reads;
        g.lastRead = sample.time;
        g.status = sample.status;
        Point point{UnixMs(sample.time), sample.status, 0};
        // Only a good read replaces value, shown and lastGood; after a failure the last good value
        // stays visible while status and reason show the failure.
        if (sample.status == 0) {
            g.value = ValueNumber(g.gate, sample.value);
            g.shown = FormatValue(g.gate, sample.value);
            g.lastGood = sample.time;
            g.reason.clear();
            point.value = *g.value;
        } else {
            ++g.failures;
            g.reason = sample.reason;
            // Reasons are a few fixed sentences of the driver; keep the map
            // bounded all the same.
            if (g.failuresByReason.size() < kReasonsKept ||
                g.failuresByReason.count(sample.reason) != 0) {
                ++g.failuresByReason[sample.reason];
            } else {
                ++g.failuresByReason["other"];
            }
        }
        g.history.push_back(point);
        while (g.history.size() > historyPoints_) g.history.pop_front();

        // Sequence numbers start at 1 because lastEvent_ starts at 0, so EventsAfter(0) returns
        // every kept event.
        copy = Copy(g, false);
        nlohmann::json event = GateJson(copy);
        event["time"] = point.timeMs;
        events_.emplace_back(++lastEvent_, event.dump());
        while (events_.size() > kEventsKept) events_.pop_front();
        // Listeners are copied here and called only after the lock is released, so a listener may
        // call back into the gateway without deadlocking on the non-recursive mutex.
        listeners = listeners_;
    }
    changed_.notify_all();
    for (const auto &listener : listeners) listener(copy);
}

void Gateway::RecordWrite(size_t line, bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++lines_.at(line).writes;
    if (!ok) ++lines_.at(line).writeFailures;
}

std::vector<LineState> Gateway::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<GateState> Gateway::Gates(bool withHistory) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<GateState> out;
    for (const auto &line : gates_) {
        for (const auto &g : line) {
            out.push_back(Copy(g, withHistory));
        }
    }
    return out;
}

// With an empty line name every line is searched in order and the first gate whose text matches
// wins. With a name, only the first line of that name is searched, then the loop stops.
std::optional<GateState> Gateway::Find(const std::string &line, const std::string &gate,
                                       bool withHistory) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t l = 0; l < lines_.size(); ++l) {
        if (!line.empty() && lines_[l].name != line) continue;
        for (const auto &g : gates_[l]) {
            if (g.gate.text != gate) continue;
            return Copy(g, withHistory);
        }
        if (!line.empty()) break;
    }
    return std::nullopt;
}

std::vector<std::pair<uint64_t, std::string>> Gateway::EventsAfter(
    uint64_t after, std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups and returns at once if newer events already
    // exist; after a time-out with none, the filter below yields an empty list.
    changed_.wait_for(lock, wait, [&] { return closed_ || lastEvent_ > after; });
    std::vector<std::pair<uint64_t, std::string>> out;
    // Closing wins: once closed, callers get an empty list even when events are waiting.
    if (closed_) return out;
    for (const auto &event : events_) {
        if (event.first > after) out.push_back(event);
    }
    return out;
}

uint64_t Gateway::LastEvent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastEvent_;
}

void Gateway::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so a waiter cannot test closed_ and fall asleep between the flag and
        // notify_all.
        closed_ = true;
    }
    changed_.notify_all();
}

bool Gateway::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void Gateway::OnRead(std::function<void(const GateState &)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
}

}  // namespace tclink::tool::serve
