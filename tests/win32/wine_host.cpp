// A Windows host for the driver: loads TCLINK32.DLL by name as an HMI
// runtime does, takes DrvMain from it by its plain name, installs a log sink
// in HMIRUN.DLL, and runs a table of requests against simulated controllers
// on a COM port. Every step checks the status, the value where there is one,
// the exact log lines with their levels, and where a time-out matters the
// time taken.
//
//   wine_host.exe PORT SECOND_PORT MISSING_PORT [--rts-fails]
//
// PORT and SECOND_PORT name the same simulated line (the second one a port
// number of two digits); MISSING_PORT names no device. The line carries
// unit 1 with P12 = 250, P14 = 12, P20 to P23 = 20 to 23, and these faults:
// two dropped replies to P20, FCS errors on every reply to P21, one end
// code 14 on P22, one reply to P23 cut after five bytes. Unit 5 is absent.
// The current directory holds TCLINK02.INT with an inter-frame gap of 40 ms
// for instance 2 and no file for the other instances.
//
// --rts-fails: the port has no RTS line to control (a pseudo-terminal), so
// each frame sent on it logs two RTS failures.
//
// Wine serves a COM port on a pseudo-terminal with two more limits that the
// steps are arranged around: it does not hold the port exclusively (a second
// open succeeds), and it refuses line settings that change nothing on the
// pseudo-terminal. So no step opens a port twice, and the instances that
// open the line in turn use different line settings.
//
// Exit status 0 when every step passed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver_records.h"
#include "hmirun.h"

