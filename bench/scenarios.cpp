/*
 * Runs the benchmark's measurements. Each one builds BenchLine instances that drive the driver
 * against simulated controllers on pseudo-terminals, times transactions, and fills in the result
 * structs the report consumes. MeasureOverhead, MeasureLineTime and MeasureBlocked use one line
 * each, MeasureScan uses one line with 32 units, and MeasureScale starts one thread per line and
 * releases them all together through a StartGate. MeasureLineTime keeps a PacedTransmitter
 * installed for its whole duration. MeasureReset's count of second sleeps comes from
 * g_shortWaitLines, which only BenchLogSink increments, so InstallBenchLog must run before it.
 */
#include "scenarios.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench_line.h"
#include "hmirun.h"
#include "paced_uart.h"

namespace tclink::bench {
namespace {

using std::chrono::milliseconds;

// A line that answers at once and takes no time per byte.
sim::LineTiming InstantLine() { return sim::LineTiming{}; }

// The default line, 9600 baud 7E2, paced, with a turnaround.
sim::LineTiming PacedLine(double turnaroundMs) {
    sim::LineTiming timing;
    timing.pace = true;
    // Milliseconds become microseconds by truncation, e.g. 5.0 gives 5000 us.
    timing.turnaround = std::chrono::microseconds(static_cast<long>(turnaroundMs * 1000));
    return timing;
}

// Reply time-out of the instances, 10 ms units: long enough that a busy
// machine never turns a late reply into a failed attempt.
constexpr uint32_t kTimeoutUnits = 100;

// Only the last two digits are kept, zero-padded: 5 gives "05" and 123 gives "23".
std::string TwoDigits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n % 100);
    return text;
}

// One transaction of a kind on a line: a read, a write or a bit write of
// `gate`.
struct Kind {
    const char *name;
    const char *gate;
    uint32_t gateType;
    // Exchanges per transaction; it multiplies the floor and picks the alternating value in
    // RunOnce.
    int exchanges;
    bool write;
};

// All four kinds run in MeasureOverhead; MeasureLineTime takes only the single-exchange ones.
const Kind kKinds[] = {
    {"read", "0112", TCLINK_GATE_ANALOG16, 1, false},
    {"write", "0112", TCLINK_GATE_ANALOG16, 1, true},
    {"table read", "01XRX", TCLINK_GATE_ANALOG16, 1, false},
    {"bit write", "0112B3", TCLINK_GATE_DIGITAL, 2, true},
};

int32_t RunOnce(BenchLine &line, Gate &gate, const Kind &kind, int i) {
    // Bit writes alternate, so that every one changes the word.
    if (kind.write)
        return line.Write(gate, static_cast<uint16_t>(kind.exchanges == 2 ? i & 1 : 250));
    return line.Read(gate);
}

// Runs `count` transactions of `kind`, each timed on its own; the thread's
// processor time is taken over the whole batch.
KindResult TimeKind(BenchLine &line, const Kind &kind, int count) {
    KindResult result;
    result.name = kind.name;
    result.gate = kind.gate;
    result.exchanges = kind.exchanges;
    // With a 16 ms exchange floor, a bit write's floor is 32 ms, so a 33.5 ms bit write records
    // 1.5 ms of overhead.
    result.floorMs = kExchangeFloorMs * kind.exchanges;
    Gate gate = line.MakeGate(kind.gate, kind.gateType);
    // The five warm-up transactions are neither timed nor counted.
    for (int i = 0; i < 5; ++i) RunOnce(line, gate, kind, i);  // warm up

    std::vector<double> totals;
    totals.reserve(static_cast<size_t>(count));
    const CpuTime cpuBefore = ThreadCpu();
    std::vector<double> cpuSamples;
    for (int i = 0; i < count; ++i) {
        const double cpuStart = ThreadCpuMs();
        const double start = NowMs();
        const int32_t status = RunOnce(line, gate, kind, i);
        const double elapsed = NowMs() - start;
        // The processor sample is kept even when the transaction fails, so cpuMs covers all count
        // transactions while totals covers only the successful ones.
        cpuSamples.push_back(ThreadCpuMs() - cpuStart);
        // Failed transactions add to failures and are left out of both latency summaries.
        if (status != TCLINK_STATUS_DONE) {
            ++result.failures;
            continue;
        }
        totals.push_back(elapsed);
        result.overheadSamples.push_back(elapsed - result.floorMs);
    }
    const CpuTime cpu = ThreadCpu() - cpuBefore;
    // The batch time is divided by count, failures included; count must be nonzero.
    result.cpuPerTransaction = CpuTime{cpu.userMs / count, cpu.systemMs / count};
    result.cpuMs = Summarize(cpuSamples);
    result.totalMs = Summarize(totals);
    result.overheadMs = Summarize(result.overheadSamples);
    return result;
}

