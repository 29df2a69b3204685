// tclink scan: a harmless read (the process value, parameter 0) of every
// unit in a range, at one line setting or at the usual ones in turn.
#include "scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "gate_text.h"
#include "poller.h"
#include "wire_trace.h"

namespace tclink::tool {
namespace {

using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

// Finds which units answer by reading gate NN00 of each unit through one driver instance, at one
// line setting or, with --settings auto, at each of UsualLineFormats until some unit answers. A
// log watcher, WatchProbe, shares g_probing and g_probePort with ProbeUnit. While a probe runs,
// the first "Nothing replied" line makes WireRefuse refuse further writes on that port, and
// ProbeUnit lifts this with WireAllow once the read returns. Answered tells silence apart from
// replies that failed their checks. RunScan reports the units found as a table or JSON and picks
// the exit status from the outcome.
struct Probe {
    unsigned unit = 0;
    int32_t status = 0;
    std::optional<int16_t> value;
    std::string reason;
    bool answered = false;  // something came back, even a refusal
};

// Set while a probe runs: the first "Nothing replied" ends the driver's
// other attempts (its writes are refused at once), so that a silent unit
// costs one reply time-out.
bool g_probing = false;
std::string g_probePort;

// Called for each driver log line while RunScan has it installed as the watcher.
void WatchProbe(const char *line) {
    if (g_probing && std::strstr(line, "Nothing replied") != nullptr) WireRefuse(g_probePort);
}

// Done and Refused always count. Any other status counts only if there are log lines and none says
// nothing replied or the send failed. With no log lines at all, the unit counts as silent.
bool Answered(const DriverAnswer &answer) {
    if (answer.status == TCLINK_STATUS_DONE || answer.status == TCLINK_STATUS_REFUSED) return true;
    // A reply that failed its checks is an answer on the wrong settings or
    // a noisy line, not silence.
    return std::none_of(answer.lines.begin(), answer.lines.end(),
                        [](const LogLine &l) {
                            return l.text.find("Nothing replied") != std::string::npos ||
                                   l.text.find("Unable to send") != std::string::npos;
                        }) &&
           !answer.lines.empty();
}

Probe ProbeUnit(Driver &driver, Instance &instance, unsigned unit, const std::string &port) {
    Probe probe;
    probe.unit = unit;
    Gate gate;
    // The unit becomes two digits followed by parameter 00: unit 7 gives "0700".
    driver.ParseGate(fmt::format("{:02}00", unit), gate);
    uint16_t value = 0;
    // Raised only around the read, so the watcher acts on this probe's log lines and no others.
    g_probing = true;
    g_probePort = port;
    DriverAnswer answer = instance.Read(gate, &value);
    g_probing = false;
    // Lets writes through again for the next unit, whether or not this probe refused them.
    WireAllow();
    probe.status = answer.status;
    probe.answered = Answered(answer);
    if (answer.status == TCLINK_STATUS_DONE) {
        // The raw word is reinterpreted as signed, so 0xFFFF becomes -1.
        probe.value = static_cast<int16_t>(value);
    } else {
        probe.reason = FailureReason(answer.lines);
    }
    return probe;
}

// Takes "DPS": data bits 5 to 8, a parity letter whose position in "NOEMS" is the code, and stop
// bits 1 or 2. "7E2" gives dataBits 7, parity 2 and stopBits code 2. On false, settings is left
// untouched.
bool ParseFormat(const std::string &format, LineSettings &settings) {
    if (format.size() != 3 || format[0] < '5' || format[0] > '8') return false;
    const std::string parities = "NOEMS";
    const size_t parity = parities.find(format[1]);
    if (parity == std::string::npos || (format[2] != '1' && format[2] != '2')) return false;
    settings.dataBits = static_cast<uint16_t>(format[0] - '0');
    settings.parity = static_cast<uint16_t>(parity);
    settings.stopBits = format[2] == '1' ? 0 : 2;
    return true;
}

// Reverses ParseFormat. Parity codes of 5 or more show as '?', and stop-bits codes 0, 1 and
// anything else show as "1", "1.5" and "2". 8/0/0 gives "8N1".
std::string FormatOf(const LineSettings &s) {
    static const char kParity[] = "NOEMS";
    return fmt::format("{}{}{}", s.dataBits, s.parity < 5 ? kParity[s.parity] : '?',
                       s.stopBits == 0   ? "1"
                       : s.stopBits == 1 ? "1.5"
                                         : "2");
}

}  // namespace

// Parts are separated by commas, and each is N or N-M with one or two digits. The set sorts and
// merges them, so "5-7,3,5" gives 3, 5, 6, 7.
std::vector<unsigned> ParseUnits(const std::string &text) {
    std::set<unsigned> units;
    size_t at = 0;
    auto bad = [&]() {
        return Failure(
            kExitUsage,
            fmt::format("units '{}' are not unit numbers 0 to 99 such as 0-99 or 1,3,5-7", text));
    };
    // The <= also handles the part after the last comma. An empty text or a trailing comma yields
    // an empty part, which throws.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string part = text.substr(at, comma - at);
        // "3-" and "-3" leave one side empty. In "1-2-3" the second side is "2-3". Each of these
        // throws.
        const size_t dash = part.find('-');
        auto number = [&](const std::string &digits) {
            if (digits.empty() || digits.size() > 2 ||
                digits.find_first_not_of("0123456789") != std::string::npos) {
                throw bad();
            }
            // The two-digit limit keeps every number within 0 to 99.
            return static_cast<unsigned>(std::stoul(digits));
        };
        const unsigned first = number(part.substr(0, dash));
        const unsigned last = dash == std::string::npos ? first : number(part.substr(dash + 1));
        if (last < first) throw bad();
        for (unsigned u = first; u <= last; ++u) units.insert(u);
        at = comma + 1;
    }
    return {units.begin(), units.end()};
}

