// Faults the simulated line can inject into replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_model.h"

namespace tclink::sim {

enum class FaultKind {
    kBadFcs,      // reply with a wrong FCS
    kEndCode,     // reply with end code `arg` (hex) instead of the real one
    kUndefined,   // "IC" reply instead of the real one
    kNoReply,     // no reply at all
    kCut,         // only the first `arg` bytes of the reply
    kFlood,       // `arg` bytes without CR instead of the reply
    kDelay,       // reply `arg` ms late
    kNoise,       // `arg` noise bytes (never CR) before the reply
    kWrongUnit,   // reply echoes the next unit number
    kWrongClass,  // reply echoes another class digit (parameter replies)
    kWrongParam,  // reply echoes the next parameter number, or other letters
};

// One rule. It matches a request by unit and command, lets the first `skip`
// matches pass, then acts on each further match with probability `rate`,
// `count` times in all (0: without end).
struct Fault {
    FaultKind kind = FaultKind::kNoReply;
    int arg = 0;
    std::optional<int> unit;
    // "" any; "P12" parameter 12 (class 1 or 2); "S5" special command 5;
    // two letters: table frames with these letters.
    std::string command;
    int skip = 0;
    int count = 1;
    double rate = 1.0;

    // Text form, as given on the command line:
    //   KIND[=ARG][,unit=N][,cmd=C][,skip=N][,count=N|,always][,rate=P]
    // KIND is fcs, endcode=HH, ic, drop, cut=K, flood[=N], delay=MS,
    // noise[=N], wrong-unit, wrong-class, wrong-param. A rate without count
    // acts without end. Throws std::invalid_argument.
    static Fault Parse(std::string_view text);
    std::string ToString() const;
    bool Matches(const RequestInfo &request) const;
};

// Bytes that go back for one request.
struct Shaped {
    bool send = false;
    std::string bytes;
    std::chrono::milliseconds delay{0};
    std::string note;  // the faults applied
};

// Small deterministic generator (splitmix64): the same seed gives the same
// faults and noise on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed = 1) : state_(seed) {}
    std::uint64_t Next();
    double Uniform();  // [0, 1)
private:
    std::uint64_t state_;
};

class FaultPlan {
public:
    explicit FaultPlan(std::uint64_t seed = 1) : random_(seed) {}
    void Add(const Fault &fault) { rules_.push_back({fault, 0, 0}); }
    void Clear() { rules_.clear(); }
    void Seed(std::uint64_t seed) { random_ = Random(seed); }
    std::vector<Fault> Rules() const;

    // Picks the faults for this request, counts them, and shapes the reply.
    Shaped Apply(const Reply &reply);

private:
    struct Rule {
        Fault fault;
        int seen;
        int done;
    };
    std::vector<Rule> rules_;
    Random random_;
};

}  // namespace tclink::sim
