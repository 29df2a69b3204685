// Writing the figures: JSON per measurement, the plot's data, the report.
#ifndef TCLINK_BENCH_REPORT_H
#define TCLINK_BENCH_REPORT_H

#include <string>
#include <utility>
#include <vector>

#include "measure.h"
#include "scenarios.h"

namespace tclink::bench {

// Word reads on Linux's own serial drivers in the serial test machine
// (scripts/uart-test.sh), when the run measured them.
struct UartFigures {
    std::string machine;                                       // kernel and accelerator
    std::vector<std::pair<std::string, double>> readMedianMs;  // device, median
    int reads = 0;                                             // per device
};

// Reads the figures the machine's read-time test wrote: lines
// "figure read_median_ms DEVICE MS", "figure reads N" and "machine TEXT".
// Throws std::runtime_error when the file cannot be read or holds no figure.
UartFigures ReadUartFigures(const std::string &path);

// Where and how the run took place.
struct RunInfo {
    std::string date;     // UTC, ISO 8601
    std::string machine;  // kernel and processor count
    std::string compiler;
    std::string buildType;
    bool quick = false;
    LoadAverage loadBefore;
    LoadAverage loadAfter;
    double runSeconds = 0;
    UartFigures uart;  // empty unless measured
};

// Writes <dir>/overhead.json, line_time.json, cpu.json, scale.json,
// scan.json, reset.json, uart.json (when measured) and latency.dat (the
// overhead samples, one block per kind, for the plot). Throws
// std::runtime_error when a file cannot be written.
void WriteResults(const std::string &dir, const RunInfo &info, const Results &results);

// Writes the markdown report; `plotName` is the plot's file name beside it.
void WriteReport(const std::string &path, const std::string &plotName, const RunInfo &info,
                 const Results &results);

}  // namespace tclink::bench

#endif  // TCLINK_BENCH_REPORT_H
