/*
 * Turns configuration text into calls on a Simulator: LoadConfig reads it line by line,
 * LoadConfigFile opens a file for it, and ApplySetting takes a single "UNIT:ITEM=VALUE" setting.
 * Lines before the first [unit] header set the line's timing, restart time, seed, faults and
 * transcript. After a header, each KEY = VALUE line goes through ApplyUnitLine to every unit of
 * that header. Small parsers check each value as a whole and throw std::invalid_argument, and
 * LoadConfig puts the line number in front of the message.
 */
#include "sim_config.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tclink::sim {
namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives an empty result.
std::string Trim(std::string_view s) {
    const char *space = " \t\r\n";
    std::size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(space);
    return std::string(s.substr(b, e - b + 1));
}

// Accepts only a whole base-10 integer in lo..hi: std::stol failures and trailing characters (used
// short of the size) end in the same error, so "12x" and "" are refused as well as out-of-range
// numbers.
long Integer(const std::string &text, long lo, long hi) {
    std::size_t used = 0;
    long v = 0;
    try {
        v = std::stol(text, &used, 10);
    } catch (const std::logic_error &) {
        used = 0;
    }
    if (text.empty() || used != text.size() || v < lo || v > hi) {
        throw std::invalid_argument("'" + text + "' is not a number from " + std::to_string(lo) +
                                    " to " + std::to_string(hi));
    }
    return v;
}

// Accepts a whole number that is 0 or more; the negated comparison also turns away NaN, because
// NaN >= 0 is false.
double Real(const std::string &text) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::logic_error &) {
        used = 0;
    }
    if (text.empty() || used != text.size() || !(v >= 0.0))
        throw std::invalid_argument("'" + text + "' is not a number");
    return v;
}

bool Switch(const std::string &text) {
    if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
    if (text == "off" || text == "no" || text == "false" || text == "0") return false;
    throw std::invalid_argument("'" + text + "' is not on or off");
}

// "P50-P99 RS S3" -> items; ranges only within parameters or specials.
std::vector<std::string> ItemList(const std::string &text) {
    std::vector<std::string> out;
    // "none" stands for an empty list, which is how FormatList writes no items.
    if (text == "none") return out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        std::size_t dash = word.find('-');
        if (dash == std::string::npos) {
            // Single words pass through Item::Parse and Name, so "P05" is stored as "P5", "RS" as
            // "RS1", and a write command's letters as those of its read command.
            out.push_back(Item::Parse(word).Name());
            continue;
        }
        Item a = Item::Parse(word.substr(0, dash)), b = Item::Parse(word.substr(dash + 1));
        // Both ends must be the same kind, parameters or specials, in rising order: "P50-P99"
        // gives 50 names, while "P5-S9", "P9-P5" and table ranges fail.
        if (a.kind == Item::Kind::kTable || a.kind != b.kind || a.number > b.number) {
            throw std::invalid_argument("bad range '" + word + "'");
        }
        for (int n = a.number; n <= b.number; ++n)
            out.push_back((a.kind == Item::Kind::kParam ? "P" : "S") + std::to_string(n));
    }
    return out;
}

void ApplyUnitLine(Simulator &sim, int unit, const std::string &key, const std::string &value) {
    if (key == "readonly") {
        // The list is parsed before any flag changes. Then every parameter, special and table cell
        // is cleared and only the listed ones are set, so the read-only mark a new unit puts on P0
        // is also cleared unless P0 is listed.
        sim.Edit([&](Model &m) {
            std::vector<std::string> items = ItemList(value);
            for (int p = 0; p < 100; ++p) {
                m.SetReadOnly(unit, Item::Parse("P" + std::to_string(p)), false);
                m.SetReadOnly(unit, Item::Parse("S" + std::to_string(p)), false);
            }
            for (const Command &c : Commands()) {
                // Table cells are named the way Model::AddUnit keys them: read letters for
                // readable commands, write letters for write-only ones, then the data code digit.
                Item it = Item::Parse(std::string((c.access & kRead) ? std::string_view(c.read, 2)
                                                                     : WriteLetters(c)) +
                                      static_cast<char>('0' + c.dataCode));
                m.SetReadOnly(unit, it, false);
            }
            for (const std::string &name : items) m.SetReadOnly(unit, Item::Parse(name), true);
        });
    } else if (key == "absent") {
        for (const std::string &name : ItemList(value)) sim.SetDefined(unit, name, false);
    } else if (key == "process") {
        std::istringstream in(value);
        std::string pv, sp, rate;
        if (!(in >> pv >> sp >> rate)) throw std::invalid_argument("process = PV SP RATE expected");
        sim.SetProcess(unit, pv, sp, Real(rate));
    } else {
        // Any other key is taken as an item name and its value as text, as in "P12 = 250".
        sim.SetText(unit, key, value);
    }
}

}  // namespace

