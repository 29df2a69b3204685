// Soak: reads, writes and bit writes of gates on two units of one simulated
// line, with every kind of line fault injected at random at a set rate.
// Nothing may crash or hang; every failed transaction must be explained by
// a fault the simulator injected (or, for a time-out alone, by a late line);
// every value the driver stored must be the value of a reply the simulator
// really sent. A reply that arrives after its time-out can be taken for the
// answer to a later request: the soak counts how often, and how often it
// answered another unit's request, and reports it.
//
// Settings from the environment (the test suite runs the defaults):
//   TCLINK_SOAK_TRANSACTIONS  transactions (3000)
//   TCLINK_SOAK_FAULT_RATE    share of replies hit by a fault (0.1)
//   TCLINK_SOAK_SEED          seed of the simulator's faults and of the mix (1)
//   TCLINK_SOAK_REPORT        file to write the figures to, as key=value lines
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "support/driver_params.h"
#include "support/fault_platform.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

constexpr uint32_t kTimeoutUnits = 5;  // 50 ms per reply byte
constexpr int kDelayMs = 80;           // a delayed reply misses its time-out
// A transaction makes at most six exchanges; far less than this.
constexpr double kLongestTransactionMs = 5000;

double EnvNumber(const char *name, double fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

const std::vector<std::string> kFaultKinds = {
    "fcs",   "endcode=0F", "ic",        "drop",
    "cut=5", "noise=4",    "flood=200", "delay=" + std::to_string(kDelayMs)};

// A line of its own: a transcript that keeps only the last entries, so that
// looking at it after every transaction stays cheap.
class SoakLine {
public:
    explicit SoakLine(uint64_t seed) : sim(MakeOptions(seed)) {
        sim.AddUnit(1);
        sim.AddUnit(2);
        sim.OpenPty();
        sim.CreateLink(ports_.path() + "/SOAK");
        sim.Start();
        std::memset(&state, 0, sizeof state);
        request_.state = &state;
        StartParams start = Start("SOAK", kTimeoutUnits);
        coldStartStatus = Call(TCLINK_OP_COLD_START, &start);
    }
    ~SoakLine() { Call(TCLINK_OP_CLOSE_COM, nullptr); }

    int32_t Call(uint32_t operation, void *params) {
        request_.operation = operation;
        request_.params = params;
        return DrvMain(&request_);
    }

    Gate MakeGate(const std::string &text, uint32_t gateType) {
        return ParseGate(request_, text, gateType);
    }

private:
    static sim::Options MakeOptions(uint64_t seed) {
        sim::Options options;
        options.seed = seed;
        options.transcriptCapacity = 256;
        options.restartTime = std::chrono::milliseconds(0);
        return options;
    }

    PortsDirectory ports_;

public:
    sim::Simulator sim;
    DriverState state;
    int32_t coldStartStatus = -1;

private:
    DriverRequest request_{};
};

enum class Kind { kRead, kWrite, kBitWrite };

struct SoakGate {
    std::string text;
    uint32_t gateType;
    Kind kind;
};

// Reads of every class and value form on both units, writes of parameters
// and of a table command, and bit writes.
const std::vector<SoakGate> kGates = {
    {"0112", TCLINK_GATE_ANALOG16, Kind::kRead},      {"0212", TCLINK_GATE_ANALOG16, Kind::kRead},
    {"0113H", TCLINK_GATE_ANALOG16, Kind::kRead},     {"0114B3", TCLINK_GATE_DIGITAL, Kind::kRead},
    {"01S105", TCLINK_GATE_ANALOG16, Kind::kRead},    {"01XRS", TCLINK_GATE_ANALOG16, Kind::kRead},
    {"02XRS", TCLINK_GATE_ANALOG16, Kind::kRead},     {"01XRLs", TCLINK_GATE_ANALOG16, Kind::kRead},
    {"02XRU", TCLINK_GATE_ANALOG16, Kind::kRead},     {"0112", TCLINK_GATE_ANALOG16, Kind::kWrite},
    {"0212", TCLINK_GATE_ANALOG16, Kind::kWrite},     {"02XRS", TCLINK_GATE_ANALOG16, Kind::kWrite},
    {"0114B3", TCLINK_GATE_DIGITAL, Kind::kBitWrite},
};

// The value a reply's field carries for the gate, decoded here rather than
// by the driver's own code.
std::optional<int> FieldValue(const std::string &field, bool hex) {
    if (field.size() != 4) return std::nullopt;
    char *end = nullptr;
    if (hex) {
        const long value = std::strtol(field.c_str(), &end, 16);
        return end == field.c_str() + 4 ? std::optional<int>(static_cast<int16_t>(value))
                                        : std::nullopt;
    }
    const bool aForm = field[0] == 'A';
    const bool fForm = field[0] == 'F';
    const std::string digits = aForm || fForm ? field.substr(1) : field;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const int number = std::atoi(digits.c_str());
    if (aForm) return -(1000 + number);
    if (fForm) return -number;
    return number;
}

std::optional<int> StoredValue(const GateAddress &address, const std::string &reply) {
    const bool table = address.code >= 512;
    size_t start = table ? 7 : 8;
    const size_t dataLength = reply.size() - (table ? 11 : 12);
    if ((address.flags & TCLINK_FLAG_STATUS) != 0 && dataLength > 4) start += dataLength - 4;
    if (reply.size() < start + 4) return std::nullopt;
    const auto word = FieldValue(reply.substr(start, 4), (address.flags & TCLINK_FLAG_HEX) != 0);
    if (!word || address.bit == -1) return word;
    return (static_cast<uint16_t>(*word) >> address.bit) & 1;
}

struct Figures {
    std::map<std::string, long> counts;
    double longestMs = 0;
    void Add(const std::string &key, long n = 1) { counts[key] += n; }
};

// The request a transcript entry answered: the input entry before it.
const sim::TranscriptEntry *RequestOf(const std::vector<sim::TranscriptEntry> &entries,
                                      size_t reply) {
    for (size_t i = reply; i-- > 0;) {
        if (entries[i].direction == sim::Direction::kIn) return &entries[i];
    }
    return nullptr;
}

// The request whose reply the simulator sent as `reply`, the latest one.
const sim::TranscriptEntry *FindRequestAnswered(const std::vector<sim::TranscriptEntry> &entries,
                                                const std::string &reply) {
    for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i].direction == sim::Direction::kOut && entries[i].bytes == reply) {
            return RequestOf(entries, i);
        }
    }
    return nullptr;
}

