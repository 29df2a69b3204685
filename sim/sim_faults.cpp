/*
 * Turns fault rules written as text into Fault values and back, and applies a list of them to each
 * reply. FaultPlan::Apply first picks the rules that act on a request, using per-rule counters and
 * the seeded Random for rates, and removes rules whose count is used up. It then edits fields of
 * the reply frame, adds the trailer, and finally replaces, prefixes or cuts the bytes and adds up
 * delays. All randomness comes from one splitmix64 stream, so the same seed and the same requests
 * give the same faults.
 */
#include "sim_faults.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim_codec.h"

namespace tclink::sim {
namespace {

// needsArg means "=VALUE" is required. A nonzero defaultArg makes the value optional with that
// default: 200 bytes for flood and 3 for noise.
struct KindName {
    FaultKind kind;
    const char *name;
    bool needsArg;
    int defaultArg;
};

constexpr KindName kKinds[] = {
    {FaultKind::kBadFcs, "fcs", false, 0},
    {FaultKind::kEndCode, "endcode", true, 0},
    {FaultKind::kUndefined, "ic", false, 0},
    {FaultKind::kNoReply, "drop", false, 0},
    {FaultKind::kCut, "cut", true, 0},
    {FaultKind::kFlood, "flood", false, 200},
    {FaultKind::kDelay, "delay", true, 0},
    {FaultKind::kNoise, "noise", false, 3},
    {FaultKind::kWrongUnit, "wrong-unit", false, 0},
    {FaultKind::kWrongClass, "wrong-class", false, 0},
    {FaultKind::kWrongParam, "wrong-param", false, 0},
};

// Parses the whole string in the given base, refusing empty text, trailing characters and negative
// numbers; `what` is the full rule, quoted in the message.
int ToInt(std::string_view s, int base, const std::string &what) {
    std::string t(s);
    std::size_t used = 0;
    int v = 0;
    try {
        v = std::stoi(t, &used, base);
    } catch (const std::logic_error &) {
        used = 0;
    }
    if (t.empty() || used != t.size() || v < 0)
        throw std::invalid_argument("bad number in " + what);
    return v;
}

}  // namespace

Fault Fault::Parse(std::string_view text) {
    const std::string whole(text);
    Fault f;
    bool first = true, counted = false, rated = false;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        // Splits off the part before the next comma. After the last part, text becomes empty and
        // the loop ends, so a trailing comma adds nothing, while an empty part in the middle is an
        // unknown option.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        std::size_t eq = part.find('=');
        std::string_view key = part.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        bool hasValue = eq != std::string_view::npos;
        // The first part is always the kind, with its optional value.
        if (first) {
            first = false;
            auto k = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const KindName &n) { return key == n.name; });
            if (k == std::end(kKinds)) throw std::invalid_argument("unknown fault '" + whole + "'");
            f.kind = k->kind;
            f.arg = k->defaultArg;
            if (k->needsArg && !hasValue)
                throw std::invalid_argument(std::string(k->name) + " needs =VALUE");
            if (hasValue) {
                // Kinds with neither a required nor an optional value, such as drop or ic, refuse
                // "=VALUE".
                if (!k->needsArg && k->defaultArg == 0)
                    throw std::invalid_argument(std::string(k->name) + " takes no value");
                // End codes are read as hex and must be exactly two digits: "endcode=1A" gives
                // 0x1A, and "endcode=A" fails.
                f.arg = ToInt(value, f.kind == FaultKind::kEndCode ? 16 : 10, whole);
                if (f.kind == FaultKind::kEndCode && (value.size() != 2 || f.arg > 0xFF)) {
                    throw std::invalid_argument("endcode takes two hex digits");
                }
            }
        } else if (key == "unit" && hasValue) {
            f.unit = ToInt(value, 10, whole);
            if (*f.unit > 99)
                throw std::invalid_argument("unit=" + std::string(value) + ": units are 0 to 99");
        } else if (key == "cmd" && hasValue && !value.empty()) {
            // P or S and a parameter number 0 to 99, or a two-letter command.
            const bool numbered =
                value.size() >= 2 && value.size() <= 3 && (value[0] == 'P' || value[0] == 'S') &&
                value.find_first_not_of("0123456789", 1) == std::string_view::npos;
            // A name passes either as P or S with one or two digits, so at most 99, or as any two
            // characters.
            if (!numbered && value.size() != 2) {
                throw std::invalid_argument(
                    "cmd=" + std::string(value) +
                    ": name a parameter P0 to P99, a special command S0 to S99 or a "
                    "two-letter command such as RS");
            }
            f.command = std::string(value);
        } else if (key == "skip" && hasValue) {
            f.skip = ToInt(value, 10, whole);
        } else if (key == "count" && hasValue) {
            f.count = ToInt(value, 10, whole);
            counted = true;
        } else if (key == "always" && !hasValue) {
            // "always" is stored as count 0, which Apply treats as a rule without end.
            f.count = 0;
            counted = true;
        } else if (key == "rate" && hasValue) {
            try {
                std::size_t used = 0;
                f.rate = std::stod(std::string(value), &used);
                if (used != value.size()) throw std::invalid_argument("rate");
            } catch (const std::logic_error &) {
                throw std::invalid_argument("bad rate in " + whole);
            }
            // The negated test also turns away NaN.
            if (!(f.rate >= 0.0 && f.rate <= 1.0)) throw std::invalid_argument("rate lies in 0..1");
            rated = true;
        } else {
            throw std::invalid_argument("unknown fault option '" + std::string(part) + "'");
        }
    }
    if (first) throw std::invalid_argument("empty fault");
    // A rate alone makes the rule last: "noise=5,rate=0.1" acts on about one request in ten
    // without end, while "noise=5" acts once, the default count.
    if (rated && !counted) f.count = 0;
    return f;
}

