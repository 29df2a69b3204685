// The subcommands of tclink. Each returns its exit status, or throws
// Failure with the sentence and status of what went wrong.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver_host.h"
#include "exit_status.h"

namespace tclink::tool {

struct GlobalOptions {
    std::string driverPath;
    int verbosity = 0;   // 1: the driver's trace lines too
    bool quiet = false;  // none of the driver's lines
    bool json = false;
};

// Line options as given; what is not given comes from the driver's defaults.
struct LineOptions {
    std::string port;
    std::optional<unsigned> baud;
    std::optional<unsigned> dataBits;
    std::optional<std::string> parity;    // none, odd, even, mark, space
    std::optional<std::string> stopBits;  // 1, 1.5, 2
    std::optional<unsigned> timeoutMs;
    unsigned instance = 0;
    bool allowReset = false;
    bool trace = false;
};

struct PollOptions {
    std::chrono::milliseconds interval{1000};
    unsigned count = 0;
    std::optional<std::chrono::milliseconds> duration;
    std::string format;  // "", "table", "csv", "json"
    bool wide = false;   // CSV with a row per cycle and a column per gate
};

int RunInfo(const GlobalOptions &global);
int RunParse(const GlobalOptions &global, const std::vector<std::string> &addresses);
int RunRead(const GlobalOptions &global, const LineOptions &line,
            const std::vector<std::string> &addresses);
int RunWrite(const GlobalOptions &global, const LineOptions &line,
             const std::vector<std::string> &assignments);
int RunPollCommand(const GlobalOptions &global, const LineOptions &line,
                   const std::vector<std::string> &addresses, const PollOptions &poll);
int RunPorts(const GlobalOptions &global, bool check);
int RunDemo(const GlobalOptions &global, double seconds);

// "500ms", "2s", "1.5" (seconds), "10m", "1h". Throws Failure(kExitUsage).
std::chrono::milliseconds ParseDuration(const std::string &text, const char *what);

// --- Shared by the subcommands.

// The driver loaded, with the shown log level set from the options.
std::unique_ptr<Driver> LoadDriver(const GlobalOptions &global);

// The line settings: the options over the driver's defaults. Throws
// Failure(kExitUsage) for a value the driver cannot take.
LineSettings ResolveLine(const LineOptions &line, const DriverInfo &info);

// Parses every address; refusals are printed, one sentence each, and end
// the command with kExitRefused.
std::vector<Gate> ParseGates(Driver &driver, const std::vector<std::string> &addresses,
                             bool allowReset);

// Installs the instance on the port, or throws Failure(kExitLine) with the
// cause found on the device.
void OpenPort(Instance &instance, const LineSettings &settings);

// The sentence for a read or write that failed.
std::string ExchangeSentence(const char *what, const Gate &gate, const LineSettings &settings,
                             const DriverAnswer &answer);
ExitStatus ExchangeStatus(const DriverAnswer &answer);

// The port as the user named it.
std::string ShownPort(const LineSettings &settings);

// Prints "tclink: <sentence>" on standard error.
void Complain(const std::string &sentence);

// Prints the meaning and the next step below a complaint ("" prints nothing).
void Advise(const std::string &hint);

// Prints the value on standard output, texts that are not UTF-8 escaped.
void PrintJson(const nlohmann::json &value);

}  // namespace tclink::tool
