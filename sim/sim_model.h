// The controllers on the simulated line: their values and how each unit
// answers a request frame.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tclink::sim {

using Clock = std::chrono::steady_clock;

// Names one value store of a unit.
//   "P12"  parameter 12 (read with class digit 1, written with class digit 2)
//   "S5"   special-command parameter 5 (class digit 3)
//   "RS", "RS1", "R%2", "AP"  a table command by letters and data code
//          (default 1). Write letters name the store their read letters
//          read: "WS" is "RS1", "W%2" is "R%2".
struct Item {
    enum class Kind { kParam, kSpecial, kTable };
    Kind kind = Kind::kParam;
    int number = 0;       // parameter number, or data code of a table command
    std::string letters;  // table commands: the letters of the store

    // Throws std::invalid_argument for a name that addresses nothing.
    static Item Parse(std::string_view name);
    std::string Name() const;  // canonical: "P12", "S5", "RS1"
    bool operator==(const Item &o) const {
        return kind == o.kind && number == o.number && letters == o.letters;
    }
};

// What could be read from a request, for fault selection and error replies.
struct RequestInfo {
    int unit = -1;
    char classDigit = 0;  // '1', '2', '3' for parameter frames, 0 otherwise
    int param = -1;       // parameter number of a parameter frame
    std::string letters;  // command letters of a table frame
    bool table() const { return !letters.empty(); }
};

// A unit's answer to one request line.
struct Reply {
    bool answered = false;
    std::string frame;  // reply without FCS, "*" and CR
    RequestInfo request;
    std::string note;  // why nothing or an error was answered
};

// End codes a unit answers with.
inline constexpr const char *kEndOk = "00";
inline constexpr const char *kEndNotExecutable = "0D";  // write to a read-only item
inline constexpr const char *kEndFcs = "13";            // FCS does not match
inline constexpr const char *kEndFormat = "14";         // malformed request

class Model {
public:
    // Parameter 0 holds the process value of a new unit and moves toward
    // the set point in parameter 1 at this many units per second.
    static constexpr double kDefaultRate = 1.0;

    // A new unit: every item defined and zero, except P0 = 20 (read-only,
    // the process value) and P1 = 100 (its set point).
    void AddUnit(int unit);
    void RemoveUnit(int unit);
    bool HasUnit(int unit) const;
    std::vector<int> Units() const;

    // Item access; each throws std::invalid_argument for an unknown unit or
    // a value that does not fit the item. Sets bypass the read-only mark.
    // Items keep the characters of their value fields as written.
    void SetRaw(int unit, const Item &item, std::string_view data);
    // A number with a decimal value field, -1999 to 9999, into group `group`
    // of four characters.
    void SetValue(int unit, const Item &item, int value, int group = 0);
    // Text of a configuration line: decimal numbers (-1999 to 9999) and hex
    // words ("0x00FA") fill the groups of four characters in turn;
    // "\"12345\"" gives the raw characters.
    void SetText(int unit, const Item &item, std::string_view text);
    std::string Raw(int unit, const Item &item) const;
    std::optional<int> Value(int unit, const Item &item, int group = 0) const;
    void SetReadOnly(int unit, const Item &item, bool readOnly);
    void SetDefined(int unit, const Item &item, bool defined);
    unsigned Writes(int unit, const Item &item) const;

    // The process value `pv` approaches the value of `sp` at `rate` units per
    // second; a rate of 0 holds it still.
    void SetProcess(int unit, const Item &pv, const Item &sp, double rate);

    void SetRestartTime(std::chrono::milliseconds t) { restart_ = t; }
    std::chrono::milliseconds RestartTime() const { return restart_; }
    bool Restarting(int unit, Clock::time_point now) const;

    // Moves every process value to where it stands at `now`.
    void Advance(Clock::time_point now);

    // Answers one request line: the bytes up to and including CR, possibly
    // with noise before the "@".
    Reply Handle(std::string_view line, Clock::time_point now);

    // The units in configuration-file form.
    std::string Dump() const;

private:
    struct Cell {
        std::string data;
        bool defined = true;
        bool readOnly = false;
        unsigned writes = 0;
    };
    struct Unit {
        std::array<Cell, 100> params;
        std::array<Cell, 100> specials;
        std::map<std::string, Cell> table;  // key: letters and data code digit
        Item pv, sp;
        double rate = 0.0;
        double pvExact = 0.0;
        bool tracking = false;
        Clock::time_point lastAdvance{};
        Clock::time_point silentUntil{};
    };

    Unit &GetUnit(int unit);
    const Unit &GetUnit(int unit) const;
    static Cell &CellOf(Unit &u, const Item &item);
    static const Cell &CellOf(const Unit &u, const Item &item);
    static std::size_t Width(const Item &item);
    static void AdvanceUnit(Unit &u, Clock::time_point now);
    Reply HandleParam(Unit &u, std::string_view body, Reply r, Clock::time_point now);
    Reply HandleTable(Unit &u, std::string_view body, Reply r);

    std::map<int, Unit> units_;
    std::chrono::milliseconds restart_{1000};
};

}  // namespace tclink::sim
