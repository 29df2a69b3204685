// tclink demo: simulated controllers on a pseudo-terminal, a short live
// poll of a few gates, a write and the read that shows it took effect.
// Needs no hardware and no configuration.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commands.h"
#include "cp437.h"
#include "gate_text.h"
#include "poller.h"
#include "simulator.h"

namespace tclink::tool {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The port name the demo passes to the driver; the simulator's pseudo-terminal is linked under
// this name inside the temporary directory that TCLINK_PORTS is set to, so the line is named
// "demo" and not by its device path.
constexpr char kPortName[] = "demo";
// Given as the line option, so it overrides the driver's default timeout for every read and write
// of the demo.
constexpr unsigned kTimeoutMs = 500;
// The period of both poll phases, and the figure quoted in the demo's text.
constexpr milliseconds kInterval{500};
// Written to unit 1's set point in step 2; it lies far below the first phase's process value, so
// the output follower switches P10 off and step 4 shows the unit cooling.
constexpr int kNewSetPoint = 60;

// An address in the driver's syntax and the label shown beside it in the poll table.
struct DemoGate {
    const char *address;
    const char *label;
};

// The order matters: RunDemo pairs kGates[i] with the i-th parsed gate, and the write step takes
// polled[1], so index 1 must stay unit 1's set point.
constexpr DemoGate kGates[] = {
    {"0100", "unit 1 process value"},
    {"0101", "unit 1 set point"},
    {"0110B0", "unit 1 output (bit 0 of parameter 10)"},
    {"01S114", "unit 1 special command 1, parameter 14"},
    {"0200", "unit 2 process value"},
    {"02XRSH", "unit 2 command RS, shown in hex"},
};

// A temporary directory that TCLINK_PORTS points at while the demo runs.
class PortsDirectory {
public:
    // An unset or empty TMPDIR falls back to /tmp; a failure throws Failure(kExitLine) with the
    // errno text.
    PortsDirectory() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tclink-demo.XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer in place, so afterwards pattern holds the
        // directory it made.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw Failure(kExitLine,
                          fmt::format("cannot make a directory for the demo's port name: {}",
                                      std::strerror(errno)));
        }
        path_ = pattern;
    }
    // In RunDemo, the simulator is declared after this object, so it is destroyed before this
    // directory is removed.
    ~PortsDirectory() { ::rmdir(path_.c_str()); }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// Unit 1's output bit follows its control loop: on while the process value
// is below the set point, off once it has reached it.
class OutputFollower {
public:
    // thread_ is the last member, so mutex_, wake_ and stop_ exist before Run starts on the new
    // thread.
    explicit OutputFollower(sim::Simulator &simulator)
        : simulator_(simulator), thread_([this] { Run(); }) {}
    // stop_ is set under the mutex so that Run, which checks it while holding the lock or in the
    // wait predicate, cannot miss the wakeup; join waits for the last pass to finish.
    ~OutputFollower() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    // The lock is held for the whole pass and released only inside wait_for, so each check happens
    // about every 100 ms until the destructor sets stop_.
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // If either value is absent, neither branch runs and P10 keeps its state.
            const auto pv = simulator_.Get(1, "P0");
            const auto sp = simulator_.Get(1, "P1");
            // On below the set point, off once it is reached; in between
            // it keeps its state, as a controller's output with hysteresis.
            if (pv && sp && *pv < *sp - 1) simulator_.Set(1, "P10", 1);
            if (pv && sp && *pv >= *sp) simulator_.Set(1, "P10", 0);
            wake_.wait_for(lock, milliseconds(100), [this] { return stop_; });
        }
    }
    sim::Simulator &simulator_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Unit 1 starts at 20 against a set point of 250, so its output bit is on through the first poll
// phase.
void SetUpUnits(sim::Simulator &simulator) {
    simulator.AddUnit(1);
    simulator.Set(1, "P0", 20);
    simulator.Set(1, "P1", 250);
    simulator.SetProcess(1, "P0", "P1", 15.0);
    simulator.Set(1, "S14", 35);
    simulator.SetReadOnly(1, "S14");  // a report: reading it must not set it
    simulator.AddUnit(2);
    simulator.Set(2, "P0", 150);
    simulator.Set(2, "P1", 200);
    simulator.SetProcess(2, "P0", "P1", 3.0);
    // The text read through the gate 02XRSH, which shows this command in hex.
    simulator.SetText(2, "RS", "0x00FA");
}