// Writes the form Parse reads. Optional values are written even at their default, and count is
// always written, so "flood" comes back as "flood=200,count=1".
std::string Fault::ToString() const {
    std::string out;
    for (const KindName &k : kKinds) {
        if (k.kind != kind) continue;
        out = k.name;
        if (kind == FaultKind::kEndCode) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", arg & 0xFF);
            out += std::string("=") + buf;
        } else if (k.needsArg || k.defaultArg != 0) {
            out += "=" + std::to_string(arg);
        }
    }
    if (unit) out += ",unit=" + std::to_string(*unit);
    if (!command.empty()) out += ",cmd=" + command;
    if (skip) out += ",skip=" + std::to_string(skip);
    out += count ? ",count=" + std::to_string(count) : std::string(",always");
    if (rate < 1.0) out += ",rate=" + std::to_string(rate);
    return out;
}

bool Fault::Matches(const RequestInfo &request) const {
    if (unit && *unit != request.unit) return false;
    // An empty command matches every request of the chosen unit, or of any unit when none is set.
    if (command.empty()) return true;
    if (command.size() >= 2 && (command[0] == 'P' || command[0] == 'S') &&
        command.find_first_not_of("0123456789", 1) == std::string::npos) {
        int p = std::stoi(command.substr(1));
        // "P12" matches class 1 and class 2 frames for parameter 12, reads and writes alike; "S5"
        // matches only class 3 frames for special command 5.
        bool classOk = command[0] == 'P' ? (request.classDigit == '1' || request.classDigit == '2')
                                         : request.classDigit == '3';
        return classOk && request.param == p;
    }
    // Two letters match only table requests whose letters, as received, equal them.
    return request.table() && request.letters == command;
}

std::uint64_t Random::Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, the precision of a double, and scales them by 2^-53, giving a value in
// [0, 1).
double Random::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

std::vector<Fault> FaultPlan::Rules() const {
    std::vector<Fault> out;
    for (const Rule &r : rules_) out.push_back(r.fault);
    return out;
}

