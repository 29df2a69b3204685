// The poll loop and its views.
#include "poller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gate_text.h"

namespace tclink::tool {
namespace {

using SteadyClock = std::chrono::steady_clock;

int g_stopWriteEnd = -1;

void OnStopSignal(int) {
    if (g_stopWriteEnd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(g_stopWriteEnd, &byte, 1);
    }
}

std::string LocalTimeOfDay(WallClock::time_point time) {
    const std::time_t seconds = WallClock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string CsvField(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

size_t TerminalWidth(std::FILE *out) {
    struct winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void WriteAll(std::FILE *out, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

constexpr char kBold[] = "\x1b[1m";
constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kPlain[] = "\x1b[0m";

}  // namespace

// --- StopSignal

StopSignal &StopSignal::Instance() {
    static StopSignal signal;
    return signal;
}

void StopSignal::Install() {
    if (pipe_[0] >= 0) return;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_stopWriteEnd = pipe_[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool StopSignal::Stopped() const {
    if (pipe_[0] < 0) return false;
    struct pollfd fd {pipe_[0], POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

bool StopSignal::WaitUntil(SteadyClock::time_point deadline) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return !Stopped();
        if (pipe_[0] < 0) {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 100) * 1000));
            continue;
        }
        struct pollfd fd {pipe_[0], POLLIN, 0};
        // Round up so that the wait never ends short of the deadline.
        const int result = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (result > 0) return false;
        if (result < 0 && errno != EINTR) return !Stopped();
    }
}

// --- The loop

unsigned RunPoll(Instance &instance, std::vector<PolledGate> &gates, const PollPlan &plan, PollView &view) {
    const StopSignal &stop = StopSignal::Instance();
    const auto started = SteadyClock::now();
    const auto end = plan.duration ? started + *plan.duration : SteadyClock::time_point::max();
    view.Begin(gates);
    unsigned cycle = 0;
    auto cycleStart = started;
    while (!stop.Stopped() && (plan.cycles == 0 || cycle < plan.cycles) && SteadyClock::now() < end) {
        for (size_t i = 0; i < gates.size() && !stop.Stopped(); ++i) {
            PolledGate &polled = gates[i];
            Sample sample;
            const auto readStart = SteadyClock::now();
            DriverAnswer answer = instance.Read(polled.gate, &sample.value);
            sample.took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - readStart);
            sample.time = WallClock::now();
            sample.status = answer.status;
            ++polled.reads;
            if (answer.status == TCLINK_STATUS_DONE) {
                polled.value = sample.value;
                polled.lastGood = sample.time;
                polled.lastOk = true;
                polled.lastError.clear();
            } else {
                sample.reason = FailureReason(answer.lines);
                if (sample.reason.empty()) {
                    sample.reason = answer.status == TCLINK_STATUS_FAILED ? "no answer" : "refused";
                }
                ++polled.failures;
                polled.lastOk = false;
                polled.lastError = sample.reason;
            }
            view.Read(gates, i, sample);
        }
        ++cycle;
        view.CycleDone(gates, cycle);
        if (plan.cycles != 0 && cycle >= plan.cycles) break;
        cycleStart += plan.interval;
        const auto now = SteadyClock::now();
        if (cycleStart < now) cycleStart = now;  // overran: start again at once
        if (!stop.WaitUntil(std::min(cycleStart, end))) break;
    }
    view.End(gates);
    return cycle;
}

// --- The table

std::vector<std::string> RenderTable(const std::vector<PolledGate> &gates, size_t width, bool colour) {
    bool labels = std::any_of(gates.begin(), gates.end(), [](const PolledGate &g) { return !g.label.empty(); });
    struct Row {
        std::string gate, label, value, time, reads, fails, state;
        bool ok;
    };
    std::vector<Row> rows;
    rows.push_back({"GATE", "WHAT", "VALUE", "LAST GOOD READ", "READS", "FAILS", "STATUS", true});
    for (const auto &g : gates) {
        Row row;
        row.gate = g.gate.text;
        row.label = g.label;
        row.value = g.value ? FormatValue(g.gate, *g.value) : "-";
        row.time = g.lastGood ? LocalTimeOfDay(*g.lastGood) : "-";
        row.reads = std::to_string(g.reads);
        row.fails = std::to_string(g.failures);
        row.ok = g.reads == 0 || g.lastOk;
        row.state = g.reads == 0 ? "waiting" : g.lastOk ? "ok" : g.lastError;
        rows.push_back(std::move(row));
    }
    size_t wGate = 0, wLabel = 0, wValue = 0, wTime = 0, wReads = 0, wFails = 0;
    for (const auto &r : rows) {
        wGate = std::max(wGate, r.gate.size());
        wLabel = std::max(wLabel, r.label.size());
        wValue = std::max(wValue, r.value.size());
        wTime = std::max(wTime, r.time.size());
        wReads = std::max(wReads, r.reads.size());
        wFails = std::max(wFails, r.fails.size());
    }
    std::vector<std::string> lines;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        std::string head = fmt::format("{:<{}}  ", r.gate, wGate);
        if (labels) head += fmt::format("{:<{}}  ", r.label, wLabel);
        head += fmt::format("{:>{}}  {:<{}}  {:>{}}  {:>{}}  ", r.value, wValue, r.time, wTime, r.reads, wReads,
                            r.fails, wFails);
        std::string state = r.state;
        if (width > 0) {
            // Leave the last column free: a full line would wrap on some terminals.
            const size_t room = width > head.size() + 1 ? width - head.size() - 1 : 0;
            if (head.size() + 1 > width) {
                head.resize(width - 1);
                state.clear();
            } else if (state.size() > room) {
                state.resize(room);
            }
        }
        while (!state.empty() && state.back() == ' ') state.pop_back();
        if (colour && i == 0) {
            lines.push_back(kBold + head + state + kPlain);
        } else if (colour && !state.empty() && r.state != "waiting") {
            lines.push_back(head + (r.ok ? kGreen : kRed) + state + kPlain);
        } else {
            std::string line = head + state;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

bool IsTerminal(std::FILE *out) { return ::isatty(::fileno(out)) != 0; }

// --- LiveTable

LiveTable::LiveTable(std::FILE *out, std::string title) : out_(out), title_(std::move(title)) {}

void LiveTable::Begin(const std::vector<PolledGate> &gates) {
    DriverLog::Instance().Hold(true);
    WriteAll(out_, "\x1b[?25l");  // hide the cursor while redrawing
    drawn_ = 0;
    cycle_ = 0;
    Draw(gates);
}

void LiveTable::Read(const std::vector<PolledGate> &gates, size_t, const Sample &) { Draw(gates); }

void LiveTable::CycleDone(const std::vector<PolledGate> &gates, unsigned cycle) {
    cycle_ = cycle;
    Draw(gates);
}

void LiveTable::End(const std::vector<PolledGate> &gates) {
    Draw(gates);
    WriteAll(out_, "\x1b[?25h");
    DriverLog::Instance().Hold(false);
}

void LiveTable::Draw(const std::vector<PolledGate> &gates) {
    const size_t width = TerminalWidth(out_);
    std::string frame;
    if (drawn_ > 0) frame += fmt::format("\x1b[{}F\x1b[J", drawn_);  // back to the table's first line
    for (const auto &line : DriverLog::Instance().TakeHeld()) frame += line + "\n";
    std::string title = fmt::format("{}   cycle {}", title_, cycle_);
    if (title.size() >= width) title.resize(width - 1);
    std::vector<std::string> lines{kBold + title + kPlain, ""};
    for (auto &line : RenderTable(gates, width, true)) lines.push_back(std::move(line));
    for (const auto &line : lines) frame += line + "\x1b[K\n";
    drawn_ = lines.size();
    WriteAll(out_, frame);
}

// --- Logs

void CsvLog::Begin(const std::vector<PolledGate> &) { WriteAll(out_, "time,gate,value,status,reason\n"); }

void CsvLog::Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) {
    const Gate &gate = gates[index].gate;
    std::string value = sample.status == TCLINK_STATUS_DONE ? FormatValue(gate, sample.value) : "";
    WriteAll(out_, fmt::format("{},{},{},{},{}\n", IsoTime(sample.time), CsvField(gate.text), value, sample.status,
                               CsvField(sample.reason)));
}

void JsonLinesLog::Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) {
    const Gate &gate = gates[index].gate;
    nlohmann::json line = {{"time", IsoTime(sample.time)}, {"gate", gate.text}, {"status", sample.status}};
    if (sample.status == TCLINK_STATUS_DONE) {
        line["value"] = ValueNumber(gate, sample.value);
    } else {
        line["value"] = nullptr;
        line["reason"] = sample.reason;
    }
    WriteAll(out_, line.dump() + "\n");
}

std::string IsoTime(WallClock::time_point time) {
    const std::time_t seconds = WallClock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

}  // namespace tclink::tool
