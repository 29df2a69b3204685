// info, parse, read, write and poll.
#include "commands.h"

#include <fmt/format.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cp437.h"
#include "diagnosis.h"
#include "gate_text.h"
#include "poller.h"
#include "port_alias.h"
#include "serial/posix/port_names.h"
#include "wire_trace.h"

namespace tclink::tool {
namespace {

using nlohmann::json;

// The driver counts its reply time-out in units of this many milliseconds. Info multiplies the
// driver's defaults by it, and ResolveLine divides the user's values by it.
constexpr unsigned kTimeoutUnitMs = 10;

// Both tables are indexed by the driver's code, so position 0 is code 0. CodeOf returns a name's
// index as its code, and ParityName and StopBitsName map the code back to the name.
const char *const kParityNames[] = {"none", "odd", "even", "mark", "space"};
const char *const kStopBitNames[] = {"1", "1.5", "2"};

// Codes 0 to 4 get their name. Any other code the driver reports, for example 7, shows as "code 7"
// instead of reading past the table.
std::string ParityName(unsigned code) {
    return code < 5 ? kParityNames[code] : fmt::format("code {}", code);
}
std::string StopBitsName(unsigned code) {
    return code < 3 ? kStopBitNames[code] : fmt::format("code {}", code);
}

// A linear, case-sensitive search in which the index of the matching name is the code. When
// nothing matches, it throws a usage failure that lists every accepted name, e.g. "parity 'o' is
// not one of the driver's: none, odd, even, mark, space".
uint16_t CodeOf(const std::string &text, const char *const *names, size_t count, const char *what) {
    for (size_t i = 0; i < count; ++i) {
        if (text == names[i]) return static_cast<uint16_t>(i);
    }
    throw Failure(kExitUsage, fmt::format("{} '{}' is not one of the driver's: {}", what, text,
                                          fmt::join(names, names + count, ", ")));
}

// Returns empty when stat fails, when the group id has no entry, or when group 0 owns the device,
// so the sentence names a group only when there is one worth joining.
std::string DeviceGroupHint(const char *path) {
    struct stat info {};
    if (::stat(path, &info) != 0) return "";
    const struct group *owner = ::getgrgid(info.st_gid);
    if (owner == nullptr || info.st_gid == 0) return "";
    return fmt::format(" (the device belongs to group '{}')", owner->gr_name);
}

// Does the same lookup as DeviceGroupHint but falls back to "dialout", so the usermod suggestion
// always has a group name to show.
std::string DeviceGroup(const char *path) {
    struct stat info {};
    const struct group *owner = ::stat(path, &info) == 0 ? ::getgrgid(info.st_gid) : nullptr;
    return owner != nullptr && info.st_gid != 0 ? owner->gr_name : "dialout";
}

// An unset variable and an empty one both fall back to kDefaultPortsDir.
std::string PortsDirectory() {
    const char *dir = std::getenv(kPortsDirVariable);
    return dir != nullptr && *dir != '\0' ? dir : kDefaultPortsDir;
}

// Why the driver could not open the port, found on the device itself.
std::string OpenFailureSentence(const LineSettings &settings) {
    // name is what the user typed. settings.port is what the driver was given, and it differs from
    // name when DriverPortName resolved it to something else.
    const std::string &name = settings.shown.empty() ? settings.port : settings.shown;
    const bool aliased = name != settings.port;
    // Diagnoses the driver's name, because that is the name that actually failed to open.
    PortDiagnosis d = DiagnosePort(settings.port.c_str());
    if (aliased) {
        // The private link stands for the path the user named.
        std::snprintf(d.path, sizeof d.path, "%s", name.c_str());
        // Marking the name as a plain path keeps the kMissing case from treating it as an entry in
        // the ports directory.
        d.kind = PortNameKind::kPath;
    }
    const std::string path = d.path;
    // When the diagnosis resolved the name to a different path, both are shown, as in "name
    // (path)". Otherwise the name is shown alone.
    const std::string shown =
        path.empty() || path == name ? name : fmt::format("{} ({})", name, path);
    switch (d.problem) {
        case PortProblem::kBadName:
            return fmt::format("the port name '{}' names no device", name);
        case PortProblem::kMissing:
            if (d.kind == PortNameKind::kPortsEntry) {
                char target[PATH_MAX];
                // readlink does not terminate its output and returns -1 on failure. Reserving one
                // byte and writing the terminator at n, or at 0 when n is not positive, makes a
                // link that cannot be read print "nothing".
                const ssize_t n = ::readlink(d.path, target, sizeof target - 1);
                target[n > 0 ? n : 0] = '\0';
                return fmt::format("port {}: its entry in {} leads to {}, which does not exist",
                                   name, PortsDirectory(), n > 0 ? target : "nothing");
            }
            return fmt::format("port {}: no such device; 'tclink ports' lists the serial devices",
                               shown);
        case PortProblem::kBusy:
            return fmt::format("port {} is busy: another program holds it open", shown);
        case PortProblem::kPermission:
            return fmt::format(
                "port {}: permission denied{}; add your user to that group (sudo usermod -aG {} "
                "$USER) and log in again",
                shown, DeviceGroupHint(d.path), DeviceGroup(d.path));
        case PortProblem::kNotSerial:
            return fmt::format("port {} is not a serial device", shown);
        case PortProblem::kOther:
            return fmt::format("port {} cannot be opened: {}", shown, std::strerror(d.error));
        // The device shows no problem when diagnosed now, so control falls through to the sentence
        // below that suggests trying again.
        case PortProblem::kNone:
            break;
    }
    return fmt::format("the driver could not open port {}, though the device opens now; try again",
                       shown);
}

}  // namespace

// Writes one indented JSON document to standard output, followed by a newline.
void PrintJson(const json &value) { std::printf("%s\n", JsonSafe(value).dump(2).c_str()); }

// The hint goes to standard error, indented under the complaint. An empty hint prints nothing, so
// callers can pass an explainer's result without checking it first.
void Advise(const std::string &hint) {
    if (!hint.empty()) std::fprintf(stderr, "tclink:   %s\n", hint.c_str());
}

// Uses the same rule as OpenFailureSentence: the user's own text when there is any, otherwise the
// driver's port name.
std::string ShownPort(const LineSettings &settings) {
    return settings.shown.empty() ? settings.port : settings.shown;
}

void Complain(const std::string &sentence) {
    std::fprintf(stderr, "tclink: %s\n", sentence.c_str());
}

// Examples: "500ms" gives 500 ms, "2s" gives 2000, a bare "1.5" counts as seconds and gives 1500,
// and "10m" gives 600000.
std::chrono::milliseconds ParseDuration(const std::string &text, const char *what) {
    struct Unit {
        const char *suffix;
        double ms;
    };
    static const Unit kUnits[] = {{"ms", 1.0}, {"s", 1000.0}, {"m", 60000.0}, {"h", 3600000.0}};
    std::string number = text;
    double scale = 1000.0;  // a bare number is seconds
    // Suffixes are tried in table order, so "ms" matches before "s" or "m" can. A suffix counts
    // only when a digit comes before it, so text such as "s" or "xs" keeps its letters and then
    // fails in strtod.
    for (const Unit &unit : kUnits) {
        const size_t n = std::strlen(unit.suffix);
        if (number.size() > n && number.compare(number.size() - n, n, unit.suffix) == 0 &&
            std::isdigit(static_cast<unsigned char>(number[number.size() - n - 1])) != 0) {
            number.resize(number.size() - n);
            scale = unit.ms;
            break;
        }
    }
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(number.c_str(), &end);
    // Rejects empty text, trailing characters, a range error from strtod, infinity or NaN, zero or
    // negative values, and anything over one week, which is 604800000 ms.
    if (number.empty() || end == number.c_str() || *end != '\0' || errno != 0 ||
        !std::isfinite(value) || value <= 0 || value * scale > 7 * 86400000.0) {
        throw Failure(kExitUsage,
                      fmt::format("{} '{}' is not a time such as 500ms, 2s, 1.5, 10m or 1h (up to "
                                  "a week)",
                                  what, text));
    }
    // Rounding up keeps a fraction of a millisecond from becoming zero; "0.0004s" gives 1 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(value * scale)));
}

std::unique_ptr<Driver> LoadDriver(const GlobalOptions &global) {
    // quiet takes precedence over verbosity. Without either option, only warnings and worse are
    // shown.
    int level = global.quiet ? kLevelNone : global.verbosity > 0 ? kLevelTrace : kLevelWarning;
    DriverLog::Instance().SetShownLevel(level);
    return Driver::Load(global.driverPath);
}

// Each line option overrides the driver default read from Info. Every value is checked against
// what the driver's field can hold before any port is opened.
LineSettings ResolveLine(const LineOptions &line, const DriverInfo &info) {
    LineSettings settings;
    if (line.port.empty())
        throw Failure(kExitUsage, "no port given: name one with --port (or TCLINK_PORT)");
    settings.shown = line.port;
    const char *ports = std::getenv(kPortsDirVariable);
    struct stat portsInfo {};
    // Only a bare name, one without a slash, would be looked up in that directory. A bad directory
    // earns a warning, not a failure, and the lookup goes on without it.
    if (ports != nullptr && *ports != '\0' && line.port.find('/') == std::string::npos &&
        (::stat(ports, &portsInfo) != 0 || !S_ISDIR(portsInfo.st_mode))) {
        Complain(fmt::format(
            "{}={} is not a directory: port names are looked up without it; point it at a "
            "directory of links to devices",
            kPortsDirVariable, ports));
    }
    settings.port = DriverPortName(line.port);
    const unsigned baud = line.baud.value_or(info.baud);
    // The driver stores the baud rate in 16 bits, so 65535 is the ceiling.
    if (baud == 0 || baud > 65535) {
        throw Failure(kExitUsage,
                      fmt::format("baud rate {} is out of the driver's range 1 to 65535", baud));
    }
    settings.baud = static_cast<uint16_t>(baud);
    const unsigned dataBits = line.dataBits.value_or(info.dataBits);
    if (dataBits < 5 || dataBits > 8) {
        throw Failure(kExitUsage,
                      fmt::format("{} data bits: a serial line carries 5 to 8", dataBits));
    }
    settings.dataBits = static_cast<uint16_t>(dataBits);
    // Names given on the command line become codes through CodeOf. An absent option keeps the
    // driver's default code unchanged.
    settings.parity = line.parity ? CodeOf(*line.parity, kParityNames, 5, "parity") : info.parity;
    settings.stopBits =
        line.stopBits ? CodeOf(*line.stopBits, kStopBitNames, 3, "stop bits") : info.stopBits;
    // The driver's default is counted in units, so a default of 50 becomes 500 ms.
    const uint64_t timeoutMs = line.timeoutMs.value_or(info.timeout * kTimeoutUnitMs);
    if (timeoutMs == 0)
        throw Failure(kExitUsage, "a reply time-out of 0 ms would never wait for a reply");
    // The driver counts the time-out in 10 ms units and waits it in
    // milliseconds of 32 bits.
    constexpr uint64_t kTimeoutMaxMs = UINT32_MAX / kTimeoutUnitMs * kTimeoutUnitMs;
    // The value is rounded up to whole units; for example, 25 ms becomes (25 + 9) / 10 = 3 units,
    // so the driver waits 30 ms.
    if (timeoutMs > kTimeoutMaxMs) {
        throw Failure(
            kExitUsage,
            fmt::format("a reply time-out of {} ms is more than the driver can wait ({} ms); "
                        "a controller answers within a second",
                        timeoutMs, kTimeoutMaxMs));
    }
    // The driver counts in 10 ms units; round up so that it never waits less.
    settings.timeoutUnits =
        static_cast<uint32_t>((timeoutMs + kTimeoutUnitMs - 1) / kTimeoutUnitMs);
    settings.instance = line.instance;
    settings.trace = line.trace;
    return settings;
}

// Every address is parsed before anything fails, so all refused addresses are reported together.
// The function returns only when every address was accepted, so gates[i] always matches
// addresses[i], and callers rely on this to pair each gate with its value or label.
std::vector<Gate> ParseGates(Driver &driver, const std::vector<std::string> &addresses,
                             bool allowReset) {
    std::vector<Gate> gates;
    std::vector<std::string> refusals;
    bool refused = false;
    for (const auto &text : addresses) {
        Gate gate;
        DriverAnswer answer = driver.ParseGate(text, gate);
        // A failed status means the driver cannot parse addresses at all, not that this address is
        // bad, so the loop stops at once with a driver exit.
        if (answer.status == TCLINK_STATUS_FAILED) {
            throw Failure(kExitDriver,
                          "the driver does not parse gate addresses (operation 3 answered 2)");
        }
        if (answer.status != TCLINK_STATUS_DONE) {
            // The last log line carries the driver's reason for refusing.
            std::string reason =
                answer.lines.empty() ? "no reason given" : Reason(answer.lines.back().text);
            refusals.push_back(fmt::format("address '{}' refused: {}", text, reason));
            Complain(refusals.back());
            Advise(ExplainAddress(reason));
            refused = true;
            continue;
        }
        // Reset codes pass only with --allow-reset. This check runs after the driver has accepted
        // the address, because the code is known only then.
        if (IsResetCode(gate.address.code) && !allowReset) {
            refusals.push_back(
                fmt::format("address '{}' resets unit {}; add --allow-reset to do that", text,
                            gate.address.unit));
            Complain(refusals.back());
            refused = true;
            continue;
        }
        gates.push_back(std::move(gate));
    }
    // Each refusal has already been printed through Complain above. The joined sentences travel in
    // the Failure built by Told.
    if (refused) throw Failure::Told(kExitRefused, fmt::format("{}", fmt::join(refusals, "; ")));
    return gates;
}

void OpenPort(Instance &instance, const LineSettings &settings) {
    // The wire trace starts at most once per process, because WireTraceOn is checked first. A
    // trace that cannot start only triggers a warning, and the port is still opened.
    if (settings.trace && !WireTraceOn() && !StartWireTrace(settings.port)) {
        Complain(fmt::format("--trace: port {} is no device whose frames can be shown",
                             ShownPort(settings)));
    }
    std::vector<LogLine> lines;
    // On failure, the device itself is examined to explain why the open failed.
    if (!instance.Start(settings, &lines)) throw Failure(kExitLine, OpenFailureSentence(settings));
}

// Maps a driver answer to an exit status. DONE gives done, and any status other than FAILED gives
// refused. FAILED with log lines means the unit did not answer, so it gives line; FAILED with no
// lines at all gives driver.
ExitStatus ExchangeStatus(const DriverAnswer &answer) {
    if (answer.status == TCLINK_STATUS_DONE) return kExitDone;
    if (answer.status != TCLINK_STATUS_FAILED) return kExitRefused;
    return answer.lines.empty() ? kExitDriver : kExitLine;
}

std::string ExchangeSentence(const char *what, const Gate &gate, const LineSettings &settings,
                             const DriverAnswer &answer) {
    // The reason is read once because the no-answer branch and the refused branch both use it.
    std::string reason = FailureReason(answer.lines);
    if (answer.status == TCLINK_STATUS_FAILED && answer.lines.empty()) {
        // Every failed exchange leaves at least its status line.
        return fmt::format("{} {}: the driver has no such operation (it answered 2 without a word)",
                           what, gate.text);
    }
    if (answer.status == TCLINK_STATUS_FAILED) {
        return fmt::format("{} {}: unit {} did not answer on port {}{}", what, gate.text,
                           gate.address.unit, ShownPort(settings),
                           reason.empty() ? "" : " (" + reason + ")");
    }
    // A refusal that logged no reason still gets a sentence.
    if (reason.empty()) reason = "the driver refused it";
    return fmt::format("{} {}: {}", what, gate.text, reason);
}

// --- info

int RunInfo(const GlobalOptions &global) {
    auto driver = LoadDriver(global);
    const DriverInfo info = driver->Info();
    const std::string model = info.model;
    // The model field holds two NUL-terminated strings back to back, and the series string starts
    // one byte past the terminator of the first.
    const std::string series = info.model + model.size() + 1;
    if (global.json) {
        PrintJson({{"driver", driver->Path()},
                   {"model", model},
                   {"series", series},
                   {"banner", Cp437ToUtf8(info.banner)},
                   {"state_size", info.stateSize},
                   {"defaults",
                    {{"baud", info.baud},
                     {"data_bits", info.dataBits},
                     {"parity", ParityName(info.parity)},
                     {"stop_bits", StopBitsName(info.stopBits)},
                     {"timeout_ms", info.timeout * kTimeoutUnitMs}}}});
        return kExitDone;
    }
    std::string banner = Cp437ToUtf8(info.banner);
    while (!banner.empty() && banner.front() == '\n') banner.erase(0, 1);
    std::printf("%s\n\n", banner.c_str());
    std::printf("driver          %s\n", driver->Path().c_str());
    std::printf("model           %s\n", model.c_str());
    std::printf("series          %s\n", series.c_str());
    std::printf("work area       %u bytes\n", info.stateSize);
    std::printf("line defaults   %u baud, %u data bits, %s parity, %s stop bits\n", info.baud,
                info.dataBits, ParityName(info.parity).c_str(),
                StopBitsName(info.stopBits).c_str());
    // The time-out is shown in milliseconds, converted from the driver's units.
    std::printf("reply time-out  %u ms\n", info.timeout * kTimeoutUnitMs);
    return kExitDone;
}

// --- parse

int RunParse(const GlobalOptions &global, const std::vector<std::string> &addresses) {
    auto driver = LoadDriver(global);
    json results = json::array();
    // The first row is the header, so the check rows.size() > 1 below means at least one address
    // was accepted.
    std::vector<std::vector<std::string>> rows{
        {"ADDRESS", "UNIT", "CODE", "MEANING", "FLAGS", "BIT", "WIDTH"}};
    ExitStatus status = kExitDone;
    for (const auto &text : addresses) {
        Gate gate;
        DriverAnswer answer = driver->ParseGate(text, gate);
        // As in ParseGates, a failed status ends the command, while a refused address only marks
        // the run as refused.
        if (answer.status == TCLINK_STATUS_FAILED) {
            throw Failure(kExitDriver,
                          "the driver does not parse gate addresses (operation 3 answered 2)");
        }
        if (answer.status != TCLINK_STATUS_DONE) {
            std::string reason =
                answer.lines.empty() ? "no reason given" : Reason(answer.lines.back().text);
            Complain(fmt::format("address '{}' refused: {}", text, reason));
            const std::string hint = ExplainAddress(reason);
            Advise(hint);
            results.push_back(
                {{"address", text}, {"accepted", false}, {"reason", reason}, {"hint", hint}});
            // A refused address does not stop the loop. It sets the refused exit status and still
            // appears in the JSON output with its reason and hint.
            status = kExitRefused;
            continue;
        }
        const GateAddress &a = gate.address;
        std::vector<std::string> flags;
        if (gate.HasStatus()) flags.emplace_back("status");
        if (gate.IsHex()) flags.emplace_back("hex");
        results.push_back({{"address", text},
                           {"accepted", true},
                           {"unit", a.unit},
                           {"flags", a.flags},
                           {"status_flag", gate.HasStatus()},
                           {"hex", gate.IsHex()},
                           {"code", a.code},
                           {"kind", CodeKind(a.code)},
                           {"meaning", DescribeCode(a.code)},
                           {"bit", a.bit >= 0 ? json(a.bit) : json(nullptr)},
                           {"width", a.width}});
        rows.push_back({text, std::to_string(a.unit), std::to_string(a.code), DescribeCode(a.code),
                        flags.empty() ? "-" : fmt::format("{}", fmt::join(flags, ",")),
                        a.bit >= 0 ? std::to_string(a.bit) : "-", std::to_string(a.width)});
    }
    if (global.json) {
        PrintJson(results);
    } else if (rows.size() > 1) {
        // Each column's width is that of its longest cell, the header included.
        std::vector<size_t> widths(rows[0].size(), 0);
        for (const auto &row : rows) {
            for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
        }
        for (const auto &row : rows) {
            // The text columns (address, meaning and flags) are left-aligned, and the numeric
            // columns are right-aligned.
            std::string line =
                fmt::format("{:<{}}  {:>{}}  {:>{}}  {:<{}}  {:<{}}  {:>{}}  {:>{}}", row[0],
                            widths[0], row[1], widths[1], row[2], widths[2], row[3], widths[3],
                            row[4], widths[4], row[5], widths[5], row[6], widths[6]);
            std::printf("%s\n", line.c_str());
        }
    }
    return status;
}

// --- read and write

int RunRead(const GlobalOptions &global, const LineOptions &line,
            const std::vector<std::string> &addresses) {
    // Line settings are resolved and every address is parsed before the Instance exists, so bad
    // options or addresses fail without opening the port.
    auto driver = LoadDriver(global);
    const DriverInfo info = driver->Info();
    const LineSettings settings = ResolveLine(line, info);
    std::vector<Gate> gates = ParseGates(*driver, addresses, line.allowReset);
    Instance instance(*driver, info.stateSize);
    OpenPort(instance, settings);
    ExitStatus status = kExitDone;
    json results = json::array();
    size_t width = 0;
    // The widest gate text sets the alignment for the values in the text output.
    for (const auto &gate : gates) width = std::max(width, gate.text.size());
    for (const auto &gate : gates) {
        uint16_t value = 0;
        DriverAnswer answer = instance.Read(gate, &value);
        // A failed gate is reported and the loop moves on. Worse folds that gate's status into the
        // run's status, so the remaining gates are still read.
        if (answer.status != TCLINK_STATUS_DONE) {
            Complain(ExchangeSentence("cannot read", gate, settings, answer));
            const std::string hint = ExplainExchange(FailureReason(answer.lines));
            Advise(hint);
            status = Worse(status, ExchangeStatus(answer));
            results.push_back({{"gate", gate.text},
                               {"status", answer.status},
                               {"value", nullptr},
                               {"reason", FailureReason(answer.lines)},
                               {"hint", hint}});
            continue;
        }
        // JSON results are printed all at once after the loop, while text lines are printed as
        // each read returns.
        results.push_back(
            {{"gate", gate.text}, {"status", 0}, {"value", ValueNumber(gate, value)}});
        if (!global.json)
            std::printf("%-*s  %s\n", static_cast<int>(width), gate.text.c_str(),
                        FormatValue(gate, value).c_str());
    }
    if (global.json) PrintJson(results);
    return status;
}

int RunWrite(const GlobalOptions &global, const LineOptions &line,
             const std::vector<std::string> &assignments) {
    auto driver = LoadDriver(global);
    const DriverInfo info = driver->Info();
    const LineSettings settings = ResolveLine(line, info);
    std::vector<std::string> addresses;
    std::vector<std::string> values;
    for (const auto &assignment : assignments) {
        // Splits at the first '='. Text with no '=' becomes the whole address with an empty value,
        // which is handled the same as "A=".
        const size_t equals = assignment.find('=');
        if (equals == 0)
            throw Failure(kExitUsage, fmt::format("'{}' names no address", assignment));
        addresses.push_back(assignment.substr(0, equals));
        values.push_back(equals == std::string::npos ? "" : assignment.substr(equals + 1));
    }
    std::vector<Gate> gates = ParseGates(*driver, addresses, line.allowReset);
    std::vector<uint16_t> words;
    // gates[i] pairs with values[i] and assignments[i] because ParseGates returns every gate or
    // throws.
    for (size_t i = 0; i < gates.size(); ++i) {
        // Gates that carry no value, and reset codes, may leave the value out; the word sent for
        // them is 0.
        const bool noValue = CarriesNoValue(gates[i]) || IsResetCode(gates[i].address.code);
        if (values[i].empty() && !noValue) {
            throw Failure(kExitUsage,
                          fmt::format("'{}' gives no value: write ADDRESS=VALUE", assignments[i]));
        }
        // Every value is parsed before the port opens, so a bad value fails before any write goes
        // out.
        words.push_back(values[i].empty() ? 0 : ParseValue(gates[i], values[i]));
    }
    Instance instance(*driver, info.stateSize);
    OpenPort(instance, settings);
    ExitStatus status = kExitDone;
    json results = json::array();
    for (size_t i = 0; i < gates.size(); ++i) {
        const Gate &gate = gates[i];
        DriverAnswer answer = instance.Write(gate, words[i]);
        // The result is built before the status is checked, so a failed write keeps its gate,
        // value and status and then gains a reason and a hint.
        json result = {
            {"gate", gate.text}, {"value", ValueNumber(gate, words[i])}, {"status", answer.status}};
        if (answer.status != TCLINK_STATUS_DONE) {
            Complain(ExchangeSentence("cannot write", gate, settings, answer));
            const std::string hint = ExplainExchange(FailureReason(answer.lines));
            Advise(hint);
            status = Worse(status, ExchangeStatus(answer));
            result["reason"] = FailureReason(answer.lines);
            result["hint"] = hint;
        } else if (!global.json) {
            std::printf("%s = %s  written\n", gate.text.c_str(),
                        FormatValue(gate, words[i]).c_str());
        }
        results.push_back(result);
    }
    if (global.json) PrintJson(results);
    return status;
}

// --- poll

int RunPollCommand(const GlobalOptions &global, const LineOptions &line,
                   const std::vector<std::string> &addresses, const PollOptions &options) {
    auto driver = LoadDriver(global);
    const DriverInfo info = driver->Info();
    const LineSettings settings = ResolveLine(line, info);
    // ADDRESS=label names a gate in the table and the wide CSV.
    std::vector<std::string> texts, labels;
    // Uses the same split as RunWrite; the label is empty when the text has no '='.
    for (const auto &word : addresses) {
        const size_t equals = word.find('=');
        if (equals == 0) throw Failure(kExitUsage, fmt::format("'{}' names no address", word));
        texts.push_back(word.substr(0, equals));
        labels.push_back(equals == std::string::npos ? "" : word.substr(equals + 1));
    }
    std::vector<Gate> gates = ParseGates(*driver, texts, line.allowReset);
    std::string format = options.format;
    // --wide is accepted only with CSV output, which it selects when no format is given.
    if (options.wide) {
        if (!format.empty() && format != "csv") {
            throw Failure(kExitUsage,
                          "--wide is a form of CSV: leave out --format, or say --format csv");
        }
        format = "csv";
    }
    // Defaults to JSON under --json, to a table on a terminal, and otherwise to CSV. Any format
    // text other than table or json falls through to CsvLog below unless --wide was given.
    if (format.empty()) format = global.json ? "json" : IsTerminal(stdout) ? "table" : "csv";
    Instance instance(*driver, info.stateSize);
    OpenPort(instance, settings);
    std::vector<PolledGate> polled;
    // The gates are moved into polled, paired with labels[i] by the same index rule. After this
    // loop, polled is the only copy of the gates.
    for (size_t i = 0; i < gates.size(); ++i) polled.push_back({std::move(gates[i]), labels[i]});
    PollPlan plan{options.interval, options.count, options.duration};
    plan.reopen = settings;
    // The signal handler is installed after the port has opened and before the first poll.
    StopSignal::Instance().Install();
    if (!global.quiet) {
        // Unless quiet is set, the settings and the interval go to standard error, which keeps
        // standard output for data alone.
        Complain(fmt::format("{}, every {} ms{}", SettingsLine(settings), options.interval.count(),
                             options.count != 0 ? fmt::format(", {} cycles", options.count) : ""));
    }
    PollOutcome outcome;
    if (format == "table") {
        LiveTable view(stdout,
                       fmt::format("tclink poll: {} gates on port {} every {} ms (Ctrl-C stops)",
                                   polled.size(), ShownPort(settings), options.interval.count()));
        RunPoll(instance, polled, plan, view, &outcome);
    } else if (format == "json") {
        JsonLinesLog view(stdout);
        RunPoll(instance, polled, plan, view, &outcome);
    } else if (options.wide) {
        WideCsvLog view(stdout);
        RunPoll(instance, polled, plan, view, &outcome);
    } else {
        CsvLog view(stdout);
        RunPoll(instance, polled, plan, view, &outcome);
    }
    if (!global.quiet) {
        // The summary lines built from the poll outcome also go to standard error.
        for (const auto &text : PollSummary(polled, outcome))
            std::fprintf(stderr, "tclink: %s\n", text.c_str());
    }
    // The exit status is derived from the polled gates, not from outcome.
    return PollExitStatus(polled);
}

}  // namespace tclink::tool