namespace {

using DrvMainFunction = int32_t(TCLINK_CALL *)(DriverRequest *);

struct Line {
    int level;
    std::string text;
    bool operator==(const Line &other) const { return level == other.level && text == other.text; }
};

// Stand-ins in an expected log, expanded by the host: what one frame sent on
// the line logs, and what one frame sent to "NUL" logs (no line control and
// no status there, on Windows as under Wine).
const Line kSendOnLine{0, "<frame sent on the line>"};
const Line kSendOnNul{0, "<frame sent to NUL>"};

Line Trace(const std::string &text) { return {64, "TCLINK> " + text}; }
Line Warning(const std::string &text) { return {32, "TCLINK> " + text}; }
Line Info(const std::string &text) { return {8, "TCLINK> " + text}; }

const char kRtsFailed[] = "Send() EscapeCommFunction() failed";

// A read or write attempt that got no reply at all.
std::vector<Line> NoReply(const char *transaction, int attempt) {
    return {
        kSendOnLine, Trace("Receive() Nothing replied"),
        Trace(std::string(transaction) + "() Read reply error retry " + std::to_string(attempt))};
}

std::vector<Line> Join(std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// ---------------------------------------------------------------------------
// The steps.

enum class Op { kInfo, kColdStart, kWarm, kParse, kRead, kWrite, kClose, kReOpen, kEnd };

// The driver instances: each has its own work area and instance number.
enum Instance { kMain, kSecond, kNul, kMissing, kInstances };

// The port name a ColdStart step opens.
enum class PortName { kFirst, kSecond, kNul, kMissing };

struct Step {
    const char *name;
    Instance instance;
    Op op;
    const char *gate;     // gate text (parse, read, write)
    uint32_t gateType;    // parse, read, write
    GateAddress address;  // parse: expected address
    int value;            // write: value; read: expected value, -1 none
    PortName port;        // ColdStart
    uint16_t line[4];     // ColdStart: baud, data bits, stop bits, parity
    int32_t status;
    std::vector<Line> lines;
    DWORD minMs;  // strictly at least this long (0: no bound)
    DWORD maxMs;  // and at most this long
};

constexpr DWORD kAnyTime = 30000;
constexpr int kNoValue = -1;
constexpr uint32_t kReplyTimeoutUnits = 20;  // 200 ms per byte
constexpr uint16_t k9600_7E2[4] = {9600, 7, 2, 2};
constexpr uint16_t k19200_8N1[4] = {19200, 8, 0, 0};

GateAddress Word(uint32_t unit, int32_t code) { return {unit, 0, code, -1, 16}; }
GateAddress Bit(uint32_t unit, int32_t code, int32_t bit) { return {unit, 0, code, bit, 1}; }

Step Base(const char *name, Instance instance, Op op, int32_t status, std::vector<Line> lines) {
    Step step{};
    step.name = name;
    step.instance = instance;
    step.op = op;
    step.value = kNoValue;
    step.port = PortName::kFirst;
    step.status = status;
    step.lines = std::move(lines);
    step.maxMs = kAnyTime;
    return step;
}

Step Parse(const char *name, const char *gate, uint32_t type, GateAddress address) {
    Step step = Base(name, kMain, Op::kParse, 0, {});
    step.gate = gate;
    step.gateType = type;
    step.address = address;
    return step;
}

Step Refuse(const char *name, const char *gate, uint32_t type, const std::string &message) {
    Step step = Base(name, kMain, Op::kParse, 1, {Trace(message)});
    step.gate = gate;
    step.gateType = type;
    return step;
}

Step Read(const char *name, Instance instance, const char *gate, int value, int32_t status,
          std::vector<Line> lines, DWORD minMs = 0, DWORD maxMs = kAnyTime) {
    Step step = Base(name, instance, Op::kRead, status, std::move(lines));
    step.gate = gate;
    step.gateType = TCLINK_GATE_ANALOG16;
    step.value = value;
    step.minMs = minMs;
    step.maxMs = maxMs;
    return step;
}

Step Write(const char *name, const char *gate, uint32_t type, int value, int32_t status,
           std::vector<Line> lines) {
    Step step = Base(name, kMain, Op::kWrite, status, std::move(lines));
    step.gate = gate;
    step.gateType = type;
    step.value = value;
    return step;
}

Step ColdStart(const char *name, Instance instance, PortName port, const uint16_t (&line)[4],
               std::vector<Line> lines) {
    Step step = Base(name, instance, Op::kColdStart, 0, std::move(lines));
    step.port = port;
    std::copy(std::begin(line), std::end(line), std::begin(step.line));
    return step;
}

Step Simple(const char *name, Instance instance, Op op, int32_t status, std::vector<Line> lines) {
    return Base(name, instance, op, status, std::move(lines));
}

const Line kVersion = Trace("version compiled on Nov 21 1997 at time 14:35:01");
const Line kNoInitFile = Warning("ColdStart() Warning, no initfile found");
const Line kInstalled = Trace("ColdStart() installation OK!");

std::vector<Step> Steps() {
    return {
        Simple("DriverInfo", kMain, Op::kInfo, 0, {Info("GetDrvInfo() exited")}),
        ColdStart("ColdStartOnComPort", kMain, PortName::kFirst, k9600_7E2,
                  {kVersion, kNoInitFile, Trace("ColdStart() File handle 1"), kInstalled}),
        ColdStart(
            "PortWithoutDeviceFails", kMissing, PortName::kMissing, k9600_7E2,
            {kVersion, kNoInitFile, Warning("ColdStart() error opening COM port"), kInstalled}),
        Read("ReadWithoutPortIsRefused", kMissing, "0112", kNoValue, 1,
             {Trace("SingleRead(), ret val is 1 for gate '0112'")}),

        Parse("ParseParameter", "0112", TCLINK_GATE_ANALOG16, Word(1, 12)),
        Parse("ParseSpecialCommand", "01S105", TCLINK_GATE_ANALOG16, Word(1, 261)),
        Parse("ParseTableCommandHex", "01XR%03H", TCLINK_GATE_ANALOG16, {1, 2, 520, -1, 16}),
        Parse("ParseBit", "0114B4", TCLINK_GATE_DIGITAL, Bit(1, 14, 4)),
        Refuse("RefuseUnitNotANumber", "AB05", TCLINK_GATE_ANALOG16,
               "Parse() Illegal PLC addr in 'AB05'"),
        Refuse("RefuseBitOnAnalogGate", "0114B4", TCLINK_GATE_ANALOG16,
               "SingleParse() gate '0114B4' should be DIGITAL"),

        Read("ReadParameter", kMain, "0112", 250, 0, {kSendOnLine}),
        Simple("WarmStartFindsNothingWaiting", kMain, Op::kWarm, 0,
               {Trace("WarmStart() Flushresult 0"), Trace("WarmStart() exited")}),
        Write("WriteParameter", "0113", TCLINK_GATE_ANALOG16, 1234, 0, {kSendOnLine}),
        Read("ReadBackWrittenValue", kMain, "0113", 1234, 0, {kSendOnLine}),
        // 12 | 1 << 4 = 28, then 28 & ~(1 << 2) = 24: each a word read and
        // a word write.
        Write("SetBit", "0114B4", TCLINK_GATE_DIGITAL, 1, 0, {kSendOnLine, kSendOnLine}),
        Write("ClearBit", "0114B2", TCLINK_GATE_DIGITAL, 0, 0, {kSendOnLine, kSendOnLine}),
        Read("ReadBackBits", kMain, "0114", 24, 0, {kSendOnLine}),

        // Retries. Each lost reply costs one whole reply time-out.
        Read("ReadRecoversFromTwoLostReplies", kMain, "0120", 20, 0,
             Join({NoReply("DoRead", 1), NoReply("DoRead", 2), {kSendOnLine}}), 400, 10000),
        Read("ReadGivesUpAfterThreeFcsErrors", kMain, "0121", kNoValue, 1,
             {kSendOnLine, Trace("CheckReply() Read reply FCS error retry 1"), kSendOnLine,
              Trace("CheckReply() Read reply FCS error retry 2"), kSendOnLine,
              Trace("CheckReply() Read reply FCS error retry 3"),
              Trace("SingleRead(), ret val is 1 for gate '0121'")}),
        Write("WriteRecoversFromEndCode", "0122", TCLINK_GATE_ANALOG16, 99, 0,
              {kSendOnLine, Trace("CheckReply() Read, error 14h replied retry 1"), kSendOnLine}),
        Read("ReadRecoversFromCutReply", kMain, "0123", 23, 0,
             {kSendOnLine, Trace("DoRead() Read reply error retry 1"), kSendOnLine}, 200, 10000),
        // Three reply time-outs of 200 ms, not the 1000 ms a port opens with.
        Read("ReadOfAbsentUnitFails", kMain, "0512", kNoValue, 2,
             Join({NoReply("DoRead", 1),
                   NoReply("DoRead", 2),
                   NoReply("DoRead", 3),
                   {Trace("SingleRead(), ret val is 2 for gate '0512'")}}),
             600, 2800),

        // Port control. Handles carry the port slot and a count of its
        // earlier uses.
        Simple("CloseCom", kMain, Op::kClose, 0, {}),
        Read("ReadAfterCloseIsRefused", kMain, "0112", kNoValue, 1,
             {Trace("SingleRead(), ret val is 1 for gate '0112'")}),

        // The same line under a two-digit port number, with the gap that
        // instance 2's initialisation file sets before every frame.
        ColdStart("ColdStartOnTwoDigitPort", kSecond, PortName::kSecond, k19200_8N1,
                  {kVersion, Trace("ReadInitFile() IFG = 40"), Trace("ColdStart() File handle 257"),
                   kInstalled}),
        Read("ReadKeepsInterFrameGap", kSecond, "0112", 250, 0, {kSendOnLine}, 40, 10000),
        Simple("CloseSecond", kSecond, Op::kClose, 0, {}),

        Simple("ReOpenCom", kMain, Op::kReOpen, 0,
               {Trace("ReOpenCom() File handle 513"), Trace("ReOpenCom() exited 0")}),
        Read("ReadAfterReOpen", kMain, "0112", 250, 0, {kSendOnLine}),
        Simple("CloseComAgain", kMain, Op::kClose, 0, {}),

        // "NUL" takes every frame and never answers.
        ColdStart("ColdStartOnNul", kNul, PortName::kNul, k9600_7E2,
                  {kVersion, kNoInitFile, Trace("ColdStart() File handle 769"), kInstalled}),
        Read("ReadOnNulGetsNoReply", kNul, "0112", kNoValue, 2,
             {kSendOnNul, Trace("Receive() Nothing replied"),
              Trace("DoRead() Read reply error retry 1"), kSendOnNul,
              Trace("Receive() Nothing replied"), Trace("DoRead() Read reply error retry 2"),
              kSendOnNul, Trace("Receive() Nothing replied"),
              Trace("DoRead() Read reply error retry 3"),
              Trace("SingleRead(), ret val is 2 for gate '0112'")}),

        // After EndDrv every request is answered 0 without work.
        Simple("EndDrv", kNul, Op::kEnd, 0, {Trace("EndDrv() exited, 0")}),
        Read("ReadAfterEndDrvDoesNothing", kMain, "0112", kNoValue, 0, {}),
    };
}

// ---------------------------------------------------------------------------
// The host.

struct Options {
    std::string ports[4];  // by PortName
    bool rtsFails = false;
};

std::vector<Line> g_log;

void Capture(void *, int level, const char *line) { g_log.push_back({level, line}); }

class Host {
public:
    Host(DrvMainFunction drvMain, const Options &options) : drvMain_(drvMain), options_(options) {}

    bool Run(const Step &step) {
        g_log.clear();
        failures_.clear();
        const DWORD started = GetTickCount();
        const int32_t status = Perform(step);
        const DWORD elapsed = GetTickCount() - started;
        const std::vector<Line> log = g_log;

        if (status != step.status) Fail("status " + std::to_string(status));
        const std::vector<Line> expected = Expand(step.lines);
        if (log != expected) Fail("log differs:\n" + Show("expected", expected) + Show("got", log));
        if (step.minMs > 0 && elapsed < step.minMs) Fail("took " + std::to_string(elapsed) + " ms");
        if (elapsed > step.maxMs) Fail("took " + std::to_string(elapsed) + " ms");

        std::printf("%s %s (%lu ms)\n", failures_.empty() ? "[  OK  ]" : "[ FAIL ]", step.name,
                    static_cast<unsigned long>(elapsed));
        for (const std::string &failure : failures_) std::printf("    %s\n", failure.c_str());
        std::fflush(stdout);
        return failures_.empty();
    }

private:
    struct Gate {
        GateRecord record{};
        ValueCell cell{};
    };

    int32_t Call(Instance instance, uint32_t operation, void *params) {
        DriverRequest request{};
        request.state = &states_[instance];
        request.operation = operation;
        request.instance = static_cast<uint32_t>(instance) + 1;
        request.params = params;
        return drvMain_(&request);
    }

    int32_t Perform(const Step &step) {
        switch (step.op) {
            case Op::kInfo:
                return Info(step);
            case Op::kColdStart:
                return StartOn(step);
            case Op::kParse:
                return ParseGate(step);
            case Op::kRead:
                return ReadGate(step);
            case Op::kWrite:
                return WriteGate(step);
            case Op::kWarm:
                return Call(step.instance, TCLINK_OP_WARM_START, nullptr);
            case Op::kClose:
                return Call(step.instance, TCLINK_OP_CLOSE_COM, nullptr);
            case Op::kReOpen:
                return Call(step.instance, TCLINK_OP_REOPEN_COM, nullptr);
            case Op::kEnd:
                return Call(step.instance, TCLINK_OP_END_DRV, nullptr);
        }
        return -1;
    }

    int32_t Info(const Step &step) {
        DriverInfo info{};
        const int32_t status = Call(step.instance, TCLINK_OP_GET_DRV_INFO, &info);
        // Every field at its offset: a layout that differs between the
        // driver and this host shifts the values.
        if (info.firstWord != 70 || info.stateSize != sizeof(DriverState) || info.timeout != 4 ||
            info.baud != 9600 || info.dataBits != 7 || info.stopBits != 2 || info.parity != 2 ||
            info.lastWord != 0) {
            Fail("fields differ");
        }
        if (info.model == nullptr || std::strlen(info.model) == 0 || info.banner == nullptr ||
            std::strlen(info.banner) != 205) {
            Fail("model or banner text missing");
        }
        return status;
    }

    int32_t StartOn(const Step &step) {
        StartParams params{};
        const std::string &name = options_.ports[static_cast<int>(step.port)];
        std::snprintf(params.name, sizeof params.name, "%s", name.c_str());
        params.openPort = 1;
        params.timeout = kReplyTimeoutUnits;
        params.baud = step.line[0];
        params.dataBits = step.line[1];
        params.stopBits = step.line[2];
        params.parity = step.line[3];
        return Call(step.instance, TCLINK_OP_COLD_START, &params);
    }

    int32_t ParseGate(const Step &step) {
        AddressRecord record{};
        record.text = step.gate;
        record.gateType = step.gateType;
        const int32_t status = Call(step.instance, TCLINK_OP_SINGLE_ADDRESS_PARSER, &record);
        const GateAddress &got = record.address;
        const GateAddress &want = step.address;
        if (step.status == 0 &&
            (got.unit != want.unit || got.flags != want.flags || got.code != want.code ||
             got.bit != want.bit || got.width != want.width)) {
            Fail("address {" + std::to_string(got.unit) + ", " + std::to_string(got.flags) + ", " +
                 std::to_string(got.code) + ", " + std::to_string(got.bit) + ", " +
                 std::to_string(got.width) + "}");
        }
        if (std::strcmp(record.text, step.gate) != 0) Fail("the gate text changed");
        return status;
    }

    // Parses the gate as the host does once per gate, outside the step's log.
    Gate &GateFor(const Step &step, uint32_t gateType) {
        const std::string key = std::string(step.gate) + "/" + std::to_string(gateType);
        auto found = gates_.find(key);
        if (found != gates_.end()) return found->second;
        Gate &gate = gates_[key];
        AddressRecord record{};
        record.text = step.gate;
        record.gateType = gateType;
        if (Call(kMain, TCLINK_OP_SINGLE_ADDRESS_PARSER, &record) != 0) Fail("gate refused");
        gate.record.text = step.gate;
        gate.record.address = record.address;
        gate.record.cell = &gate.cell;
        g_log.clear();
        return gate;
    }

    int32_t ReadGate(const Step &step) {
        Gate &gate = GateFor(step, step.gateType);
        const uint16_t before = 0x5555;
        gate.cell.value = before;
        const int32_t status = Call(step.instance, TCLINK_OP_SINGLE_READ, &gate.record);
        const int got = static_cast<int16_t>(gate.cell.value);
        if (step.value != kNoValue && got != step.value) Fail("value " + std::to_string(got));
        if (step.value == kNoValue && gate.cell.value != before) Fail("value was changed");
        return status;
    }

    int32_t WriteGate(const Step &step) {
        Gate &gate = GateFor(step, step.gateType);
        gate.cell.value = static_cast<uint16_t>(step.value);
        return Call(step.instance, TCLINK_OP_SINGLE_WRITE, &gate.record);
    }

    std::vector<Line> Expand(const std::vector<Line> &lines) const {
        std::vector<Line> expanded;
        for (const Line &line : lines) {
            if (line == kSendOnLine) {
                if (options_.rtsFails) {
                    expanded.push_back(Trace(kRtsFailed));
                    expanded.push_back(Trace(kRtsFailed));
                }
            } else if (line == kSendOnNul) {
                expanded.push_back(Trace(kRtsFailed));
                expanded.push_back(Trace("Send() ClearCommError() failed"));
                expanded.push_back(Trace(kRtsFailed));
            } else {
                expanded.push_back(line);
            }
        }
        return expanded;
    }

    static std::string Show(const char *title, const std::vector<Line> &lines) {
        std::string text = std::string("      ") + title + ":\n";
        for (const Line &line : lines) {
            text += "        " + std::to_string(line.level) + " " + line.text + "\n";
        }
        return text;
    }

    void Fail(const std::string &what) { failures_.push_back(what); }

    DrvMainFunction drvMain_;
    const Options &options_;
    DriverState states_[kInstances] = {};
    std::map<std::string, Gate> gates_;
    std::vector<std::string> failures_;
};

// The DLL must export DrvMain alone, by its plain name.
bool ExportedByPlainNameOnly(HMODULE driver) {
    return GetProcAddress(driver, "DrvMain") != nullptr &&
           GetProcAddress(driver, "DrvMain@4") == nullptr &&
           GetProcAddress(driver, "_DrvMain@4") == nullptr &&
           GetProcAddress(driver, "_DrvMain") == nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT SECOND_PORT MISSING_PORT [--rts-fails]\n", argv[0]);
        return 2;
    }
    Options options;
    options.ports[static_cast<int>(PortName::kFirst)] = argv[1];
    options.ports[static_cast<int>(PortName::kSecond)] = argv[2];
    options.ports[static_cast<int>(PortName::kNul)] = "NUL";
    options.ports[static_cast<int>(PortName::kMissing)] = argv[3];
    options.rtsFails = argc > 4 && std::strcmp(argv[4], "--rts-fails") == 0;

    hmirun_set_level(HMIRUN_LEVEL_TRACE);
    hmirun_set_sink(Capture, nullptr);

    const HMODULE driver = LoadLibraryA("TCLINK32.DLL");
    if (driver == nullptr) {
        std::printf("[ FAIL ] LoadLibrary TCLINK32.DLL: error %lu\n", GetLastError());
        return 1;
    }
    if (!ExportedByPlainNameOnly(driver)) {
        std::printf("[ FAIL ] DrvMain is not exported by its plain name alone\n");
        return 1;
    }
    const auto drvMain = reinterpret_cast<DrvMainFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(driver, "DrvMain")));

    Host host(drvMain, options);
    int failed = 0;
    const std::vector<Step> steps = Steps();
    for (const Step &step : steps) {
        if (!host.Run(step)) ++failed;
    }
    // HMIRUN's own sink: standard error, or the file HMIRUN_LOG names,
    // appended to, one line per call.
    hmirun_set_sink(nullptr, nullptr);
    err(HMIRUN_LEVEL_TRACE, "wine host: %d of %u steps failed", failed,
        static_cast<unsigned>(steps.size()));

    std::printf("%d of %zu steps failed\n", failed, steps.size());
    return failed == 0 ? 0 : 1;
}