// Characters of the last request and reply the simulator saw.
void LastFrameSizes(const sim::Simulator &simulator, int *request, int *reply) {
    // The transcript is walked from the newest entry backwards. The first incoming entry gives the
    // request size and the first entry going the other way gives the reply size; an entry with no
    // bytes leaves its slot at 0 for an older entry to fill.
    const auto transcript = simulator.Transcript();
    *request = *reply = 0;
    for (auto entry = transcript.rbegin(); entry != transcript.rend(); ++entry) {
        int &size = entry->direction == sim::Direction::kIn ? *request : *reply;
        if (size == 0) size = static_cast<int>(entry->bytes.size());
        // Stops as soon as both sizes are known; if the transcript has no entry in one direction,
        // that size stays 0.
        if (*request != 0 && *reply != 0) return;
    }
}

// Lets threads start their timed work together.
class StartGate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting on the predicate makes a Wait that begins after Open return at once and ignores
        // spurious wake-ups.
        opened_.wait(lock, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Builds one instant line per instance, named N1, N2, ..., and lets each thread warm up. The clock
// and the process processor count start only after every thread is ready, and the threads then
// read until the deadline.
ScalePoint RunScale(const RunConfig &config, int instances, double seconds) {
    std::vector<std::unique_ptr<BenchLine>> lines;
    for (int i = 0; i < instances; ++i) {
        lines.push_back(std::make_unique<BenchLine>(config.portsDir, "N" + std::to_string(i + 1),
                                                    std::vector<int>{1}, InstantLine(),
                                                    kTimeoutUnits));
    }
    // One counter per thread in separate slots, so the threads need no lock while counting.
    std::vector<long> done(static_cast<size_t>(instances), 0);
    std::vector<long> failed(static_cast<size_t>(instances), 0);
    StartGate gate;
    std::atomic<int> ready{0};
    // Written by the calling thread before Open and read by the workers only after Wait returns;
    // the StartGate's mutex orders that write before those reads.
    double deadline = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < instances; ++i) {
        threads.emplace_back([&, i] {
            BenchLine &line = *lines[static_cast<size_t>(i)];
            Gate gateRead = line.MakeGate("0112");
            line.Read(gateRead);  // warm up
            ++ready;
            gate.Wait();
            // A read that begins just before the deadline still completes, so elapsed can run
            // slightly past `seconds`; perSecond divides by the measured elapsed time.
            while (NowMs() < deadline) {
                if (line.Read(gateRead) == TCLINK_STATUS_DONE) {
                    ++done[static_cast<size_t>(i)];
                } else {
                    ++failed[static_cast<size_t>(i)];
                }
            }
        });
    }
    while (ready.load() < instances) std::this_thread::sleep_for(milliseconds(1));
    // The process total includes the simulator threads and every other thread of the process.
    const CpuTime cpuBefore = ProcessCpu();
    const double start = NowMs();
    deadline = start + seconds * 1000.0;
    gate.Open();
    for (auto &thread : threads) thread.join();
    const double elapsed = NowMs() - start;

    ScalePoint point;
    point.instances = instances;
    point.seconds = elapsed / 1000.0;
    for (int i = 0; i < instances; ++i) {
        point.transactions += done[static_cast<size_t>(i)];
        point.failures += failed[static_cast<size_t>(i)];
    }
    point.perSecond = point.transactions / point.seconds;
    point.processCpu = ProcessCpu() - cpuBefore;
    return point;
}

// Counts the driver's inter-frame-gap failure lines; MeasureReset reads its difference across the
// resets.
std::atomic<int> g_shortWaitLines{0};

