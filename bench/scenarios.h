// The measurements of the benchmark and what each one yields.
#ifndef TCLINK_BENCH_SCENARIOS_H
#define TCLINK_BENCH_SCENARIOS_H

#include <string>
#include <vector>

#include "measure.h"

namespace tclink::bench {

// The waits every exchange must keep when no inter-frame gap is set: the
// first 1 ms sleep of the drain poll and the 15 ms before RTS falls.
constexpr double kExchangeFloorMs = 16.0;
constexpr double kResetWaitMs = 5000.0;

struct RunConfig {
    bool quick = false;
    std::string portsDir;  // where the simulated lines get their port names
};

// 1 and 3: one kind of transaction against a simulator that answers at once.
struct KindResult {
    std::string name;
    std::string gate;
    int exchanges = 1;
    double floorMs = 0;
    Summary totalMs;
    Summary overheadMs;  // measured - floor
    std::vector<double> overheadSamples;
    CpuTime cpuPerTransaction;  // the batch's, divided by its transactions
    Summary cpuMs;              // each transaction's own
    int failures = 0;
};

// 2: transaction time on a line paced at its baud rate, both directions.
struct LineTimeCase {
    std::string name;
    double turnaroundMs = 0;
    int requestChars = 0;
    int replyChars = 0;
    double requestMs = 0;
    double replyMs = 0;
    // The characters' line time, the turnaround and the mandated waits one
    // after the other.
    double summedFloorMs = 0;
    // The same with the mandated waits after the request running alongside
    // the controller's turnaround and reply, as they do on the line.
    double lineFloorMs = 0;
    Summary measuredMs;
    int failures = 0;
};

struct LineTimeResult {
    int baud = 0;
    std::string format;
    double charTimeMs = 0;
    std::vector<LineTimeCase> cases;
};

// 3: a read whose unit never answers, three attempts of one time-out each.
struct BlockedResult {
    double timeoutMs = 0;
    double expectedMs = 0;
    double wallMs = 0;
    CpuTime cpu;
    double percentOfCore = 0;
    int status = -1;
    // What one 1 ms sleep and its wake-up cost the sleeping thread in
    // processor time on this machine, without the driver.
    double sleepWakeCpuUs = 0;
};

// 4: one instance per line and thread.
struct ScalePoint {
    int instances = 0;
    double seconds = 0;
    long transactions = 0;
    long failures = 0;
    double perSecond = 0;
    double speedup = 0;     // perSecond / perSecond of one instance
    double efficiency = 0;  // speedup / instances
    CpuTime processCpu;     // driver and simulator threads together
};

// 5: every gate of every unit once per cycle, on one line.
struct ScanResult {
    int units = 0;
    int gatesPerUnit = 0;
    double floorMs = 0;  // sum of the exchange floors of one cycle
    std::vector<double> cycleMs;
    int failures = 0;
};

// 6: a reset from request to return.
struct ResetResult {
    std::vector<double> wallMs;
    int shortWaitLines = 0;  // each one means a second 5 s sleep
    int resetFramesSeen = 0;
};

struct Results {
    std::vector<KindResult> kinds;
    LineTimeResult lineTime;
    BlockedResult blocked;
    std::vector<ScalePoint> scale;
    ScanResult scan;
    ResetResult reset;
};

// Sends the host's log to standard error, less the warning that an
// instance has no initialisation file (none of the benchmark's has one),
// and counts the lines that tell of a short wait.
void InstallBenchLog();

std::vector<KindResult> MeasureOverhead(const RunConfig &config);
LineTimeResult MeasureLineTime(const RunConfig &config);
BlockedResult MeasureBlocked(const RunConfig &config);
std::vector<ScalePoint> MeasureScale(const RunConfig &config);
ScanResult MeasureScan(const RunConfig &config);
ResetResult MeasureReset(const RunConfig &config);

}  // namespace tclink::bench

#endif  // TCLINK_BENCH_SCENARIOS_H
