// The poll loop and its views.
#include "poller.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "diagnosis.h"
#include "gate_text.h"
#include "serial/posix/port_names.h"

namespace tclink::tool {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Write end of the stop pipe, published by StopSignal::Install. It is a global because a signal
// handler receives no object, and it stays -1 until then, so a signal arriving earlier writes
// nothing.
int g_stopWriteEnd = -1;

// The handler only writes one byte to the pipe, since write may be called from a signal handler.
// The byte makes the read end readable, which both Stopped and the poll in WaitUntil see. The pipe
// is non-blocking, so a full pipe makes the write fail instead of blocking; the result is ignored
// because any byte already queued keeps the stop visible.
void OnStopSignal(int) {
    if (g_stopWriteEnd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(g_stopWriteEnd, &byte, 1);
    }
}

// Quotes a field only when it holds a comma, a double quote or a newline, doubling each inner
// quote: a"b,c becomes "a""b,c", while plain text passes through unchanged.
std::string CsvField(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Rows from TIOCGWINSZ, falling back to 24 when out is not a terminal or reports zero rows.
size_t TerminalHeight(std::FILE *out) {
    struct winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

// Columns from TIOCGWINSZ, falling back to 80 when out is not a terminal or reports zero columns,
// so callers never get a width of zero.
size_t TerminalWidth(std::FILE *out) {
    struct winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Flushes after each write so that a redraw or a log line appears at once even when out is
// buffered.
void WriteAll(std::FILE *out, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// ANSI SGR escapes used by RenderTable and LiveTable; kPlain resets every attribute set before it.
constexpr char kBold[] = "\x1b[1m";
constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kPlain[] = "\x1b[0m";

}  // namespace

// --- StopSignal

StopSignal &StopSignal::Instance() {
    // Function-local static: one instance per process, built on the first call, and the private
    // constructor keeps it the only one.
    static StopSignal signal;
    return signal;
}

// A second call returns at once because the read end is already open. If pipe2 fails, no handler
// is installed and Stopped keeps reporting false. O_CLOEXEC keeps the ends out of executed
// programs, O_NONBLOCK keeps the handler's write from blocking, and SA_RESTART makes interrupted
// system calls resume instead of failing with EINTR.
void StopSignal::Install() {
    if (pipe_[0] >= 0) return;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Published before sigaction so that the very first signal already finds the write end.
    g_stopWriteEnd = pipe_[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// A zero-timeout poll, true once any byte has been written. The byte is never read, so after the
// first signal every later call reports stopped for the rest of the process.
bool StopSignal::Stopped() const {
    if (pipe_[0] < 0) return false;
    struct pollfd fd {
        pipe_[0], POLLIN, 0
    };
    return ::poll(&fd, 1, 0) > 0;
}

// True when the deadline passes without a stop, false as soon as the pipe turns readable. Each
// pass recomputes the time left, so an EINTR or a capped wait simply waits again for the
// remainder.
bool StopSignal::WaitUntil(SteadyClock::time_point deadline) const {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // Deadline reached; Stopped is still checked so that a signal landing at the last moment
        // ends the poll.
        if (left.count() <= 0) return !Stopped();
        // Without a pipe (Install not called, or it failed) nothing can signal a stop, so this
        // just sleeps in slices of at most 100 ms.
        if (pipe_[0] < 0) {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 100) * 1000));
            continue;
        }
        struct pollfd fd {
            pipe_[0], POLLIN, 0
        };
        // Round up so that the wait never ends short of the deadline.
        const int result =
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        // The pipe is readable: a stop arrived during the wait.
        if (result > 0) return false;
        // A timeout or EINTR goes round again, and the next pass sees the deadline reached;
        // another poll error ends the wait early.
        if (result < 0 && errno != EINTR) return !Stopped();
    }
}

// --- The loop

bool PortLost(const DriverAnswer &answer) {
    // Only a FAILED answer can mean a lost port; a refusal or a good answer never counts. Among
    // the driver's log lines, the send-failure text tells a gone port from a unit that stayed
    // silent.
    if (answer.status != TCLINK_STATUS_FAILED) return false;
    return std::any_of(answer.lines.begin(), answer.lines.end(), [](const LogLine &line) {
        return line.text.find("Unable to send message") != std::string::npos;
    });
}

namespace {

std::chrono::milliseconds Millis(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The name the user gave when set, else the device path.
std::string PortName(const LineSettings &settings) {
    return settings.shown.empty() ? settings.port : settings.shown;
}

// Closes the port and reopens it after each pause while the port is lost.
class Reopener {
public:
    // Keeps references to the caller's instance and plan, so both must outlive the Reopener;
    // RunPoll makes it a local beside them.
    Reopener(Instance &instance, const PollPlan &plan) : instance_(instance), plan_(plan) {}

    bool Lost() const { return lost_; }
    SteadyClock::time_point NextTry() const { return nextTry_; }

    // Starts an outage: attempts and pause reset, and the first reopen is due firstPause after the
    // loss (100 ms after with the defaults). Reads plan_.reopen, so it may only be called when
    // reopen settings are set, as RunPoll ensures.
    PortNotice Lose(const std::string &reason) {
        lost_ = true;
        lostAt_ = SteadyClock::now();
        attempts_ = 0;
        pause_ = plan_.firstPause;
        nextTry_ = lostAt_ + pause_;
        ++losses_;
        PortNotice notice;
        notice.kind = PortNotice::kLost;
        notice.port = PortName(*plan_.reopen);
        notice.reason = reason;
        notice.nextTry = pause_;
        return notice;
    }

    // One reopen: the instance is ended, then started again with the reopen settings. Success
    // clears lost_ and adds this outage to down_. Failure doubles the pause up to lastPause; with
    // 100 and 4000 ms the pauses after each failed try run 200, 400, 800, 1600, 3200, 4000, 4000
    // ms.
    PortNotice Try() {
        ++attempts_;
        instance_.End();
        bool opened = false;
        std::string why;
        // The driver's complaint of each failed open says nothing the
        // notice does not; it shows with -v.
        DriverLog &log = DriverLog::Instance();
        // When the shown level is below kLevelTrace, the log shows nothing during the attempt; the
        // saved level is restored whether Start returns or throws a std::exception.
        const int shown = log.ShownLevel();
        if (shown < kLevelTrace) log.SetShownLevel(kLevelNone);
        try {
            std::vector<LogLine> lines;
            opened = instance_.Start(*plan_.reopen, &lines);
        } catch (const std::exception &e) {
            // The exception text becomes the reason; a plain false return leaves why empty.
            why = e.what();
        }
        log.SetShownLevel(shown);
        const auto now = SteadyClock::now();
        PortNotice notice;
        notice.port = PortName(*plan_.reopen);
        notice.attempt = attempts_;
        notice.down = Millis(now - lostAt_);
        if (opened) {
            lost_ = false;
            down_ += notice.down;
            notice.kind = PortNotice::kBack;
            return notice;
        }
        // With no exception text, the reason comes from diagnosing the configured device path.
        if (why.empty()) why = PortProblemText(DiagnosePort(plan_.reopen->port.c_str()).problem);
        pause_ = std::min(pause_ * 2, plan_.lastPause);
        nextTry_ = now + pause_;
        notice.kind = PortNotice::kRetry;
        notice.reason = why;
        notice.nextTry = pause_;
        return notice;
    }

    unsigned Losses() const { return losses_; }
    std::chrono::milliseconds Down() const {
        // While still lost, the current outage counts up to now, so a poll ending during an outage
        // reports its time too.
        return lost_ ? down_ + Millis(SteadyClock::now() - lostAt_) : down_;
    }

private:
    Instance &instance_;
    const PollPlan &plan_;
    bool lost_ = false;
    SteadyClock::time_point lostAt_{};
    SteadyClock::time_point nextTry_{};
    std::chrono::milliseconds pause_{0};
    unsigned attempts_ = 0;
    unsigned losses_ = 0;
    std::chrono::milliseconds down_{0};
};

// Every sample counts as a read. Only a DONE sample updates value and lastGood and clears
// lastError, so value keeps the last good reading through later failures, and port-lost samples
// count as failures.
void Count(PolledGate &polled, const Sample &sample) {
    ++polled.reads;
    polled.lastStatus = sample.status;
    if (sample.status == TCLINK_STATUS_DONE) {
        polled.value = sample.value;
        polled.lastGood = sample.time;
        polled.lastOk = true;
        polled.lastError.clear();
    } else {
        ++polled.failures;
        polled.lastOk = false;
        polled.lastError = sample.reason;
    }
}

}  // namespace

// Each cycle reads the gates in order and hands each sample to the view, then waits for the next
// start. View calls come as Begin once, optionally Reading before a read, Read for each sample,
// CycleDone for each cycle, Port at a loss, a failed reopen or a return, and End once. The loop
// ends on a stop, after plan.cycles cycles (0: no limit) or when the duration has passed.
unsigned RunPoll(Instance &instance, std::vector<PolledGate> &gates, const PollPlan &plan,
                 PollView &view, PollOutcome *outcome) {
    const StopSignal &stop = StopSignal::Instance();
    const auto started = SteadyClock::now();
    // Without a duration the end is the largest time point, so that comparison never ends the
    // loop.
    const auto end = plan.duration ? started + *plan.duration : SteadyClock::time_point::max();
    Reopener port(instance, plan);
    view.Begin(gates);
    unsigned cycle = 0;
    auto cycleStart = started;
    while (!stop.Stopped() && (plan.cycles == 0 || cycle < plan.cycles) &&
           SteadyClock::now() < end) {
        // The stop is checked between gates too, so a signal can cut a cycle short; the partial
        // cycle is still counted and passed to CycleDone.
        for (size_t i = 0; i < gates.size() && !stop.Stopped(); ++i) {
            PolledGate &polled = gates[i];
            Sample sample;
            // While the port is lost no read is sent: each gate gets a FAILED sample with
            // kPortLostReason, which PollExitStatus ranks as a line failure.
            if (port.Lost()) {
                sample.time = WallClock::now();
                sample.status = TCLINK_STATUS_FAILED;
                sample.reason = kPortLostReason;
            } else {
                // Reset reads are slow, so the activity is set and the view told before the call
                // that blocks.
                if (IsResetCode(polled.gate.address.code)) {
                    polled.activity = "resetting (5 s)";
                    view.Reading(gates, i);
                }
                const auto readStart = SteadyClock::now();
                DriverAnswer answer = instance.Read(polled.gate, &sample.value);
                // took covers only the driver call, not the view's work.
                sample.took = std::chrono::duration_cast<std::chrono::microseconds>(
                    SteadyClock::now() - readStart);
                polled.activity.clear();
                sample.time = WallClock::now();
                sample.status = answer.status;
                if (answer.status != TCLINK_STATUS_DONE) {
                    // The driver's lines give the reason; failing that, FAILED becomes "no answer"
                    // and any other non-DONE status "refused".
                    sample.reason = FailureReason(answer.lines);
                    if (sample.reason.empty()) {
                        sample.reason =
                            answer.status == TCLINK_STATUS_FAILED ? "no answer" : "refused";
                    }
                    // Only with reopen settings does a send failure switch to the lost mode. The
                    // view hears of the loss before it sees this gate's failed Read; without
                    // reopen settings, reads keep going to the driver.
                    if (plan.reopen && PortLost(answer)) view.Port(gates, port.Lose(sample.reason));
                }
            }
            Count(polled, sample);
            view.Read(gates, i, sample);
        }
        ++cycle;
        view.CycleDone(gates, cycle);
        // The last cycle ends without waiting out the interval.
        if (plan.cycles != 0 && cycle >= plan.cycles) break;
        // Starts are scheduled from the previous start, not from now, so read time does not shift
        // the schedule: with a 1000 ms interval and reads taking 300 ms, the wait is 700 ms.
        cycleStart += plan.interval;
        const auto now = SteadyClock::now();
        if (cycleStart < now) cycleStart = now;  // overran: start again at once
        // Wait for the next cycle; while the port is lost, reopen it on the way.
        bool going = true;
        // Reopen tries due before the wake run inside the wait. Each failed try moves NextTry, so
        // the check repeats, and a successful one clears Lost, leaving a plain wait. The wake is
        // capped at the end time so that a duration can end mid-interval.
        for (;;) {
            const auto wake = std::min(cycleStart, end);
            if (port.Lost() && port.NextTry() < wake) {
                going = stop.WaitUntil(port.NextTry());
                if (!going) break;
                view.Port(gates, port.Try());
                continue;
            }
            going = stop.WaitUntil(wake);
            break;
        }
        if (!going) break;
    }
    view.End(gates);
    // The outcome is optional; stopped is read after End, so a signal arriving at any point of the
    // poll is reported.
    if (outcome != nullptr) {
        outcome->cycles = cycle;
        outcome->losses = port.Losses();
        outcome->down = port.Down();
        outcome->elapsed = Millis(SteadyClock::now() - started);
        outcome->stopped = stop.Stopped();
    }
    return cycle;
}

// The head line gives cycles and elapsed seconds to one decimal, so 3 cycles in 2500 ms reads
// "poll ended after 3 cycles in 2.5 s", and adds the losses and time without the port only when
// there were any. Gate names are padded to the longest, at least 4 columns.
std::vector<std::string> PollSummary(const std::vector<PolledGate> &gates,
                                     const PollOutcome &outcome) {
    std::vector<std::string> lines;
    std::string head = fmt::format("poll ended after {} cycle{} in {:.1f} s{}", outcome.cycles,
                                   outcome.cycles == 1 ? "" : "s", outcome.elapsed.count() / 1000.0,
                                   outcome.stopped ? " (stopped)" : "");
    if (outcome.losses > 0) {
        head += fmt::format("; the port was lost {} time{}, {:.1f} s without it", outcome.losses,
                            outcome.losses == 1 ? "" : "s", outcome.down.count() / 1000.0);
    }
    lines.push_back(head);
    size_t width = 4;
    for (const auto &g : gates) width = std::max(width, g.gate.text.size());
    for (const auto &g : gates) {
        std::string line = fmt::format("  {:<{}}  {} read{}, {} failed", g.gate.text, width,
                                       g.reads, g.reads == 1 ? "" : "s", g.failures);
        // Every read failed: the last error, plus ExplainExchange's hint when it has one.
        // Otherwise the last read failed, or some earlier read failed but the last was good; a
        // gate with no failures gets only its counts.
        if (g.reads > 0 && g.reads == g.failures) {
            line += fmt::format("; never read: {}", g.lastError);
            const std::string hint = ExplainExchange(g.lastError);
            if (!hint.empty()) line += " (" + hint + ")";
        } else if (!g.lastOk && g.reads > 0) {
            line += fmt::format("; last error: {}", g.lastError);
        } else if (g.failures > 0) {
            line += "; last read good";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// A gate with at least one good read adds nothing, and the result is the highest of the rest. A
// gate never read at all, or whose last status was FAILED, gives 2, any other gives 1: one gate
// refused every time gives 1, and adding a gate never read gives 2.
int PollExitStatus(const std::vector<PolledGate> &gates) {
    int status = 0;
    for (const auto &g : gates) {
        if (g.reads > g.failures) continue;
        // Never read: a silent line or lost port outranks a refusal.
        const int own = g.reads == 0 || g.lastStatus == TCLINK_STATUS_FAILED ? 2 : 1;
        status = std::max(status, own);
    }
    return status;
}

// The port is shown as the user named it, followed by the resolved real path in parentheses only
// when resolution and realpath both succeed and the result differs. Parity 0 to 4 indexes kParity
// and stop bits 0 to 2 index kStop, with ? outside; timeoutUnits count tens of milliseconds, so 4
// shows as 40 ms.
std::string SettingsLine(const LineSettings &settings) {
    static const char kParity[] = "NOEMS";
    static const char *const kStop[] = {"1", "1.5", "2"};
    std::string port = PortName(settings);
    char path[kPortPathSize];
    PortNameKind kind{};
    char real[PATH_MAX];
    if (ResolvePortName(settings.port.c_str(), path, sizeof path, &kind) == 0 &&
        ::realpath(path, real) != nullptr && port != real) {
        port += fmt::format(" ({})", real);
    }
    return fmt::format("port {}, {} baud, {}{}{}, time-out {} ms", port, settings.baud,
                       settings.dataBits, settings.parity < 5 ? kParity[settings.parity] : '?',
                       settings.stopBits < 3 ? kStop[settings.stopBits] : "?",
                       settings.timeoutUnits * 10);
}

// kRetry adds the pause before the next try and kBack the length of the outage, both in seconds to
// one decimal; the final return covers a value outside the enum.
std::string PortNoticeText(const PortNotice &notice) {
    switch (notice.kind) {
        case PortNotice::kLost:
            return fmt::format(
                "port {} lost ({}); opening it again, with growing pauses up to a few seconds",
                notice.port, notice.reason);
        case PortNotice::kRetry:
            return fmt::format("port {} cannot be opened yet ({}); next try in {:.1f} s",
                               notice.port, notice.reason, notice.nextTry.count() / 1000.0);
        case PortNotice::kBack:
            return fmt::format("port {} is back after {:.1f} s", notice.port,
                               notice.down.count() / 1000.0);
    }
    return {};
}

// --- The table

std::vector<std::string> RenderTable(const std::vector<PolledGate> &gates, size_t width,
                                     bool colour) {
    // The WHAT column appears only when at least one gate has a label.
    bool labels = std::any_of(gates.begin(), gates.end(),
                              [](const PolledGate &g) { return !g.label.empty(); });
    struct Row {
        std::string gate, label, value, time, reads, fails, state;
        bool ok;
    };
    std::vector<Row> rows;
    // The header row is measured with the rest, so each column is at least as wide as its title.
    rows.push_back({"GATE", "WHAT", "VALUE", "LAST GOOD READ", "READS", "FAILS", "STATUS", true});
    for (const auto &g : gates) {
        Row row;
        row.gate = g.gate.text;
        row.label = g.label;
        row.value = g.value ? FormatValue(g.gate, *g.value) : "-";
        row.time = g.lastGood ? LocalTimeOfDay(*g.lastGood) : "-";
        row.reads = std::to_string(g.reads);
        row.fails = std::to_string(g.failures);
        // A gate not yet read counts as ok, so it is never drawn in red.
        row.ok = g.reads == 0 || g.lastOk;
        // Order of precedence: a running activity, then waiting before the first read, then ok,
        // then the last error.
        row.state = !g.activity.empty() ? g.activity
                    : g.reads == 0      ? "waiting"
                    : g.lastOk          ? "ok"
                                        : g.lastError;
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
        head += fmt::format("{:>{}}  {:<{}}  {:>{}}  {:>{}}  ", r.value, wValue, r.time, wTime,
                            r.reads, wReads, r.fails, wFails);
        std::string state = r.state;
        if (width > 0) {
            // Leave the last column free: a full line would wrap on some terminals.
            const size_t room = width > head.size() + 1 ? width - head.size() - 1 : 0;
            // A head wider than width-1 is cut there and the status dropped; otherwise the status
            // is cut to the room left. With width 80 and a head of 60 columns, room is 19.
            if (head.size() + 1 > width) {
                head.resize(width - 1);
                state.clear();
            } else if (state.size() > room) {
                state.resize(room);
            }
        }
        while (!state.empty() && state.back() == ' ') state.pop_back();
        // The header is bold. Statuses are green when ok and red otherwise, except waiting and
        // resetting, which stay plain.
        if (colour && i == 0) {
            lines.push_back(kBold + head + state + kPlain);
        } else if (colour && !state.empty() && r.state != "waiting" &&
                   r.state.rfind("resetting", 0) != 0) {
            lines.push_back(head + (r.ok ? kGreen : kRed) + state + kPlain);
        } else {
            // Lines without colour also lose the padding of the head when the status is empty.
            std::string line = head + state;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

// True only when the stream's descriptor is a terminal.
bool IsTerminal(std::FILE *out) { return ::isatty(::fileno(out)) != 0; }

// --- LiveTable

LiveTable::LiveTable(std::FILE *out, std::string title) : out_(out), title_(std::move(title)) {}

// Holds the driver log, so that lines shown meanwhile can be taken by Draw and printed above the
// table, and hides the cursor. drawn_ is zeroed so that the first frame does not move the cursor
// up.
void LiveTable::Begin(const std::vector<PolledGate> &gates) {
    DriverLog::Instance().Hold(true);
    WriteAll(out_, "\x1b[?25l");  // hide the cursor while redrawing
    drawn_ = 0;
    cycle_ = 0;
    Draw(gates);
}

// Every sample redraws the whole table.
void LiveTable::Read(const std::vector<PolledGate> &gates, size_t, const Sample &) { Draw(gates); }

void LiveTable::CycleDone(const std::vector<PolledGate> &gates, unsigned cycle) {
    cycle_ = cycle;
    Draw(gates);
}

// A final frame, then the cursor is shown again and the log released; without End the cursor stays
// hidden.
void LiveTable::End(const std::vector<PolledGate> &gates) {
    Draw(gates);
    WriteAll(out_, "\x1b[?25h");
    DriverLog::Instance().Hold(false);
}

// Each frame moves back over the drawn_ lines of the previous table and clears to the end of the
// screen before drawing. Held log lines go first and are not counted in drawn_, so later frames
// leave them above the table. Each line ends with an erase to the end of the line.
void LiveTable::Draw(const std::vector<PolledGate> &gates) {
    const size_t width = TerminalWidth(out_);
    std::string frame;
    if (drawn_ > 0)
        frame += fmt::format("\x1b[{}F\x1b[J", drawn_);  // back to the table's first line
    for (const auto &line : DriverLog::Instance().TakeHeld()) frame += line + "\n";
    std::string title = fmt::format("{}   cycle {}", title_, cycle_);
    if (!notice_.empty()) title += "   " + notice_;
    // Cut to width-1 so that the last column stays free.
    if (title.size() >= width) title.resize(width - 1);
    std::vector<std::string> lines{kBold + title + kPlain, ""};
    for (auto &line : RenderTable(gates, width, true)) lines.push_back(std::move(line));
    // On a terminal too small for every gate the title and the header
    // stay, and the last line says how many rows are not shown (the
    // cursor's line stays free so that nothing scrolls).
    const size_t height = TerminalHeight(out_);
    if (height >= 5 && lines.size() > height - 1) {
        const size_t kept = height - 2;  // title, blank, header and rows
        const size_t hidden = lines.size() - kept;
        lines.resize(kept);
        std::string more =
            fmt::format("... {} more gate{}: enlarge the terminal, or use --format csv", hidden,
                        hidden == 1 ? "" : "s");
        if (more.size() >= width) more.resize(width - 1);
        lines.push_back(more);
    }
    for (const auto &line : lines) frame += line + "\x1b[K\n";
    drawn_ = lines.size();
    WriteAll(out_, frame);
}

void LiveTable::Port(const std::vector<PolledGate> &gates, const PortNotice &notice) {
    // Only the loss and the return go to the held driver log, appearing above the table at this
    // Draw; retries show just in the title. notice_ is cleared on return and otherwise names the
    // attempt and its reason.
    if (notice.kind != PortNotice::kRetry)
        DriverLog::Instance().Show("tclink: " + PortNoticeText(notice));
    notice_ = notice.kind == PortNotice::kBack ? ""
              : notice.kind == PortNotice::kLost
                  ? "PORT LOST, reopening"
                  : fmt::format("PORT LOST, reopening (try {}: {})", notice.attempt, notice.reason);
    Draw(gates);
}

// Redraws only when an activity was set, that is, before a reset read.
void LiveTable::Reading(const std::vector<PolledGate> &gates, size_t index) {
    if (!gates[index].activity.empty()) Draw(gates);
}

// --- Logs

namespace {

// Loss and return of the port, told once each on standard error.
void TellPort(const PortNotice &notice) {
    // Retries would repeat every few seconds, so only the loss and the return are printed.
    if (notice.kind == PortNotice::kRetry) return;
    DriverLog::Instance().Show("tclink: " + PortNoticeText(notice));
}

}  // namespace

void CsvLog::Port(const std::vector<PolledGate> &, const PortNotice &notice) { TellPort(notice); }

void JsonLinesLog::Port(const std::vector<PolledGate> &, const PortNotice &notice) {
    TellPort(notice);
}

void CsvLog::Begin(const std::vector<PolledGate> &) {
    // The columns match the order that Read writes.
    WriteAll(out_, "time,gate,value,status,reason\n");
}

void CsvLog::Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) {
    const Gate &gate = gates[index].gate;
    // Failed reads leave the value empty, and the status is written as its number; the gate text
    // and the reason go through CsvField.
    std::string value = sample.status == TCLINK_STATUS_DONE ? FormatValue(gate, sample.value) : "";
    WriteAll(out_, fmt::format("{},{},{},{},{}\n", IsoTime(sample.time), CsvField(gate.text), value,
                               sample.status, CsvField(sample.reason)));
}

// Each column is headed by the gate's address plus its label when set. fields_ gets one slot per
// gate, indexed by Read's index.
void WideCsvLog::Begin(const std::vector<PolledGate> &gates) {
    std::string header = "time";
    for (const auto &g : gates)
        header += "," + CsvField(g.label.empty() ? g.gate.text : g.gate.text + " " + g.label);
    WriteAll(out_, header + "\n");
    fields_.assign(gates.size(), "");
}

void WideCsvLog::Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) {
    // The row's time is the time of the cycle's first sample.
    if (!start_) start_ = sample.time;
    fields_[index] =
        sample.status == TCLINK_STATUS_DONE ? FormatValue(gates[index].gate, sample.value) : "";
}

// No sample this cycle (a stop before the first read) means no row. Clearing the fields leaves
// gates skipped in a cut-short cycle empty in the next row.
void WideCsvLog::CycleDone(const std::vector<PolledGate> &, unsigned) {
    if (!start_) return;
    std::string row = IsoTime(*start_);
    for (auto &field : fields_) {
        row += "," + CsvField(field);
        field.clear();
    }
    WriteAll(out_, row + "\n");
    start_.reset();
}

void WideCsvLog::Port(const std::vector<PolledGate> &, const PortNotice &notice) {
    TellPort(notice);
}

// A good read gets the number from ValueNumber and no reason key; a failed one gets a null value
// and the reason. The object passes through JsonSafe before dump.
void JsonLinesLog::Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) {
    const Gate &gate = gates[index].gate;
    nlohmann::json line = {
        {"time", IsoTime(sample.time)}, {"gate", gate.text}, {"status", sample.status}};
    if (sample.status == TCLINK_STATUS_DONE) {
        line["value"] = ValueNumber(gate, sample.value);
    } else {
        line["value"] = nullptr;
        line["reason"] = sample.reason;
    }
    WriteAll(out_, JsonSafe(line).dump() + "\n");
}

// Whole seconds come from to_time_t and the milliseconds from the epoch count modulo 1000, so the
// result looks like 10:00:00.123; localtime_r fills the caller's own tm.
std::string LocalTimeOfDay(WallClock::time_point time) {
    const std::time_t seconds = WallClock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec,
                       millis);
}

// Same split as LocalTimeOfDay but in UTC; tm_year counts from 1900 and tm_mon from 0, hence the
// offsets.
std::string IsoTime(WallClock::time_point time) {
    const std::time_t seconds = WallClock::to_time_t(time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

}  // namespace tclink::tool
