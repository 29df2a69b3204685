/*
 * Wraps one driver instance and its simulated line, driven as a host would drive it. The
 * constructor builds the simulator first (units, timing, pseudo-terminal, port-name link, start)
 * so that the port exists before the cold start opens it. Every later request reuses a single
 * DriverRequest bound to this object's DriverState and passes through Call into DrvMain. MakeGate
 * parses a gate once. Read and Write point the record's text and cell at the Gate on every call,
 * since a Gate returned by value or moved keeps its string and cell at new addresses.
 */
#include "bench_line.h"

#include <cstring>
#include <stdexcept>

namespace tclink::bench {

BenchLine::BenchLine(const std::string &portsDir, const std::string &portName,
                     const std::vector<int> &units, const sim::LineTiming &timing,
                     uint32_t timeoutUnits) {
    // strcpy below needs room for the name plus its NUL.
    if (portName.size() >= TCLINK_PORT_NAME_SIZE) {
        throw std::runtime_error("port name too long: " + portName);
    }
    for (int unit : units) sim_.AddUnit(unit);
    sim_.SetTiming(timing);
    sim_.OpenPty();
    sim_.CreateLink(portsDir, portName);
    sim_.Start();

    request_.state = &state_;
    StartParams start{};
    std::strcpy(start.name, portName.c_str());
    start.openPort = 1;
    start.timeout = timeoutUnits;
    start.baud = static_cast<uint16_t>(timing.baud);
    start.dataBits = static_cast<uint16_t>(timing.dataBits);
    start.stopBits = static_cast<uint16_t>(timing.stopBits);
    // 'E' maps to 2, 'O' to 1, and any other letter to 0.
    start.parity = timing.parity == 'E' ? 2 : timing.parity == 'O' ? 1 : 0;
    // A done status alone is not taken as success; a zero port in the state also counts as a
    // failed install.
    if (Call(TCLINK_OP_COLD_START, &start) != TCLINK_STATUS_DONE || state_.port == 0) {
        throw std::runtime_error("cannot install an instance on " + portName);
    }
}

// Runs before the members are destroyed, so the port closes while sim_, declared first and
// destroyed last, is still serving it.
BenchLine::~BenchLine() { Call(TCLINK_OP_CLOSE_COM, nullptr); }

Gate BenchLine::MakeGate(const std::string &text, uint32_t gateType) {
    Gate gate;
    gate.text = text;
    AddressRecord address{};
    address.text = gate.text.c_str();
    address.gateType = gateType;
    if (Call(TCLINK_OP_SINGLE_ADDRESS_PARSER, &address) != TCLINK_STATUS_DONE) {
        throw std::runtime_error("gate address refused: " + text);
    }
    // Only the parsed numbers are kept; address.text points into the local gate's string, which
    // moves when the Gate is returned.
    gate.record.address = address.address;
    return gate;
}

int32_t BenchLine::Read(Gate &gate) {
    gate.record.text = gate.text.c_str();
    gate.record.cell = &gate.cell;
    return Call(TCLINK_OP_SINGLE_READ, &gate.record);
}

int32_t BenchLine::Write(Gate &gate, uint16_t value) {
    gate.record.text = gate.text.c_str();
    gate.record.cell = &gate.cell;
    gate.cell.value = value;
    return Call(TCLINK_OP_SINGLE_WRITE, &gate.record);
}

int32_t BenchLine::Call(uint32_t operation, void *params) {
    request_.operation = operation;
    request_.params = params;
    return DrvMain(&request_);
}

}  // namespace tclink::bench