void BenchLogSink(void *, int level, const char *line) {
    // Counted before the level filter, so these lines are counted whatever their level.
    if (std::strncmp(line, "TCLINK> IFG failed", 18) == 0) ++g_shortWaitLines;
    // Lines with a level number above warning are dropped, as are lines naming a missing initfile;
    // all other lines go to stderr.
    if (level > HMIRUN_LEVEL_WARNING) return;
    if (std::strstr(line, "no initfile found") != nullptr) return;
    std::fprintf(stderr, "%s\n", line);
}

// Keeps trace lines while alive.
class TraceLevel {
public:
    // Saves the current host log level and raises it to trace; the destructor restores the saved
    // level.
    TraceLevel() : level_(hmirun_level()) { hmirun_set_level(HMIRUN_LEVEL_TRACE); }
    ~TraceLevel() { hmirun_set_level(level_); }
    TraceLevel(const TraceLevel &) = delete;
    TraceLevel &operator=(const TraceLevel &) = delete;

private:
    int level_;
};

}  // namespace

void InstallBenchLog() { hmirun_set_sink(BenchLogSink, nullptr); }

std::vector<KindResult> MeasureOverhead(const RunConfig &config) {
    BenchLine line(config.portsDir, "OVER", {1}, InstantLine(), kTimeoutUnits);
    // Stores 250 in P12 of unit 1, the value plain writes send.
    line.simulator().Set(1, "P12", 250);
    // Each kind runs 40 times in a quick run and 300 otherwise, after its five warm-ups.
    const int count = config.quick ? 40 : 300;
    std::vector<KindResult> results;
    for (const Kind &kind : kKinds) {
        results.push_back(TimeKind(line, kind, count));
    }
    return results;
}

LineTimeResult MeasureLineTime(const RunConfig &config) {
    const sim::LineTiming base = PacedLine(0);
    LineTimeResult result;
    result.baud = base.baud;
    result.format = base.Format();
    result.charTimeMs = std::chrono::duration<double, std::milli>(base.CharTime()).count();
    const int count = config.quick ? 10 : 60;
    // Installed before any line is created and removed when the function returns, so every request
    // of both turnaround cases is paced.
    PacedTransmitter transmitter(base.CharTime());
    for (double turnaroundMs : {5.0, 20.0}) {
        BenchLine line(config.portsDir, "PACED", {1}, PacedLine(turnaroundMs), kTimeoutUnits);
        for (const Kind &kind : kKinds) {
            // Bit writes are skipped because each of their cases would span two frames, while
            // LastFrameSizes measures only the last one.
            if (kind.exchanges != 1) continue;
            KindResult timed = TimeKind(line, kind, count);
            LineTimeCase c;
            c.name = kind.name;
            c.turnaroundMs = turnaroundMs;
            LastFrameSizes(line.simulator(), &c.requestChars, &c.replyChars);
            c.requestMs = c.requestChars * result.charTimeMs;
            c.replyMs = c.replyChars * result.charTimeMs;
            // Example: request 8 ms, reply 6 ms, turnaround 5 ms and a 16 ms floor give a summed
            // floor of 35 ms and a line floor of 8 + max(16, 11) = 24 ms.
            c.summedFloorMs = c.requestMs + c.replyMs + turnaroundMs + kExchangeFloorMs;
            c.lineFloorMs = c.requestMs + std::max(kExchangeFloorMs, turnaroundMs + c.replyMs);
            c.measuredMs = timed.totalMs;
            c.failures = timed.failures;
            result.cases.push_back(c);
        }
    }
    return result;
}

