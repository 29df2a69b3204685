/*
 * Implements the benchmark's clocks and statistics. NowMs and ThreadCpuMs read clock_gettime
 * clocks in nanoseconds, while ThreadCpu and ProcessCpu use getrusage, which splits user from
 * system time but only in microsecond steps; every clock is converted to milliseconds as a double.
 * Summarize sorts its own copy of the samples and picks nearest-rank percentiles from it.
 */
#include "measure.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace tclink::bench {
namespace {

double Ms(const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

CpuTime Usage(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return CpuTime{Ms(usage.ru_utime), Ms(usage.ru_stime)};
}

// Nearest rank: ceil(fraction * n) is a 1-based rank, so the median of 4 samples is rank 2, the
// lower middle value, with no averaging. The zero check keeps a rank of 0 from indexing before the
// start.
double Rank(const std::vector<double> &sorted, double fraction) {
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    return sorted[rank == 0 ? 0 : rank - 1];
}

}  // namespace

double NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

CpuTime ThreadCpu() { return Usage(RUSAGE_THREAD); }

double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}
CpuTime ProcessCpu() { return Usage(RUSAGE_SELF); }

CpuTime operator-(const CpuTime &a, const CpuTime &b) {
    return CpuTime{a.userMs - b.userMs, a.systemMs - b.systemMs};
}

Summary Summarize(std::vector<double> samples) {
    Summary summary;
    // An empty sample gives a Summary of zeros with count 0.
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    summary.count = samples.size();
    summary.min = samples.front();
    summary.median = Rank(samples, 0.5);
    summary.p90 = Rank(samples, 0.9);
    summary.p99 = Rank(samples, 0.99);
    summary.max = samples.back();
    summary.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
    return summary;
}

LoadAverage ReadLoadAverage() {
    LoadAverage load;
    if (std::FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load.one, &load.five, &load.fifteen) != 3) {
            // A partial parse resets all three to zero, as does a missing file.
            load = LoadAverage{};
        }
        std::fclose(file);
    }
    return load;
}

}  // namespace tclink::bench