TEST(Soak, EveryStatusIsExplainedAndEveryStoredValueWasSent) {
    const long transactions = static_cast<long>(EnvNumber("TCLINK_SOAK_TRANSACTIONS", 3000));
    const double rate = EnvNumber("TCLINK_SOAK_FAULT_RATE", 0.1);
    const uint64_t seed = static_cast<uint64_t>(EnvNumber("TCLINK_SOAK_SEED", 1));

    ScratchWorkingDirectory here;
    SoakLine line(seed);
    ASSERT_EQ(line.coldStartStatus, TCLINK_STATUS_DONE);
    line.sim.Set(1, "P12", 1111);
    line.sim.Set(2, "P12", 2222);
    line.sim.SetRaw(1, "P13", "00FA");
    line.sim.Set(1, "P14", 16);
    line.sim.Set(1, "RS", 1234);
    line.sim.Set(2, "RS", 4321);
    line.sim.SetRaw(1, "RL", "12345678");
    line.sim.SetRaw(2, "RU", "01234");
    for (const std::string &kind : kFaultKinds) {
        char rule[64];
        std::snprintf(rule, sizeof rule, "%s,rate=%.6f", kind.c_str(),
                      rate / static_cast<double>(kFaultKinds.size()));
        line.sim.AddFault(rule);
    }

    std::vector<Gate> gates;
    for (const SoakGate &soak : kGates) {
        gates.push_back(line.MakeGate(soak.text, soak.gateType));
        ASSERT_EQ(gates.back().parseStatus, TCLINK_STATUS_DONE) << soak.text;
    }
    for (Gate &gate : gates) SimLine::Bind(gate);

    // Sleeps pass on the platform's clock alone; the line keeps real time.
    FaultPlatform platform;
    platform.UseFakeClock();
    LogRecorder log;
    std::mt19937 random(static_cast<uint32_t>(seed));
    Figures figures;
    sim::Clock::time_point previousStart = sim::Clock::now();
    sim::Clock::time_point counted = previousStart;
    const double began = MonotonicMs();

    for (long t = 0; t < transactions && !::testing::Test::HasFailure(); ++t) {
        const size_t pick = random() % kGates.size();
        const SoakGate &soak = kGates[pick];
        Gate &gate = gates[pick];
        const uint16_t cellBefore = static_cast<uint16_t>(random());
        if (soak.kind == Kind::kWrite) {
            gate.cell.value = static_cast<uint16_t>(static_cast<int>(random() % 11999) - 1999);
        } else if (soak.kind == Kind::kBitWrite) {
            gate.cell.value = static_cast<uint16_t>(random() % 2);
        } else {
            gate.cell.value = cellBefore;
        }
        const uint16_t valueIn = gate.cell.value;
        const GateRecord recordBefore = gate.record;
        log.Clear();
        platform.ResetCounts();

        const sim::Clock::time_point start = sim::Clock::now();
        const double startMs = MonotonicMs();
        const int32_t status =
            line.Call(soak.kind == Kind::kRead ? TCLINK_OP_SINGLE_READ : TCLINK_OP_SINGLE_WRITE,
                      &gate.record);
        const double took = MonotonicMs() - startMs;
        figures.longestMs = std::max(figures.longestMs, took);
        ASSERT_LT(took, kLongestTransactionMs) << "transaction " << t << " hung";
        ASSERT_TRUE(status == 0 || status == 1 || status == 2) << status;
        ASSERT_TRUE(SameGateRecord(gate.record, recordBefore));
        figures.Add(soak.kind == Kind::kRead    ? "reads"
                    : soak.kind == Kind::kWrite ? "writes"
                                                : "bit_writes");
        figures.Add("status_" + std::to_string(status));

        const std::vector<sim::TranscriptEntry> entries = line.sim.Transcript();
        // Faults the simulator injected, each counted once.
        bool faulted = false;
        for (const sim::TranscriptEntry &entry : entries) {
            if (entry.direction != sim::Direction::kIn) continue;
            const bool hit = entry.note.find("fault ") != std::string::npos;
            if (entry.start > counted && hit) {
                figures.Add("replies_with_faults");
                for (const std::string &kind : kFaultKinds) {
                    const std::string name = kind.substr(0, kind.find('='));
                    if (entry.note.find("fault " + name) != std::string::npos) {
                        figures.Add("fault_" + name);
                    }
                }
            }
            // Faults on this transaction's requests or the last one's, whose
            // late replies can still arrive now.
            if (entry.start >= previousStart && hit) faulted = true;
        }
        for (const sim::TranscriptEntry &entry : entries) {
            if (entry.direction == sim::Direction::kIn && entry.start > counted) {
                counted = entry.start;
            }
        }

        if (status != TCLINK_STATUS_DONE) {
            // A reply's cell is left as it was, and a failure needs a fault.
            ASSERT_EQ(gate.cell.value, valueIn) << "transaction " << t;
            if (!faulted) {
                // Without a fault only a late line is allowed, and only as a
                // time-out: no rejected reply, no value missing.
                for (const std::string &text : log.Texts()) {
                    ASSERT_EQ(text.find("CheckReply()"), std::string::npos)
                        << "transaction " << t << ": " << text;
                    ASSERT_EQ(text.find("StoreData()"), std::string::npos)
                        << "transaction " << t << ": " << text;
                }
                figures.Add("timeouts_without_fault");
            }
            previousStart = start;
            continue;
        }

        // The reply the driver accepted last, as the simulator sent it.
        const std::string reply(line.state.reply, sizeof line.state.reply);
        const size_t end = reply.find('\r');
        ASSERT_NE(end, std::string::npos) << "transaction " << t;
        const std::string accepted = reply.substr(0, end + 1);
        // The simulator notes a reply once it is written: the driver may
        // have read it a moment before.
        std::vector<sim::TranscriptEntry> sent = entries;
        const sim::TranscriptEntry *answered = FindRequestAnswered(sent, accepted);
        for (const double deadline = MonotonicMs() + 5000;
             answered == nullptr && MonotonicMs() < deadline;) {
            usleep(1000);
            sent = line.sim.Transcript();
            answered = FindRequestAnswered(sent, accepted);
        }
        ASSERT_NE(answered, nullptr)
            << "transaction " << t << ": " << soak.text
            << " accepted a reply never sent: " << sim::Printable(accepted);
        // A reply that missed its time-out may answer a later request: the
        // same one again, an earlier one for the same item (a write of
        // another value), or one for another unit (table replies carry a
        // unit that is not compared).
        const std::string request(line.state.request);
        if (answered->bytes != request) {
            if (answered->bytes.compare(1, 2, request, 1, 2) != 0) {
                figures.Add("late_replies_from_another_unit");
            } else {
                figures.Add("late_replies_to_an_earlier_request_for_the_item");
            }
        } else if (answered->start < start) {
            figures.Add("late_replies_to_the_same_request");
        }

        if (soak.kind == Kind::kRead) {
            const auto value = StoredValue(gate.record.address, accepted);
            ASSERT_TRUE(value.has_value()) << sim::Printable(accepted);
            ASSERT_EQ(static_cast<int16_t>(gate.cell.value), static_cast<int16_t>(*value))
                << "transaction " << t << ": " << soak.text << " from " << sim::Printable(accepted);
        } else {
            ASSERT_EQ(gate.cell.value, valueIn) << "transaction " << t;
        }
        previousStart = start;
    }

    figures.Add("transactions", transactions);
    const double elapsedS = (MonotonicMs() - began) / 1000.0;
    std::string text;
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "fault_rate=%.3f\nseed=%llu\nseconds=%.1f\n", rate,
                  static_cast<unsigned long long>(seed), elapsedS);
    text += buffer;
    std::snprintf(buffer, sizeof buffer, "longest_transaction_ms=%.1f\n", figures.longestMs);
    text += buffer;
    for (const auto &[key, count] : figures.counts) {
        text += key + "=" + std::to_string(count) + "\n";
    }
    std::printf("%s", text.c_str());
    if (const char *path = std::getenv("TCLINK_SOAK_REPORT")) {
        std::ofstream(path) << text;
    }
    // Time-outs without a fault come from a late line alone; they must stay
    // rare.
    EXPECT_LE(figures.counts["timeouts_without_fault"], transactions / 50 + 1);
}

}  // namespace
}  // namespace tclink::testing
