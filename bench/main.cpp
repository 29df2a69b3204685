// tclink-bench: measures the driver against simulated controllers and
// writes the figures and the report.
//
//   tclink-bench --results DIR --report FILE [--plot NAME] [--quick] [--uart FIGURES]
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "measure.h"
#include "report.h"
#include "scenarios.h"

namespace {

namespace fs = std::filesystem;
using namespace tclink::bench;

// Defaults apply when a flag is absent. Relative paths are made absolute in main before Workplace
// changes the working directory.
struct Options {
    std::string resultsDir = "bench/results";
    std::string reportPath = "docs/performance.md";
    std::string plotName = "performance-latency.png";
    // Empty means no serial figures are read into the report.
    std::string uartFigures;  // read times from the serial test machine
    bool quick = false;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: tclink-bench [--results DIR] [--report FILE] [--plot NAME] [--quick] "
                 "[--uart FIGURES]\n");
}

// A value flag given as the last argument has no value and, like any unknown argument, makes this
// return false; a repeated flag keeps its last value.
bool ParseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--quick") {
            options->quick = true;
        } else if (arg == "--results" && hasValue) {
            options->resultsDir = argv[++i];
        } else if (arg == "--report" && hasValue) {
            options->reportPath = argv[++i];
        } else if (arg == "--plot" && hasValue) {
            options->plotName = argv[++i];
        } else if (arg == "--uart" && hasValue) {
            options->uartFigures = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32];
    // The fixed format "YYYY-MM-DD HH:MM UTC" is 20 characters, well inside the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

std::string MachineText() {
    utsname name{};
    uname(&name);
    // hardware_concurrency returns 0 when the count cannot be determined, which would read as "0
    // cores".
    return std::string(name.sysname) + " " + name.release + " " + name.machine + ", " +
           std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// A private directory for the simulated lines' port names, set as the
// driver's ports directory, and the working directory of the run, so that
// no initialisation file of the caller's sets an inter-frame gap.
class Workplace {
public:
    Workplace() {
        char pattern[] = "/tmp/tclink-bench-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's
        // path.
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory");
        path_ = pattern;
        ::setenv("TCLINK_PORTS", path_.c_str(), 1);
        fs::current_path(path_);
    }
    ~Workplace() {
        std::error_code ignored;
        // Leaves the directory before removing it. The error_code overloads keep the destructor
        // from throwing during unwinding.
        fs::current_path("/", ignored);
        fs::remove_all(path_, ignored);
    }
    Workplace(const Workplace &) = delete;
    Workplace &operator=(const Workplace &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Logs each stage to stderr before running it and passes the measurement's result through, with
// its type deduced.
template <typename Measure>
auto Step(const char *what, Measure measure) {
    std::fprintf(stderr, "tclink-bench: %s\n", what);
    return measure();
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        // Exit status 2 marks a usage error, 1 a failure thrown during the run, 0 success.
        return 2;
    }
    try {
        // Must happen before Workplace is constructed, or relative paths would resolve inside the
        // temporary directory.
        const std::string resultsDir = fs::absolute(options.resultsDir).string();
        const std::string reportPath = fs::absolute(options.reportPath).string();
        fs::create_directories(resultsDir);
        fs::create_directories(fs::path(reportPath).parent_path());

        RunInfo info;
        info.date = UtcNow();
        info.machine = MachineText();
        info.compiler = std::string("g++ ") + __VERSION__;
#ifdef NDEBUG
        info.buildType = "optimised";
#else
        info.buildType = "debug";
#endif
        info.quick = options.quick;
        // Read before the run clock starts, so a bad figures file fails before any measuring.
        if (!options.uartFigures.empty()) info.uart = ReadUartFigures(options.uartFigures);
        info.loadBefore = ReadLoadAverage();
        const double start = NowMs();

        InstallBenchLog();
        // Lives until the end of the try block, so the temporary directory is removed on both
        // success and exception; the output paths are absolute and unaffected.
        Workplace workplace;
        RunConfig config;
        config.quick = options.quick;
        config.portsDir = workplace.path();

        Results results;
        results.kinds = Step("overhead over the floor", [&] { return MeasureOverhead(config); });
        results.lineTime =
            Step("line time on a paced line", [&] { return MeasureLineTime(config); });
        results.blocked =
            Step("processor time while blocked", [&] { return MeasureBlocked(config); });
        results.scale = Step("scale over instances", [&] { return MeasureScale(config); });
        results.scan = Step("full scan", [&] { return MeasureScan(config); });
        results.reset = Step("reset", [&] { return MeasureReset(config); });

        // Taken before writing, so run time covers setup and the six measurement stages but not
        // the output.
        info.runSeconds = (NowMs() - start) / 1000.0;
        info.loadAfter = ReadLoadAverage();
        WriteResults(resultsDir, info, results);
        WriteReport(reportPath, options.plotName, info, results);
        std::fprintf(stderr, "tclink-bench: wrote %s and %s\n", resultsDir.c_str(),
                     reportPath.c_str());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tclink-bench: %s\n", e.what());
        return 1;
    }
}
