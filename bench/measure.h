// Clocks and statistics for the benchmark.
#ifndef TCLINK_BENCH_MEASURE_H
#define TCLINK_BENCH_MEASURE_H

#include <cstdint>
#include <vector>

namespace tclink::bench {

// Monotonic wall clock, in milliseconds as a double.
double NowMs();

// Processor time of the calling thread, user and system apart, in ms.
struct CpuTime {
    double userMs = 0;
    double systemMs = 0;
    double totalMs() const { return userMs + systemMs; }
};
CpuTime ThreadCpu();
// The calling thread's processor time, user and system together, in ms; finer
// than ThreadCpu, for timing single calls.
double ThreadCpuMs();
CpuTime ProcessCpu();
CpuTime operator-(const CpuTime &a, const CpuTime &b);

// Order statistics of a sample, in the sample's unit.
struct Summary {
    std::size_t count = 0;
    double min = 0;
    double median = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
    double mean = 0;
};

// Nearest-rank percentiles: p99 of 300 samples is the 297th smallest.
Summary Summarize(std::vector<double> samples);

// The 1-minute, 5-minute and 15-minute load averages.
struct LoadAverage {
    double one = 0;
    double five = 0;
    double fifteen = 0;
};
LoadAverage ReadLoadAverage();

}  // namespace tclink::bench

#endif  // TCLINK_BENCH_MEASURE_H
