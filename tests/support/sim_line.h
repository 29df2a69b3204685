// A driver instance installed on a simulated line, as a host uses it: the
// simulator serves a pseudo-terminal, a short name for it sits in a private
// TCLINK_PORTS directory, and every request goes through DrvMain.
#ifndef TCLINK_TESTS_SIM_LINE_H
#define TCLINK_TESTS_SIM_LINE_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver_records.h"
#include "simulator.h"
#include "support/driver_params.h"

namespace tclink::testing {

// A temporary TCLINK_PORTS directory, set for the process while alive.
class PortsDirectory {
public:
    PortsDirectory() {
        char pattern[] = "/tmp/tclink-ports-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::setenv("TCLINK_PORTS", path_.c_str(), 1);
    }
    ~PortsDirectory() {
        ::unsetenv("TCLINK_PORTS");
        ::rmdir(path_.c_str());
    }
    PortsDirectory(const PortsDirectory &) = delete;
    PortsDirectory &operator=(const PortsDirectory &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// One gate as the host keeps it: its text, the parsed address, its value.
struct Gate {
    std::string text;
    GateRecord record{};
    ValueCell cell{};
    int32_t parseStatus = -1;

    int16_t value() const { return static_cast<int16_t>(cell.value); }
};

// Parses the text as the host does once per gate, through the instance's
// request.
inline Gate ParseGate(DriverRequest &request, const std::string &text,
                      uint32_t gateType = TCLINK_GATE_ANALOG16) {
    Gate gate;
    gate.text = text;
    AddressRecord address{};
    address.text = text.c_str();
    address.gateType = gateType;
    request.operation = TCLINK_OP_SINGLE_ADDRESS_PARSER;
    request.params = &address;
    gate.parseStatus = DrvMain(&request);
    gate.record.address = address.address;
    return gate;
}

// A request or reply frame as it goes on the wire: the frame check
// sequence, "*" and a carriage return behind it. Written independently of
// the driver's frame code so that the two can check each other.
inline std::string WithTrailer(const std::string &frame) {
    unsigned fcs = 0;
    for (char c : frame) fcs ^= static_cast<unsigned char>(c);
    static const char kHex[] = "0123456789ABCDEF";
    return frame + kHex[fcs >> 4] + kHex[fcs & 15] + "*\r";
}

// The lines a test asserts on: a pseudo-terminal has no RTS line, so every
// Send logs its two RTS failures there; they say nothing about the exchange.
inline std::vector<std::string> ExchangeLines(const std::vector<std::string> &lines) {
    std::vector<std::string> kept;
    for (const auto &line : lines) {
        if (line != "TCLINK> Send() EscapeCommFunction() failed") kept.push_back(line);
    }
    return kept;
}

// Field by field: the host's records carry padding on 64-bit platforms.
inline bool SameGateRecord(const GateRecord &a, const GateRecord &b) {
    return a.text == b.text && a.hostWord1 == b.hostWord1 && a.address.unit == b.address.unit &&
           a.address.flags == b.address.flags && a.address.code == b.address.code &&
           a.address.bit == b.address.bit && a.address.width == b.address.width &&
           a.hostWord2 == b.hostWord2 && a.hostWord3 == b.hostWord3 && a.hostWord4 == b.hostWord4 &&
           a.cell == b.cell;
}

class SimLine {
public:
    static constexpr const char *kPortName = "SIM";

    explicit SimLine(std::vector<int> units = {1}, uint32_t timeoutUnits = 10) {
        for (int unit : units) sim.AddUnit(unit);
        sim.OpenPty();
        sim.CreateLink(ports_.path() + "/" + kPortName);
        sim.Start();
        std::memset(&state, 0x5A, sizeof state);
        request_.state = &state;
        StartParams start = Start(kPortName, timeoutUnits);
        coldStartStatus = Call(TCLINK_OP_COLD_START, &start);
    }
    ~SimLine() { Call(TCLINK_OP_CLOSE_COM, nullptr); }
    SimLine(const SimLine &) = delete;
    SimLine &operator=(const SimLine &) = delete;

    int32_t Call(uint32_t operation, void *params) {
        request_.operation = operation;
        request_.params = params;
        return DrvMain(&request_);
    }

    Gate MakeGate(const std::string &text, uint32_t gateType = TCLINK_GATE_ANALOG16) {
        return ParseGate(request_, text, gateType);
    }

    int32_t Read(Gate &gate, uint32_t operation = TCLINK_OP_SINGLE_READ) {
        Bind(gate);
        return Call(operation, &gate.record);
    }

    int32_t Write(Gate &gate, int16_t value, uint32_t operation = TCLINK_OP_SINGLE_WRITE) {
        Bind(gate);
        gate.cell.value = static_cast<uint16_t>(value);
        return Call(operation, &gate.record);
    }

    // The request frames the simulator received, exactly as on the wire.
    std::vector<std::string> Requests() const {
        std::vector<std::string> frames;
        for (const auto &entry : sim.Transcript()) {
            if (entry.direction == sim::Direction::kIn) frames.push_back(entry.bytes);
        }
        return frames;
    }

private:
    PortsDirectory ports_;  // outlives the simulator's link in it

public:
    sim::Simulator sim;
    DriverState state;
    int32_t coldStartStatus = -1;

    // Points the record at the gate's text and cell, as the host's record
    // does; reads and writes do it themselves.
    static void Bind(Gate &gate) {
        gate.record.text = gate.text.c_str();
        gate.record.cell = &gate.cell;
    }

private:
    DriverRequest request_{};
};

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_SIM_LINE_H