// The transcript bytes as printable text, without a trailing "<CR>", so a frame fits the 18-column
// field of the write step.
std::string Frame(const std::string &bytes) {
    std::string text = sim::Printable(bytes);
    const std::string cr = "<CR>";
    // The size check comes first because compare throws when its start position lies past the end
    // of a text shorter than the marker.
    if (text.size() >= cr.size() && text.compare(text.size() - cr.size(), cr.size(), cr) == 0) {
        text.resize(text.size() - cr.size());
    }
    return text;
}

// Flushed at once, so each step's text is visible before the long poll that follows it.
void Say(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// One poll phase: the live table on a terminal, a plain table at its end
// otherwise.
bool PollPhase(Instance &instance, std::vector<PolledGate> &gates, milliseconds length,
               bool terminal) {
    PollPlan plan{kInterval, 0, length};
    if (terminal) {
        LiveTable view(stdout, fmt::format("  live values, read every {} ms", kInterval.count()));
        RunPoll(instance, gates, plan, view);
    } else {
        PollView quiet;
        // Without a terminal, only the final table is printed, built from what RunPoll left in
        // gates, along with the number of cycles it reports.
        const unsigned cycles = RunPoll(instance, gates, plan, quiet);
        Say(fmt::format("  after {} cycles of reads every {} ms:\n\n", cycles, kInterval.count()));
        for (const auto &line : RenderTable(gates, 0, false)) Say("  " + line + "\n");
    }
    // False when the stop signal that RunDemo installs was raised; the caller then ends with
    // kExitInterrupted.
    return !StopSignal::Instance().Stopped();
}

}  // namespace