BlockedResult MeasureBlocked(const RunConfig &config) {
    // The reply time-out is in 10 ms units: 30 units (300 ms) in a quick run, 100 units (1000 ms)
    // otherwise.
    const uint32_t units = config.quick ? 30 : 100;
    BenchLine line(config.portsDir, "SILENT", {1}, InstantLine(), units);
    Gate absent = line.MakeGate("0212");  // unit 2 is not on the line
    BlockedResult result;
    result.timeoutMs = units * 10.0;
    // Three attempts, each a floor plus a full time-out: 3 × (16 + 1000) = 3048 ms when the floor
    // is 16 ms.
    result.expectedMs = 3 * (kExchangeFloorMs + result.timeoutMs);
    const CpuTime before = ThreadCpu();
    const double start = NowMs();
    result.status = line.Read(absent);
    result.wallMs = NowMs() - start;
    result.cpu = ThreadCpu() - before;
    // Processor time as a percentage of wall time, e.g. 3 ms over 3000 ms gives 0.1%.
    result.percentOfCore = 100.0 * result.cpu.totalMs() / result.wallMs;

    constexpr int kSleeps = 200;
    const double sleepsStart = ThreadCpuMs();
    for (int i = 0; i < kSleeps; ++i) std::this_thread::sleep_for(milliseconds(1));
    // The processor time of 200 one-millisecond sleeps is divided per sleep and turned into
    // microseconds, e.g. 4 ms in total gives 20 us.
    result.sleepWakeCpuUs = 1000.0 * (ThreadCpuMs() - sleepsStart) / kSleeps;
    return result;
}

std::vector<ScalePoint> MeasureScale(const RunConfig &config) {
    const double seconds = config.quick ? 1.0 : 3.0;
    std::vector<ScalePoint> points;
    // The first point, one instance, is the base for every speedup, so the order of this list
    // matters.
    for (int instances : {1, 2, 4, 8, 16}) points.push_back(RunScale(config, instances, seconds));
    for (ScalePoint &point : points) {
        // Efficiency is the speedup divided by the instance count, e.g. 7.6x on 8 instances gives
        // 0.95.
        point.speedup = point.perSecond / points.front().perSecond;
        point.efficiency = point.speedup / point.instances;
    }
    return points;
}

ScanResult MeasureScan(const RunConfig &config) {
    ScanResult result;
    result.units = 32;
    std::vector<int> units;
    // Units 1 to 32 share the one line; their two-digit numbers prefix each gate name.
    for (int unit = 1; unit <= result.units; ++unit) units.push_back(unit);
    BenchLine line(config.portsDir, "SCAN", units, InstantLine(), kTimeoutUnits);

    // Per unit: six parameters, two special commands, two table commands.
    const char *suffixes[] = {"00", "01", "02", "03", "12", "13", "S001", "S002", "XRS", "XRX"};
    std::vector<Gate> gates;
    for (int unit : units) {
        for (const char *suffix : suffixes)
            gates.push_back(line.MakeGate(TwoDigits(unit) + suffix));
    }
    result.gatesPerUnit = static_cast<int>(std::size(suffixes));
    // 32 units with 10 suffixes give 320 gates, and the cycle floor is 320 exchange floors.
    result.floorMs = kExchangeFloorMs * static_cast<double>(gates.size());

    // One timed cycle in a quick run and two otherwise; no cycle is run for warm-up.
    const int cycles = config.quick ? 1 : 2;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const double start = NowMs();
        for (Gate &gate : gates) {
            if (line.Read(gate) != TCLINK_STATUS_DONE) ++result.failures;
        }
        result.cycleMs.push_back(NowMs() - start);
    }
    return result;
}

ResetResult MeasureReset(const RunConfig &config) {
    BenchLine line(config.portsDir, "RESET", {1}, InstantLine(), kTimeoutUnits);
    Gate reset = line.MakeGate("01S011");
    ResetResult result;
    // A snapshot of the process-wide counter, so lines logged by earlier measurements do not
    // count.
    const int shortWaitsBefore = g_shortWaitLines.load();
    // Kept at trace level until the function returns, which covers the resets and the reading of
    // the counter after them.
    TraceLevel trace;
    const int count = config.quick ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        const double start = NowMs();
        line.Read(reset);
        result.wallMs.push_back(NowMs() - start);
    }
    // This difference counts only while BenchLogSink is the installed sink.
    result.shortWaitLines = g_shortWaitLines.load() - shortWaitsBefore;
    for (const auto &entry : line.simulator().Transcript()) {
        // Counts the requests the simulator received whose bytes begin with the reset frame's
        // prefix.
        if (entry.direction == sim::Direction::kIn && entry.bytes.rfind("@013110000", 0) == 0) {
            ++result.resetFramesSeen;
        }
    }
    return result;
}

}  // namespace tclink::bench
