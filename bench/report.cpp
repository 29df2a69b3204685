/*
 * Turns one run's Results into JSON files, a plot data file and a markdown report. WriteResults
 * puts each measurement in its own JSON file, each wrapped with the measurement's name and the
 * RunInfo, and writes the sorted overhead samples to latency.dat. WriteReport first has Judge
 * compare the worst figures with the targets below. It then appends the targets table, the
 * explanations, and sections 1 to 6 in order to one string stream, and writes it out in a single
 * WriteFile call. Any file that cannot be opened or written ends the call with std::runtime_error.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tclink::bench {
namespace {

using nlohmann::json;

// The targets the driver is held to.
constexpr double kMedianOverheadTargetMs = 0.5;
constexpr double kP99OverheadTargetMs = 2.0;
constexpr double kCpuPerTransactionTargetMs = 0.2;
constexpr double kBlockedPercentTarget = 1.0;
// The scale target is read only from the point whose instance count equals this; a run that has no
// such point has speedup 0 and fails the target.
constexpr int kScaleInstances = 8;
constexpr double kScaleSpeedupTarget = 7.5;
// A reset's send is one exchange floor; beyond this the wait was not kept
// exactly once.
constexpr double kResetSlackMs = 100.0;

// Formats with a runtime precision through "%.*f", e.g. Fixed(2.5, 3) gives "2.500"; 64 characters
// is ample for the digit counts used here, and snprintf truncates rather than overflows.
std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The stream state is checked after the write, so both a failed open and a failed write end in the
// same exception.
void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

json ToJson(const Summary &s) {
    return json{{"count", s.count}, {"min", s.min}, {"median", s.median}, {"p90", s.p90},
                {"p99", s.p99},     {"max", s.max}, {"mean", s.mean}};
}

json ToJson(const CpuTime &cpu) {
    return json{{"user_ms", cpu.userMs}, {"system_ms", cpu.systemMs}, {"total_ms", cpu.totalMs()}};
}

// Written as the array [one, five, fifteen], in that fixed order, rather than as named fields.
json ToJson(const LoadAverage &load) { return json::array({load.one, load.five, load.fifteen}); }

json RunJson(const RunInfo &info) {
    return json{{"date", info.date},
                {"machine", info.machine},
                {"compiler", info.compiler},
                {"build_type", info.buildType},
                {"quick", info.quick},
                {"load_before", ToJson(info.loadBefore)},
                {"load_after", ToJson(info.loadAfter)}};
}

// Every measurement file has the same three top-level keys (measurement, run, results), so a
// reader can take the run's details from any one of them; dump(2) indents by two spaces.
void WriteJson(const std::string &path, const RunInfo &info, const std::string &name, json body) {
    json document = {{"measurement", name}, {"run", RunJson(info)}, {"results", std::move(body)}};
    WriteFile(path, document.dump(2) + "\n");
}

// ---------------------------------------------------------------------------
// Verdicts

struct Worst {
    // Name of the kind that held the worst value; stays empty only when no kind was looked at.
    std::string kind;
    // Starts far below any measured value, so the first kind looked at always replaces it.
    double value = -1e9;
};

// Returns the kind with the largest value of `get`; the comparison is strict, so when two kinds
// tie, the one listed first is kept.
template <typename Get>
Worst WorstOf(const std::vector<KindResult> &kinds, Get get) {
    Worst worst;
    for (const KindResult &k : kinds) {
        if (get(k) > worst.value) worst = Worst{k.name, get(k)};
    }
    return worst;
}

// Linear search by instance count; returns the first match, or nullptr when the run measured no
// such count.
const ScalePoint *PointFor(const std::vector<ScalePoint> &points, int instances) {
    for (const ScalePoint &p : points) {
        if (p.instances == instances) return &p;
    }
    return nullptr;
}

// Time beyond the wait plus one exchange floor, taken over all resets. It starts at 0, so resets
// that finished early report 0 and not a negative excess. For example, walls of wait+floor+12 and
// wait+floor+40 give 40.
double WorstResetExcess(const ResetResult &reset) {
    double worst = 0;
    for (double wall : reset.wallMs)
        worst = std::max(worst, wall - kResetWaitMs - kExchangeFloorMs);
    return worst;
}

// The markdown bold markers are part of the returned text, so callers put it straight into a table
// cell.
const char *YesNo(bool met) { return met ? "**met**" : "**not met**"; }

// Holds the worst kind per latency and processor target, a pass flag for each of the six targets,
// and the measured speedup; TargetsSection and InTheWaySection both read it, so Judge is run only
// once per report.
struct Verdicts {
    Worst median;
    Worst p99;
    Worst cpu;
    bool medianMet = false;
    bool p99Met = false;
    bool cpuMet = false;
    bool blockedMet = false;
    bool scaleMet = false;
    bool resetMet = false;
    double speedup = 0;
};

// The median, p99 and processor limits pass when the worst value equals the limit, and the scale
// target when the speedup equals it. The blocked target needs a value strictly below its limit.
Verdicts Judge(const Results &r) {
    Verdicts v;
    v.median = WorstOf(r.kinds, [](const KindResult &k) { return k.overheadMs.median; });
    v.p99 = WorstOf(r.kinds, [](const KindResult &k) { return k.overheadMs.p99; });
    v.cpu = WorstOf(r.kinds, [](const KindResult &k) { return k.cpuPerTransaction.totalMs(); });
    v.medianMet = v.median.value <= kMedianOverheadTargetMs;
    v.p99Met = v.p99.value <= kP99OverheadTargetMs;
    v.cpuMet = v.cpu.value <= kCpuPerTransactionTargetMs;
    v.blockedMet = r.blocked.percentOfCore < kBlockedPercentTarget;
    // speedup is left at 0 when no scale point has kScaleInstances instances.
    if (const ScalePoint *p = PointFor(r.scale, kScaleInstances)) v.speedup = p->speedup;
    v.scaleMet = v.speedup >= kScaleSpeedupTarget;
    // Three conditions must all hold: no second sleep was logged, at least one reset was timed (an
    // empty run would otherwise pass, because WorstResetExcess returns 0), and the worst excess
    // stays within the slack.
    v.resetMet = r.reset.shortWaitLines == 0 && !r.reset.wallMs.empty() &&
                 WorstResetExcess(r.reset) <= kResetSlackMs;
    return v;
}

// Counts the machine as busy when the larger of the two one-minute load averages exceeds half the
// cores; e.g. on 8 cores a load of 4.1 is loaded and 4.0 is not.
bool Loaded(const RunInfo &info, unsigned cores) {
    return std::max(info.loadBefore.one, info.loadAfter.one) > 0.5 * cores;
}

// ---------------------------------------------------------------------------
// The markdown report

void TargetsSection(std::ostringstream &md, const Results &r, const Verdicts &v) {
    md << "## Targets\n\n"
       << "| target | measured | verdict |\n|---|---|---|\n"
       << "| median overhead over the floor <= 0.5 ms | worst median " << Fixed(v.median.value, 3)
       << " ms (" << v.median.kind << ") | " << YesNo(v.medianMet) << " |\n"
       << "| 99th percentile of the overhead <= 2 ms | worst p99 " << Fixed(v.p99.value, 3)
       << " ms (" << v.p99.kind << ") | " << YesNo(v.p99Met) << " |\n"
       << "| processor time <= 0.2 ms per transaction | worst " << Fixed(v.cpu.value, 3) << " ms ("
       << v.cpu.kind << ") | " << YesNo(v.cpuMet) << " |\n"
       << "| < 1% of a core while blocked in a time-out | " << Fixed(r.blocked.percentOfCore, 3)
       << "% | " << YesNo(v.blockedMet) << " |\n"
       << "| 8 instances >= 7.5 x one | " << Fixed(v.speedup, 2) << " x | " << YesNo(v.scaleMet)
       << " |\n"
       << "| reset: 5 s plus the send, never a second sleep | worst "
       << Fixed(WorstResetExcess(r.reset), 2) << " ms beyond 5 s + one exchange floor, "
       << r.reset.shortWaitLines << " second sleeps | " << YesNo(v.resetMet) << " |\n\n";
}

void InTheWaySection(std::ostringstream &md, const Results &r, const RunInfo &info, unsigned cores,
                     const Verdicts &v) {
    // When every target passed, only the one-line statement is written, and the heading with its
    // explanations is left out entirely.
    const bool allMet =
        v.medianMet && v.p99Met && v.cpuMet && v.blockedMet && v.scaleMet && v.resetMet;
    if (allMet) {
        md << "All targets are met in this run.\n\n";
        return;
    }
    md << "### What stands in the way\n\n";
    // Worked out once and shared by the overhead bullet and the scale bullet, which name the load
    // only on a loaded machine.
    const bool loaded = Loaded(info, cores);
    const std::string load = "load average " + Fixed(info.loadBefore.one, 2) + " before and " +
                             Fixed(info.loadAfter.one, 2) + " after the run on " +
                             std::to_string(cores) + " cores";
    // Median and p99 share one bullet, since both are explained by late wake-ups; its second half
    // is chosen by Loaded.
    if (!v.medianMet || !v.p99Met) {
        md << "- Overhead: the driver's own work per exchange is a few tens of microseconds "
              "(see the processor time per transaction); what lies beyond it is the time the "
              "kernel takes to wake the blocked thread after each sleep and each arriving "
              "reply. "
           << (loaded ? "This run shared the machine (" + load +
                            "), so wake-ups waited for other processes' work: rerun on a quiet "
                            "machine."
                      : "The machine looked quiet (" + load +
                            "), but a load average counts only this machine's own processes: "
                            "the late samples are wake-ups that came late, from the "
                            "scheduler or from a virtual processor that was not running.")
           << "\n";
    }
    // Names the worst kind's figure and sets it beside the bare sleep-and-wake cost from
    // MeasureBlocked.
    if (!v.cpuMet) {
        md << "- Processor time: " << Fixed(v.cpu.value, 3) << " ms per " << v.cpu.kind
           << ". Nearly all of it is the kernel switching the thread out and in again: every "
              "exchange blocks at least twice (the 1 ms sleep of the drain poll and the 15 ms "
              "before RTS falls), its request wakes the simulator's thread on the same cores, "
              "and on this machine one 1 ms sleep and its wake-up alone cost the sleeping "
              "thread "
           << Fixed(r.blocked.sleepWakeCpuUs, 1)
           << " us of processor time without the driver (section 3). The driver's own work "
              "between its system calls is a few microseconds; a bit write is two exchanges.\n";
    }
    if (!v.blockedMet) {
        md << "- Blocked: the thread used " << Fixed(r.blocked.percentOfCore, 3)
           << "% of a core while waiting for a reply that never came.\n";
    }
    // The instance count in this text is fixed at 8 and does not follow kScaleInstances.
    if (!v.scaleMet) {
        md << "- Scale: 8 instances reached " << Fixed(v.speedup, 2)
           << " x one. Each instance needs little processor time, but 8 instances, their 8 "
              "simulator threads and the rest of the machine share "
           << cores << " cores" << (loaded ? " (" + load + ")" : "")
           << "; every late wake-up lengthens an exchange of that instance.\n";
    }
    if (!v.resetMet) {
        md << "- Reset: the wait was not kept exactly once (see section 6).\n";
    }
    md << "\n";
}

void OverheadSection(std::ostringstream &md, const Results &r, const std::string &plotName) {
    md << "## 1. Overhead over the protocol floor\n\n"
          "A simulator answers on a pseudo-terminal at once, without pacing. The floor of an "
          "exchange with no inter-frame gap is the first 1 ms sleep of the drain poll plus the "
          "15 ms before RTS falls: 16 ms. A bit write is two exchanges (the word read and the "
          "write), 32 ms. Times in ms.\n\n"
          "| kind | gate | floor | samples | median total | median overhead | p90 | p99 | max | "
          "failures |\n|---|---|---|---|---|---|---|---|---|---|\n";
    // One row per kind, in the order the kinds were measured; the floor is printed with no
    // decimals.
    for (const KindResult &k : r.kinds) {
        md << "| " << k.name << " | `" << k.gate << "` | " << Fixed(k.floorMs, 0) << " | "
           << k.overheadMs.count << " | " << Fixed(k.totalMs.median, 3) << " | "
           << Fixed(k.overheadMs.median, 3) << " | " << Fixed(k.overheadMs.p90, 3) << " | "
           << Fixed(k.overheadMs.p99, 3) << " | " << Fixed(k.overheadMs.max, 3) << " | "
           << k.failures << " |\n";
    }
    // plotName is used as a link relative to the report, so the plot must sit beside the report
    // file.
    md << "\n![Distribution of the overhead over the floor](" << plotName << ")\n\n";
}

// Word reads on the 16550 and the FT232 beside the pseudo-terminal's.
void UartSection(std::ostringstream &md, const Results &r, const UartFigures &uart) {
    // The section is left out entirely when the run measured no UART figures.
    if (uart.readMedianMs.empty()) return;
    double ptyMs = 0;
    // Takes the median total of the kind named "read" for the comparison row. If the name occurs
    // more than once the last one wins; if it is missing, 0 is printed.
    for (const KindResult &k : r.kinds) {
        if (k.name == "read") ptyMs = k.totalMs.median;
    }
    md << "### Word reads on Linux's serial drivers\n\n"
          "Measured by `scripts/bench.sh --uart` in the serial test machine of "
          "`scripts/uart-test.sh` ("
       << uart.machine << "), " << uart.reads
       << " reads each at 9600 baud 7E2, the simulator on the partner UART. The emulated devices "
          "pass each byte on at once, not at the line's rate, so these figures show what the "
          "driver waits on each kind of device (the drain poll, the transmitter-empty bit, "
          "and on an adapter that never reports its transmitter empty the drain's deadline), "
          "not line time; the machine runs in software emulation where KVM is not usable, "
          "which adds to every figure. Times in ms.\n\n"
          "| line | median read |\n|---|---|\n"
       << "| pseudo-terminal (above) | " << Fixed(ptyMs, 3) << " |\n";
    // Devices are listed in the order the figures file gave them, including any repeats.
    for (const auto &figure : uart.readMedianMs) {
        md << "| " << figure.first << " | " << Fixed(figure.second, 3) << " |\n";
    }
    md << "\n";
}

void LineTimeSection(std::ostringstream &md, const Results &r) {
    const LineTimeResult &lt = r.lineTime;
    md << "## 2. Line time at " << lt.baud << " baud " << lt.format << "\n\n"
       << "Both directions paced: the simulator holds each reply character for its time on the "
          "line, and a pacing stand-in for the transmitter holds each request character the "
          "same way before the pseudo-terminal passes it on. One character is "
       << Fixed(lt.charTimeMs, 3)
       << " ms (11 bit times). The *summed floor* adds up the characters' line time, the "
          "turnaround and the 16 ms of mandated waits. On the line the mandated waits start "
          "when the request has left and run alongside the controller's turnaround and reply, "
          "which the port buffers while RTS is still up; the *line floor* counts them that "
          "way: request + max(16 ms, turnaround + reply). Times in ms.\n\n"
          "| kind | turnaround | request chars | reply chars | summed floor | line floor | "
          "median | p99 | median - line floor | failures |\n"
          "|---|---|---|---|---|---|---|---|---|---|\n";
    // The last column is the median minus the line floor, so a negative value means the median
    // came in under that floor.
    for (const LineTimeCase &c : lt.cases) {
        md << "| " << c.name << " | " << Fixed(c.turnaroundMs, 0) << " | " << c.requestChars
           << " | " << c.replyChars << " | " << Fixed(c.summedFloorMs, 2) << " | "
           << Fixed(c.lineFloorMs, 2) << " | " << Fixed(c.measuredMs.median, 2) << " | "
           << Fixed(c.measuredMs.p99, 2) << " | " << Fixed(c.measuredMs.median - c.lineFloorMs, 2)
           << " | " << c.failures << " |\n";
    }
    md << "\nOn a UART the drain poll sees the output queue empty within its 1 ms poll interval "
          "after the last character left, so a real line can take up to 1 ms more per "
          "exchange than the line floor; the stand-in transmitter hands the last character "
          "over before the first look at the queue.\n\n";
}

void CpuSection(std::ostringstream &md, const Results &r) {
    md << "## 3. Processor time\n\n"
          "User and system time of the calling thread over each batch of section 1, per "
          "transaction (the simulator runs on threads of its own and is not counted).\n\n"
          "The first three columns are the batch's time divided by its transactions; the "
          "median and p99 are of each transaction's own time.\n\n"
          "| kind | user ms | system ms | total ms | median ms | p99 ms |\n"
          "|---|---|---|---|---|---|\n";
    // The first three columns are batch totals divided by the transaction count, failures
    // included; the last two summarize each transaction's own sample.
    for (const KindResult &k : r.kinds) {
        md << "| " << k.name << " | " << Fixed(k.cpuPerTransaction.userMs, 4) << " | "
           << Fixed(k.cpuPerTransaction.systemMs, 4) << " | "
           << Fixed(k.cpuPerTransaction.totalMs(), 4) << " | " << Fixed(k.cpuMs.median, 4) << " | "
           << Fixed(k.cpuMs.p99, 4) << " |\n";
    }
    const BlockedResult &b = r.blocked;
    // percentOfCore is printed with four decimals here but three in the targets table.
    md << "\nBlocked: a read of a unit that never answers, reply time-out " << Fixed(b.timeoutMs, 0)
       << " ms, three attempts (expected about " << Fixed(b.expectedMs, 0) << " ms): returned "
       << b.status << " after " << Fixed(b.wallMs, 1) << " ms using " << Fixed(b.cpu.totalMs(), 3)
       << " ms of processor (" << Fixed(b.cpu.userMs, 3) << " user, " << Fixed(b.cpu.systemMs, 3)
       << " system), " << Fixed(b.percentOfCore, 4) << "% of one core.\n\n"
       << "For scale: one 1 ms sleep and its wake-up, without the driver, cost the sleeping "
          "thread "
       << Fixed(b.sleepWakeCpuUs, 1)
       << " us of processor time on this machine; an exchange sleeps at least twice.\n\n";
}

void ScaleSection(std::ostringstream &md, const Results &r) {
    md << "## 4. Scale\n\n"
          "One instance per simulated line, each driven by a thread of its own that reads one "
          "gate over and over for a fixed time. Processor time is the whole process's, "
          "simulator threads included.\n\n"
          "| instances | seconds | transactions | failures | per second | x one | efficiency | "
          "process CPU % of a core |\n|---|---|---|---|---|---|---|---|\n";
    for (const ScalePoint &p : r.scale) {
        // Process processor time in ms divided by ten times the seconds gives percent of one core:
        // 1500 ms over 3 s prints 50.0.
        md << "| " << p.instances << " | " << Fixed(p.seconds, 2) << " | " << p.transactions
           << " | " << p.failures << " | " << Fixed(p.perSecond, 1) << " | " << Fixed(p.speedup, 2)
           << " | " << Fixed(100 * p.efficiency, 1) << "% | "
           << Fixed(p.processCpu.totalMs() / (10.0 * p.seconds), 1) << " |\n";
    }
    md << "\n";
}

void ScanSection(std::ostringstream &md, const Results &r) {
    const ScanResult &s = r.scan;
    md << "## 5. Full scan\n\n"
       << s.units << " units x " << s.gatesPerUnit
       << " gates (six parameters, two special commands, two table commands per unit) read "
          "once per cycle on one line; the sum of the floors of one cycle is "
       << Fixed(s.floorMs, 0) << " ms.\n\n"
       << "| cycle | time ms | over the floors ms | per gate ms |\n|---|---|---|---|\n";
    // The per-gate column spreads each cycle's time over the floors across all gates of the cycle;
    // e.g. 320 gates and 160 ms over the floors give 0.500.
    const int gates = s.units * s.gatesPerUnit;
    // Cycles are numbered from 1 in the table.
    for (size_t i = 0; i < s.cycleMs.size(); ++i) {
        md << "| " << i + 1 << " | " << Fixed(s.cycleMs[i], 1) << " | "
           << Fixed(s.cycleMs[i] - s.floorMs, 1) << " | "
           << Fixed((s.cycleMs[i] - s.floorMs) / gates, 3) << " |\n";
    }
    md << "\nFailed reads: " << s.failures << ".\n\n";
}

void ResetSection(std::ostringstream &md, const Results &r) {
    md << "## 6. Reset\n\n"
          "Reads of the reset code: the reset frame is sent (one exchange floor, 16 ms), then "
          "the driver waits 5 s for the controller's restart.\n\n"
          "| reset | wall ms | beyond 5 s + 16 ms |\n|---|---|---|\n";
    // The excess is computed here without the clamp at zero that WorstResetExcess applies, so a
    // reset that finished early shows a negative value.
    for (size_t i = 0; i < r.reset.wallMs.size(); ++i) {
        md << "| " << i + 1 << " | " << Fixed(r.reset.wallMs[i], 1) << " | "
           << Fixed(r.reset.wallMs[i] - kResetWaitMs - kExchangeFloorMs, 2) << " |\n";
    }
    md << "\nReset frames the controller received: " << r.reset.resetFramesSeen
       << "; short-wait lines (each a second 5 s sleep): " << r.reset.shortWaitLines
       << ".\n\nThe reset reads no reply, so the controller's answer waits in the port's "
          "input until the next frame. The Send of that frame finds input waiting and flushes "
          "it, and the flush's last, short read waits its full 50 ms: the second reset above, "
          "like any exchange right after a reset, pays those 50 ms.\n\n";
}

}  // namespace

// Writes each measurement to its own JSON file and then latency.dat. It stops at the first file
// that fails, so the files before it stay written and the later ones are not.
void WriteResults(const std::string &dir, const RunInfo &info, const Results &r) {
    json kinds = json::array();
    for (const KindResult &k : r.kinds) {
        kinds.push_back({{"kind", k.name},
                         {"gate", k.gate},
                         {"exchanges", k.exchanges},
                         {"floor_ms", k.floorMs},
                         {"total_ms", ToJson(k.totalMs)},
                         {"overhead_ms", ToJson(k.overheadMs)},
                         {"failures", k.failures}});
    }
    // Only the count, floor, totals, overhead and failures go here; the per-transaction processor
    // time goes to cpu.json.
    WriteJson(dir + "/overhead.json", info, "overhead over the protocol floor", kinds);

    json cases = json::array();
    for (const LineTimeCase &c : r.lineTime.cases) {
        cases.push_back({{"kind", c.name},
                         {"turnaround_ms", c.turnaroundMs},
                         {"request_chars", c.requestChars},
                         {"reply_chars", c.replyChars},
                         {"request_ms", c.requestMs},
                         {"reply_ms", c.replyMs},
                         {"summed_floor_ms", c.summedFloorMs},
                         {"line_floor_ms", c.lineFloorMs},
                         {"measured_ms", ToJson(c.measuredMs)},
                         {"failures", c.failures}});
    }
    // The body is an object holding the run's baud, format and character time, with the cases as
    // an array inside it.
    WriteJson(dir + "/line_time.json", info, "line time on a paced line",
              {{"baud", r.lineTime.baud},
               {"format", r.lineTime.format},
               {"char_time_ms", r.lineTime.charTimeMs},
               {"cases", cases}});

    json perTransaction = json::array();
    for (const KindResult &k : r.kinds) {
        perTransaction.push_back(
            {{"kind", k.name}, {"cpu", ToJson(k.cpuPerTransaction)}, {"each_ms", ToJson(k.cpuMs)}});
    }
    WriteJson(dir + "/cpu.json", info, "processor time",
              {{"per_transaction", perTransaction},
               {"blocked",
                {{"timeout_ms", r.blocked.timeoutMs},
                 {"expected_ms", r.blocked.expectedMs},
                 {"wall_ms", r.blocked.wallMs},
                 {"status", r.blocked.status},
                 {"cpu", ToJson(r.blocked.cpu)},
                 {"percent_of_core", r.blocked.percentOfCore}}},
               {"sleep_wake_cpu_us", r.blocked.sleepWakeCpuUs}});

    // efficiency is written as a fraction, not the percentage the report shows.
    json points = json::array();
    for (const ScalePoint &p : r.scale) {
        points.push_back({{"instances", p.instances},
                          {"seconds", p.seconds},
                          {"transactions", p.transactions},
                          {"failures", p.failures},
                          {"per_second", p.perSecond},
                          {"speedup", p.speedup},
                          {"efficiency", p.efficiency},
                          {"process_cpu", ToJson(p.processCpu)}});
    }
    WriteJson(dir + "/scale.json", info, "scale over instances", points);

    WriteJson(dir + "/scan.json", info, "full scan",
              {{"units", r.scan.units},
               {"gates_per_unit", r.scan.gatesPerUnit},
               {"floor_ms", r.scan.floorMs},
               {"cycle_ms", r.scan.cycleMs},
               {"failures", r.scan.failures}});

    WriteJson(dir + "/reset.json", info, "reset",
              {{"wall_ms", r.reset.wallMs},
               {"wait_ms", kResetWaitMs},
               {"send_floor_ms", kExchangeFloorMs},
               {"short_wait_lines", r.reset.shortWaitLines},
               {"reset_frames_seen", r.reset.resetFramesSeen}});

    // uart.json is written only when figures were read; otherwise any uart.json from an earlier
    // run in the directory is left as it was.
    if (!info.uart.readMedianMs.empty()) {
        json medians = json::object();
        // Devices become the keys of a JSON object, so a repeated device name keeps only its last
        // median, whereas the report lists every row.
        for (const auto &figure : info.uart.readMedianMs) medians[figure.first] = figure.second;
        WriteJson(dir + "/uart.json", info, "uart_read",
                  {{"machine", info.uart.machine},
                   {"reads", info.uart.reads},
                   {"read_median_ms", medians}});
    }

    // One block per kind, two blank lines apart, headed by the kind's name:
    // sorted overhead and its cumulative fraction.
    std::ostringstream data;
    for (const KindResult &k : r.kinds) {
        // A sorted copy is made, so the samples in Results stay in the order they were taken.
        std::vector<double> sorted = k.overheadSamples;
        std::sort(sorted.begin(), sorted.end());
        data << '"' << k.name << "\" fraction\n";
        for (size_t i = 0; i < sorted.size(); ++i) {
            // Each row pairs a value with the fraction of samples at or below it: with 4 samples
            // the fractions are 0.25, 0.5, 0.75 and 1.
            data << Fixed(sorted[i], 4) << ' ' << Fixed((i + 1.0) / sorted.size(), 5) << "\n";
        }
        data << "\n\n";
    }
    WriteFile(dir + "/latency.dat", data.str());
}

// Reads the file line by line. The first word picks how the line is handled, and lines with any
// other first word, or with fields that fail to parse, are skipped without error.
UartFigures ReadUartFigures(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    UartFigures figures;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name;
        fields >> kind;
        // The machine text is the rest of the line after leading whitespace; a later machine line
        // replaces an earlier one.
        if (kind == "machine") {
            std::getline(fields >> std::ws, figures.machine);
        } else if (kind == "figure" && fields >> name) {
            std::string device;
            double value = 0;
            // Each read_median_ms line with a device and a number adds one entry, in file order;
            // duplicates are kept.
            if (name == "read_median_ms" && fields >> device >> value) {
                figures.readMedianMs.emplace_back(device, value);
            } else if (name == "reads") {
                fields >> figures.reads;
            }
        }
    }
    // Only read-median entries count here; a file with only a machine line or a reads line is
    // still rejected.
    if (figures.readMedianMs.empty()) throw std::runtime_error("no read figures in " + path);
    return figures;
}

void WriteReport(const std::string &path, const std::string &plotName, const RunInfo &info,
                 const Results &r) {
    // The core count used for the load judgement and in the explanations is the count reported for
    // this process's machine.
    const unsigned cores = std::thread::hardware_concurrency();
    const Verdicts v = Judge(r);
    std::ostringstream md;
    md << "# Performance\n\n"
       << "Written by `scripts/bench.sh` from the figures in `bench/results/`. Run of " << info.date
       << " on " << info.machine << ", " << info.compiler << ", " << info.buildType << " build"
       << (info.quick ? ", quick run (few samples)" : "") << ". Load average (1 min) "
       << Fixed(info.loadBefore.one, 2) << " before and " << Fixed(info.loadAfter.one, 2)
       << " after; the run took " << Fixed(info.runSeconds, 0) << " s.\n\n"
       << "Every request goes through `DrvMain` as a host makes it, on simulated controllers "
          "behind pseudo-terminals, with the host's log at its default level (warnings).\n\n";
    // The sections are appended in the report's reading order, with each writer adding its own
    // heading and blank lines.
    TargetsSection(md, r, v);
    InTheWaySection(md, r, info, cores, v);
    OverheadSection(md, r, plotName);
    UartSection(md, r, info.uart);
    LineTimeSection(md, r);
    CpuSection(md, r);
    ScaleSection(md, r);
    ScanSection(md, r);
    ResetSection(md, r);
    WriteFile(path, md.str());
}

}  // namespace tclink::bench
