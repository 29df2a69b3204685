// A driver instance on a simulated line, used as a host uses it: the
// simulator serves a pseudo-terminal, a short port name for it sits in the
// benchmark's ports directory, and every request goes through DrvMain.
#ifndef TCLINK_BENCH_BENCH_LINE_H
#define TCLINK_BENCH_BENCH_LINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "driver_records.h"
#include "simulator.h"

namespace tclink::bench {

// One gate as the host keeps it: its text, the parsed record, its value.
struct Gate {
    std::string text;
    GateRecord record{};
    ValueCell cell{};
};

class BenchLine {
public:
    // Puts `units` on a new simulated line and installs an instance on it
    // under the port name `portName` in `portsDir`. Throws
    // std::runtime_error when the instance cannot be installed.
    BenchLine(const std::string &portsDir, const std::string &portName,
              const std::vector<int> &units, const sim::LineTiming &timing, uint32_t timeoutUnits);
    ~BenchLine();
    BenchLine(const BenchLine &) = delete;
    BenchLine &operator=(const BenchLine &) = delete;

    // Parses `text` as the host does once per gate; throws when it is
    // refused.
    Gate MakeGate(const std::string &text, uint32_t gateType = TCLINK_GATE_ANALOG16);

    int32_t Read(Gate &gate);
    int32_t Write(Gate &gate, uint16_t value);

    sim::Simulator &simulator() { return sim_; }

private:
    int32_t Call(uint32_t operation, void *params);

    sim::Simulator sim_;
    DriverState state_{};
    DriverRequest request_{};
};

}  // namespace tclink::bench

#endif  // TCLINK_BENCH_BENCH_LINE_H