int RunDemo(const GlobalOptions &global, double seconds) {
    // A copy, so that quiet can be forced without touching the caller's options.
    GlobalOptions options = global;
    // The demo tells its own story; the driver's lines come with -v.
    if (options.verbosity == 0) options.quiet = true;
    auto driver = LoadDriver(options);
    const DriverInfo info = driver->Info();
    const bool terminal = IsTerminal(stdout);
    const auto started = SteadyClock::now();
    // Installed before any phase, so an interrupt ends a poll phase and PollPhase can report it.
    StopSignal::Instance().Install();

    // Declared before the simulator, the follower and the instance, so it is destroyed after them:
    // the instance closes its port first, then the follower's thread stops, then the simulator
    // goes.
    PortsDirectory ports;
    sim::Options simOptions;
    simOptions.timing.pace = true;  // replies take their time on a 9600 baud line
    sim::Simulator simulator(simOptions);
    SetUpUnits(simulator);
    const std::string device = simulator.OpenPty();
    simulator.CreateLink(ports.Path() + "/" + kPortName);
    simulator.Start();
    ::setenv("TCLINK_PORTS", ports.Path().c_str(), 1);
    OutputFollower follower(simulator);

    std::string banner = Cp437ToUtf8(info.banner);
    while (!banner.empty() && banner.front() == '\n') banner.erase(0, 1);
    Say(banner + "\n\n");
    Say("TCLINK demo: two simulated temperature controllers on a pseudo-terminal.\n");
    Say(fmt::format("  line     {}, named '{}' through TCLINK_PORTS\n", device, kPortName));
    Say(fmt::format("  driver   {}\n", driver->Path()));
    Say("           loaded with dlopen and called through DrvMain, as an HMI runtime does\n\n");

    // Only the port and the timeout are given; ResolveLine fills in the rest from the driver's
    // defaults.
    LineOptions lineOptions;
    lineOptions.port = kPortName;
    lineOptions.timeoutMs = kTimeoutMs;
    const LineSettings settings = ResolveLine(lineOptions, info);
    std::vector<std::string> addresses;
    for (const auto &g : kGates) addresses.emplace_back(g.address);
    std::vector<Gate> gates = ParseGates(*driver, addresses, false);
    Instance instance(*driver, info.stateSize);
    OpenPort(instance, settings);
    std::vector<PolledGate> polled;
    // The parsed gates follow the order of the addresses, so kGates[i].label belongs to gates[i];
    // every counter starts at zero.
    for (size_t i = 0; i < gates.size(); ++i) {
        polled.push_back({gates[i], kGates[i].label, {}, {}, 0, 0, false, ""});
    }

    // With seconds = 10: total is 10000 ms, first is 6000 ms and second is 4000 ms, so the split
    // always adds up to total.
    const milliseconds total(static_cast<long long>(seconds * 1000));
    const milliseconds first = total * 3 / 5;
    const milliseconds second = total - first;
    Say(fmt::format(
        "1. Reading {} gates every {} ms for {:.0f} s: parameters, a special command, a command\n"
        "   of the table and a single bit. The process values move toward their set points.\n\n",
        polled.size(), kInterval.count(), first.count() / 1000.0));
    if (!PollPhase(instance, polled, first, terminal)) return kExitInterrupted;

    const Gate &setPoint = polled[1].gate;
    Say(fmt::format("\n2. Writing {} to {}, unit 1's set point:\n", kNewSetPoint, setPoint.text));
    // Cleared so that only the frames of this one write are printed below.
    simulator.ClearTranscript();
    const auto writeStart = SteadyClock::now();
    DriverAnswer written = instance.Write(setPoint, static_cast<uint16_t>(kNewSetPoint));
    const auto writeTime =
        std::chrono::duration_cast<milliseconds>(SteadyClock::now() - writeStart);
    for (const auto &entry : simulator.Transcript()) {
        // kIn is traffic into the simulator, that is, the driver's request.
        const bool request = entry.direction == sim::Direction::kIn;
        Say(fmt::format("   {} {:<18} {}\n", request ? "->" : "<-", Frame(entry.bytes),
                        request ? "request from the driver" : "reply of the controller"));
    }
    // The sentence from ExchangeSentence goes to standard error, and the exit status comes from
    // the driver's answer.
    if (written.status != TCLINK_STATUS_DONE) {
        Complain(ExchangeSentence("cannot write", setPoint, settings, written));
        return ExchangeStatus(written);
    }
    Say(fmt::format("   accepted in {} ms\n", writeTime.count()));

    uint16_t readBack = 0;
    DriverAnswer read = instance.Read(setPoint, &readBack);
    if (read.status != TCLINK_STATUS_DONE) {
        Complain(ExchangeSentence("cannot read", setPoint, settings, read));
        return ExchangeStatus(read);
    }
    // Compared as a signed 16-bit value, so the raw word 60 matches kNewSetPoint.
    const bool tookEffect = static_cast<int16_t>(readBack) == kNewSetPoint;
    Say(fmt::format(
        "\n3. Reading {} back: {}{}\n\n", setPoint.text, FormatValue(setPoint, readBack),
        tookEffect ? "  (the new set point took effect)" : "  (NOT the value written)"));
    // A write that was accepted but not read back as written ends the demo with kExitRefused.
    if (!tookEffect) return kExitRefused;

    Say(fmt::format(
        "4. Reading for {:.0f} s more: unit 1 now cools toward {}, and its output is off.\n\n",
        second.count() / 1000.0, kNewSetPoint));
    if (!PollPhase(instance, polled, second, terminal)) return kExitInterrupted;

    // Totals of the counters RunPoll left in polled.
    unsigned reads = 0, failures = 0;
    for (const auto &g : polled) {
        reads += g.reads;
        failures += g.failures;
    }
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - started).count();
    Say(fmt::format("\nDemo done in {:.1f} s: {} reads, {} failed.\n", elapsed, reads, failures));
    Say("Next, on a line of your own: tclink ports; tclink scan -p /dev/ttyUSB0; "
        "tclink poll -p /dev/ttyUSB0 --trace 0100 (and tclink --help, man tclink)\n");
    // Any failed read makes the exit status kExitRefused, even though the demo ran to its end.
    return failures == 0 ? kExitDone : kExitRefused;
}

}  // namespace tclink::tool