// 6 bauds by 8 formats make 48 settings, with baud outermost, so every format is tried at 38400
// before any at 19200.
std::vector<LineFormat> UsualLineFormats() {
    std::vector<LineFormat> formats;
    for (unsigned baud : {38400u, 19200u, 9600u, 4800u, 2400u, 1200u}) {
        for (const char *format : {"7E2", "7E1", "8N1", "8N2", "7O2", "7O1", "8E1", "8O1"}) {
            formats.push_back({baud, format});
        }
    }
    return formats;
}

int RunScan(const GlobalOptions &global, const LineOptions &line, const ScanOptions &scan) {
    const std::vector<unsigned> units = ParseUnits(scan.units);
    auto driver = LoadDriver(global);
    const DriverInfo info = driver->Info();
    LineOptions probeLine = line;
    // The scan's own time-out applies only when the line options give none.
    if (!probeLine.timeoutMs) probeLine.timeoutMs = static_cast<unsigned>(scan.timeout.count());
    const LineSettings base = ResolveLine(probeLine, info);

    std::vector<LineSettings> tries;
    if (scan.settings == "auto") {
        for (const LineFormat &f : UsualLineFormats()) {
            LineSettings s = base;
            s.baud = static_cast<uint16_t>(f.baud);
            // The result is ignored, since every listed format parses.
            ParseFormat(f.format, s);
            tries.push_back(s);
        }
    } else if (!scan.settings.empty()) {
        throw Failure(
            kExitUsage,
            fmt::format("--settings '{}': say auto, or give the line with -b, --data-bits, "
                        "--parity and --stop-bits",
                        scan.settings));
    } else {
        tries.push_back(base);
    }

    DriverLog::Instance().SetWatcher(WatchProbe);
    StopSignal::Instance().Install();
    const auto started = SteadyClock::now();
    Instance instance(*driver, info.stateSize);
    std::vector<Probe> found;
    std::optional<LineSettings> answeredOn;
    std::vector<std::string> triedNames;
    if (!global.quiet && tries.size() > 1) {
        Complain(fmt::format(
            "scan: units {} at up to {} line settings, fastest first, time-out {} ms{}", scan.units,
            tries.size(), base.timeoutUnits * 10, global.verbosity > 0 ? "" : " (-v shows each)"));
    }
    // Ends after the first setting at which any unit answered, so all units are still read at that
    // setting. It also ends on a stop signal.
    for (size_t t = 0; t < tries.size() && !answeredOn && !StopSignal::Instance().Stopped(); ++t) {
        const LineSettings &settings = tries[t];
        // Closes the port opened for the previous setting before it is opened again with the next.
        instance.End();
        OpenPort(instance, settings);
        if (!global.quiet && (tries.size() == 1 || global.verbosity > 0)) {
            Complain(fmt::format(
                "scan: {}, units {}{}", SettingsLine(settings), scan.units,
                tries.size() > 1 ? fmt::format(" (setting {} of {})", t + 1, tries.size()) : ""));
        }
        triedNames.push_back(fmt::format("{} {}", settings.baud, FormatOf(settings)));
        // With several settings to try, a first unit that answers settles
        // the setting; then all units are read at it.
        for (unsigned unit : units) {
            if (StopSignal::Instance().Stopped()) break;
            Probe probe = ProbeUnit(*driver, instance, unit, settings.port);
            // Silent units are left out. Refusals and replies that failed their checks are kept.
            if (!probe.answered) continue;
            found.push_back(probe);
            answeredOn = settings;
        }
    }
    DriverLog::Instance().SetWatcher(nullptr);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();

    if (global.json) {
        json out = {{"port", ShownPort(base)}, {"units", json::array()}, {"seconds", seconds}};
        if (answeredOn) {
            out["settings"] = {{"baud", answeredOn->baud},
                               {"format", FormatOf(*answeredOn)},
                               {"timeout_ms", answeredOn->timeoutUnits * 10}};
        } else {
            out["settings"] = nullptr;
        }
        for (const Probe &p : found) {
            json unit = {{"unit", p.unit}, {"status", p.status}};
            // Null whenever the read did not finish with Done.
            unit["process_value"] = p.value ? json(*p.value) : json(nullptr);
            if (!p.reason.empty()) unit["reason"] = p.reason;
            out["units"].push_back(unit);
        }
        out["tried"] = triedNames;
        PrintJson(out);
    } else {
        if (!found.empty()) {
            std::printf("UNIT  PROCESS VALUE  ANSWER\n");
            for (const Probe &p : found) {
                std::printf("%4u  %13s  %s\n", p.unit,
                            p.value ? std::to_string(*p.value).c_str() : "-",
                            p.status == TCLINK_STATUS_DONE ? "ok" : p.reason.c_str());
            }
        }
    }
    if (!global.quiet) {
        if (answeredOn) {
            Complain(fmt::format("scan: {} unit{} answered at {} baud, {}, in {:.1f} s",
                                 found.size(), found.size() == 1 ? "" : "s", answeredOn->baud,
                                 FormatOf(*answeredOn), seconds));
        } else {
            Complain(fmt::format(
                "scan: no unit answered ({} unit{} at {} setting{}, {:.1f} s); check the wiring "
                "(A/B swapped?), termination and the adapter, and try --settings auto",
                units.size(), units.size() == 1 ? "" : "s", triedNames.size(),
                triedNames.size() == 1 ? "" : "s", seconds));
        }
    }
    // An interrupt outranks the result. Otherwise no unit found means kExitLine.
    if (StopSignal::Instance().Stopped()) return kExitInterrupted;
    return found.empty() ? kExitLine : kExitDone;
}

}  // namespace tclink::tool