Shaped FaultPlan::Apply(const Reply &reply) {
    Shaped s;
    // A request the model left unanswered gets nothing, and no rule counts it.
    if (!reply.answered) return s;
    std::vector<Fault> active;
    for (Rule &r : rules_) {
        if (!r.fault.Matches(reply.request)) continue;
        // seen counts every match, skipped ones included: with skip=2 the first two matches pass
        // and the third is the first one acted on.
        if (r.seen++ < r.fault.skip) continue;
        // A number is drawn only for a rule that is past its skip and has a rate below 1, so such
        // a rule shifts the random stream for every later draw, noise bytes included.
        if (r.fault.rate < 1.0 && random_.Uniform() >= r.fault.rate) continue;
        ++r.done;
        active.push_back(r.fault);
    }
    // Rules that have acted count times go now; count 0 never ends.
    rules_.erase(
        std::remove_if(rules_.begin(), rules_.end(),
                       [](const Rule &r) { return r.fault.count != 0 && r.done >= r.fault.count; }),
        rules_.end());

    auto has = [&](FaultKind k) {
        return std::any_of(active.begin(), active.end(),
                           [&](const Fault &f) { return f.kind == k; });
    };
    for (const Fault &f : active) s.note += (s.note.empty() ? "fault " : "; fault ") + f.ToString();
    // A dropped reply returns before any editing, but the note still names every fault that acted.
    if (has(FaultKind::kNoReply)) return s;

    // Edit the fields of the reply; the FCS is computed afterwards so that
    // only the edited field is wrong.
    std::string frame = reply.frame;
    const bool table = reply.request.table();
    // Records whether the real reply is an IC answer, which has no end code, class or parameter
    // field to edit.
    const bool ic = frame.size() >= 5 && frame.compare(3, 2, "IC") == 0;
    for (const Fault &f : active) {
        switch (f.kind) {
            case FaultKind::kUndefined:
                frame = frame.substr(0, 3) + "IC";
                break;
            case FaultKind::kEndCode: {
                // The end code follows '@' and the unit digits, then either two letters (table
                // frames, position 5) or the class digit and two parameter digits (position 6).
                std::size_t at = table ? 5 : 6;
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02X", f.arg & 0xFF);
                if (!ic && frame.size() >= at + 2) frame.replace(at, 2, buf);
                break;
            }
            case FaultKind::kWrongUnit: {
                // Unit 99 wraps to 00.
                int u = (reply.request.unit + 1) % 100;
                frame[1] = static_cast<char>('0' + u / 10);
                frame[2] = static_cast<char>('0' + u % 10);
                break;
            }
            case FaultKind::kWrongClass:
                if (!table && !ic && frame.size() > 3)
                    frame[3] = frame[3] == '1' ? '2' : (frame[3] == '2' ? '1' : '2');
                break;
            case FaultKind::kWrongParam:
                if (ic || frame.size() < 6) break;
                if (table) {
                    // The letters become "ZZ", or "ZY" when they already are "ZZ", so the echo
                    // always differs.
                    frame.replace(3, 2, frame.compare(3, 2, "ZZ") == 0 ? "ZY" : "ZZ");
                } else {
                    // Parameter 99 wraps to 00.
                    int p = (reply.request.param + 1) % 100;
                    frame[4] = static_cast<char>('0' + p / 10);
                    frame[5] = static_cast<char>('0' + p % 10);
                }
                break;
            default:
                break;
        }
    }
    std::string bytes = WithTrailer(frame);
    if (has(FaultKind::kBadFcs)) {
        char buf[4];
        // The trailer starts right after the frame. Its two digits become the FCS plus one, modulo
        // 256, which never equals the FCS.
        std::snprintf(buf, sizeof buf, "%02X", (Fcs(frame) + 1) & 0xFF);
        bytes.replace(frame.size(), 2, buf);
    }
    for (const Fault &f : active) {
        if (f.kind == FaultKind::kFlood) {
            // The whole reply is replaced by arg printable characters from '!' to '~', so none of
            // them is CR.
            bytes.clear();
            for (int i = 0; i < f.arg; ++i) bytes += static_cast<char>('!' + random_.Next() % 94);
        }
    }
    for (const Fault &f : active) {
        if (f.kind == FaultKind::kNoise) {
            std::string noise;
            for (int i = 0; i < f.arg; ++i) {
                char c;
                // Noise bytes may take any value except CR, so noise never ends a frame early;
                // they go in front of the reply or the flood.
                do {
                    c = static_cast<char>(random_.Next() & 0xFF);
                } while (c == '\r');
                noise += c;
            }
            bytes = noise + bytes;
        }
    }
    for (const Fault &f : active) {
        // Cut applies after noise and flood, so its count includes those bytes; cut=0 leaves
        // nothing to send. Delays from several rules add up.
        if (f.kind == FaultKind::kCut && static_cast<std::size_t>(f.arg) < bytes.size()) {
            bytes.resize(static_cast<std::size_t>(f.arg));
        }
        if (f.kind == FaultKind::kDelay) s.delay += std::chrono::milliseconds(f.arg);
    }
    // Nothing is sent when the bytes ended up empty.
    s.send = !bytes.empty();
    s.bytes = std::move(bytes);
    return s;
}

}  // namespace tclink::sim