void LoadConfig(Simulator &sim, std::istream &in) {
    std::string raw;
    int lineNo = 0;
    // Units named by the latest header. Once a header has been seen, every KEY = VALUE line goes
    // to units, so global settings are accepted only before the first [unit].
    std::vector<int> units;
    while (std::getline(in, raw)) {
        ++lineNo;
        try {
            std::string line = Trim(raw);
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line.front() == '[') {
                if (line.back() != ']') throw std::invalid_argument("']' missing");
                std::istringstream head(line.substr(1, line.size() - 2));
                std::string word, range;
                if (!(head >> word >> range) || word != "unit")
                    throw std::invalid_argument("[unit N] expected");
                // "[unit 1-4]" gives lo 1 and hi 4, with hi checked from lo to 99, so "4-2" fails;
                // "[unit -3]" leaves an empty lower bound and fails.
                std::size_t dash = range.find('-');
                long lo = Integer(range.substr(0, dash), 0, 99);
                long hi = dash == std::string::npos ? lo : Integer(range.substr(dash + 1), lo, 99);
                units.clear();
                for (long u = lo; u <= hi; ++u) {
                    units.push_back(static_cast<int>(u));
                    sim.AddUnit(static_cast<int>(u));
                }
                continue;
            }
            std::size_t eq = line.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("KEY = VALUE expected");
            std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
            if (!units.empty()) {
                for (int u : units) ApplyUnitLine(sim, u, key, value);
                continue;
            }
            // Each global key reads the current timing, may change one field and writes it all
            // back below; keys that do not touch timing write it back unchanged.
            LineTiming t = sim.Timing();
            if (key == "baud") {
                t.baud = static_cast<int>(Integer(value, 50, 4000000));
            } else if (key == "format") {
                t.SetFormat(value);
            } else if (key == "pace") {
                t.pace = Switch(value);
            } else if (key == "turnaround") {
                // Milliseconds, possibly fractional, stored in microseconds: "2.5" gives 2500.
                t.turnaround = std::chrono::microseconds(std::lround(Real(value) * 1000.0));
            } else if (key == "restart") {
                sim.SetRestartTime(std::chrono::milliseconds(Integer(value, 0, 3600000)));
            } else if (key == "seed") {
                sim.Seed(std::stoull(value));
            } else if (key == "fault") {
                sim.AddFault(value);
            } else if (key == "transcript") {
                sim.SetTranscriptFile(value);
            } else {
                throw std::invalid_argument("unknown setting '" + key + "' outside [unit]");
            }
            sim.SetTiming(t);
        } catch (const std::exception &e) {
            throw std::invalid_argument("line " + std::to_string(lineNo) + ": " + e.what());
        }
    }
}

void LoadConfigFile(Simulator &sim, const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read " + path);
    try {
        LoadConfig(sim, in);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(path + ": " + e.what());
    }
}

void ApplySetting(Simulator &sim, std::string_view text) {
    // Both positions are first occurrences. For "2:RX=1234 5678" the unit is "2", the item "RX"
    // and the value "1234 5678". An '=' before the first ':' is refused, but a ':' may appear in
    // the value.
    std::size_t colon = text.find(':'), eq = text.find('=');
    if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) {
        throw std::invalid_argument("UNIT:ITEM=VALUE expected, not '" + std::string(text) + "'");
    }
    int unit = static_cast<int>(Integer(Trim(text.substr(0, colon)), 0, 99));
    sim.AddUnit(unit);
    ApplyUnitLine(sim, unit, Trim(text.substr(colon + 1, eq - colon - 1)),
                  Trim(text.substr(eq + 1)));
}

}  // namespace tclink::sim
