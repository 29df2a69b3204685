/*
 * Holds the state of each simulated unit, numbered 0 to 99, and answers host request lines from
 * it. A unit has cells for parameters and special commands 0 to 99 and a table of cells keyed by
 * letters and data code. Each cell has its characters, read-only and defined flags and a write
 * count. Handle checks the unit, restart silence, trailer and FCS, then passes the frame body to
 * HandleParam or HandleTable, which return a Reply frame without its trailer. Configuration
 * setters edit the same cells, AdvanceUnit moves a process value toward its set point over time,
 * and Dump writes everything back in configuration form.
 */
#include "sim_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim_codec.h"

namespace tclink::sim {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The caller must have checked both characters are digits; "12" gives 12.
int TwoDigits(std::string_view s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// Callers check IsHex first; lower- and upper-case hex digits are both read.
int HexByte(char hi, char lo) {
    auto v = [](char c) { return IsDigit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10); };
    return v(hi) * 16 + v(lo);
}

std::string Hex2(int v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// Key of a table cell: letters "RS" with data code 1 give "RS1". The code is written as one
// character.
std::string TableKey(std::string_view letters, int dataCode) {
    return std::string(letters) + static_cast<char>('0' + dataCode);
}

// Items of write-only commands carry letters that only FindWrite knows.
const Command *CommandOf(const Item &item) {
    if (const Command *c = FindRead(item.letters, item.number)) return c;
    return FindWrite(item.letters, item.number);
}

// A value field or group of them as a configuration value.
std::string FormatData(std::string_view data) {
    // Anything that is not whole four-character groups is written quoted, as raw characters.
    if (data.empty() || data.size() % 4 != 0) return "\"" + std::string(data) + "\"";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 4) {
        std::string_view g = data.substr(i, 4);
        std::string text;
        // "0250F005" gives "250 -5", which SetText turns back into the same characters through
        // EncodeValue.
        if (IsDecimalField(g)) {
            text = std::to_string(*DecodeValue(g));
        } else if (IsValueField(g) && g.find_first_of("abcdef") == std::string_view::npos) {
            text = "0x" + std::string(g);
        } else {
            return "\"" + std::string(data) + "\"";
        }
        out += (i == 0 ? "" : " ") + text;
    }
    return out;
}

// "P0-P3 P7 RS1" from a sorted list of items.
std::string FormatList(const std::vector<Item> &items) {
    std::string out;
    for (std::size_t i = 0; i < items.size();) {
        std::size_t j = i;
        // Only parameter and special numbers form ranges; table items are always listed one by
        // one.
        if (items[i].kind != Item::Kind::kTable) {
            while (j + 1 < items.size() && items[j + 1].kind == items[i].kind &&
                   items[j + 1].number == items[j].number + 1) {
                ++j;
            }
        }
        if (!out.empty()) out += ' ';
        out += items[i].Name();
        if (j > i) out += "-" + items[j].Name();
        i = j + 1;
    }
    // No items give "none", which ItemList reads back as an empty list.
    return out.empty() ? "none" : out;
}

}  // namespace

Item Item::Parse(std::string_view name) {
    auto bad = [&]() -> Item {
        throw std::invalid_argument("unknown item '" + std::string(name) + "'");
    };
    // Two or three characters, P or S then digits: "P5", "P05" and "S12" are numbered items.
    // "P123" is neither numbered nor a table name, so it fails.
    if ((name.size() == 2 || name.size() == 3) && (name[0] == 'P' || name[0] == 'S') &&
        IsDigit(name[1]) && (name.size() == 2 || IsDigit(name[2]))) {
        Item it;
        it.kind = name[0] == 'P' ? Kind::kParam : Kind::kSpecial;
        it.number = name.size() == 2 ? name[1] - '0' : TwoDigits(name.substr(1));
        return it;
    }
    // Table names are two letters with an optional data code digit 1 to 9 that defaults to 1, so
    // "RS" means RS with code 1.
    if (name.size() != 2 && !(name.size() == 3 && name[2] >= '1' && name[2] <= '9')) return bad();
    std::string_view letters = name.substr(0, 2);
    int dataCode = name.size() == 3 ? name[2] - '0' : 1;
    Item it;
    it.kind = Kind::kTable;
    it.number = dataCode;
    // Read letters name their own cell.
    if (FindRead(letters, dataCode)) {
        it.letters = std::string(letters);
        return it;
    }
    if (!FindWrite(letters, dataCode)) return bad();
    // A write command stores what the read command with the same write
    // letters reads; the six without read access keep their own letters.
    it.letters = std::string(letters);
    // The matching read command has the same data code and these letters as its write letters.
    for (const Command &c : Commands()) {
        if ((c.access & kRead) && c.dataCode == dataCode && WriteLetters(c) == letters) {
            it.letters = std::string(c.read, 2);
            break;
        }
    }
    return it;
}

// Numbers are written without leading zeros, so "P05" comes back as "P5"; table items are letters
// and code, e.g. "RS1".
std::string Item::Name() const {
    switch (kind) {
        case Kind::kParam:
            return "P" + std::to_string(number);
        case Kind::kSpecial:
            return "S" + std::to_string(number);
        case Kind::kTable:
            break;
    }
    return TableKey(letters, number);
}

void Model::AddUnit(int unit) {
    if (unit < 0 || unit > 99) throw std::invalid_argument("unit numbers are 0 to 99");
    // Adding a unit that already exists keeps its current state.
    if (units_.count(unit)) return;
    Unit u;
    for (Cell &c : u.params) c.data = "0000";
    for (Cell &c : u.specials) c.data = "0000";
    for (const Command &c : Commands()) {
        // Table cells are keyed through Item::Parse, the same path that requests and configuration
        // use to look them up. A command with no digits gets an empty cell.
        Item it = Item::Parse(TableKey(
            (c.access & kRead) ? std::string_view(c.read, 2) : WriteLetters(c), c.dataCode));
        u.table[TableKey(it.letters, it.number)].data.assign(static_cast<std::size_t>(c.digits),
                                                             '0');
    }
    // A new unit starts with P0 at 20 and read-only, P1 at 100, and a process moving P0 toward P1
    // at the default rate.
    u.params[0].data = EncodeValue(20);
    u.params[0].readOnly = true;
    u.params[1].data = EncodeValue(100);
    u.pv = Item::Parse("P0");
    u.sp = Item::Parse("P1");
    u.rate = kDefaultRate;
    units_.emplace(unit, std::move(u));
}

void Model::RemoveUnit(int unit) { units_.erase(unit); }

bool Model::HasUnit(int unit) const { return units_.count(unit) != 0; }

std::vector<int> Model::Units() const {
    std::vector<int> out;
    for (const auto &entry : units_) out.push_back(entry.first);
    return out;
}

Model::Unit &Model::GetUnit(int unit) {
    auto it = units_.find(unit);
    if (it == units_.end()) throw std::invalid_argument("no unit " + std::to_string(unit));
    return it->second;
}

const Model::Unit &Model::GetUnit(int unit) const {
    // The const version shares the lookup; both throw invalid_argument for a unit that was never
    // added.
    return const_cast<Model *>(this)->GetUnit(unit);
}

Model::Cell &Model::CellOf(Unit &u, const Item &item) {
    switch (item.kind) {
        case Item::Kind::kParam:
            // at() throws std::out_of_range for numbers past the array and for table keys the unit
            // has no cell for.
            return u.params.at(static_cast<std::size_t>(item.number));
        case Item::Kind::kSpecial:
            return u.specials.at(static_cast<std::size_t>(item.number));
        case Item::Kind::kTable:
            break;
    }
    return u.table.at(TableKey(item.letters, item.number));
}

const Model::Cell &Model::CellOf(const Unit &u, const Item &item) {
    return CellOf(const_cast<Unit &>(u), item);
}

// Table items hold their command's digit count; an item that no command knows holds nothing.
std::size_t Model::Width(const Item &item) {
    if (item.kind != Item::Kind::kTable) return 4;
    const Command *c = CommandOf(item);
    return c ? static_cast<std::size_t>(c->digits) : 0;
}

void Model::SetRaw(int unit, const Item &item, std::string_view data) {
    // The data must fill the cell exactly; nothing is padded here.
    if (data.size() != Width(item)) {
        throw std::invalid_argument(item.Name() + " holds " + std::to_string(Width(item)) +
                                    " characters");
    }
    CellOf(GetUnit(unit), item).data = std::string(data);
}

void Model::SetValue(int unit, const Item &item, int value, int group) {
    Cell &cell = CellOf(GetUnit(unit), item);
    // Groups are four characters each: group 1 of an eight-character cell is characters 4 to 7.
    if (group < 0 || static_cast<std::size_t>(group + 1) * 4 > cell.data.size()) {
        throw std::invalid_argument(item.Name() + " has no value group " + std::to_string(group));
    }
    // Only values that have a decimal, F or A field are accepted here.
    if (value < -1999 || value > 9999) {
        throw std::invalid_argument(std::to_string(value) +
                                    " has no decimal value field; give it in hex");
    }
    cell.data.replace(static_cast<std::size_t>(group) * 4, 4, EncodeValue(value));
}

void Model::SetText(int unit, const Item &item, std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    // Quoted text is stored as it stands, so it must have the item's full width.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        SetRaw(unit, item, text.substr(1, text.size() - 2));
        return;
    }
    // Unquoted values fill four-character groups from the left over an all-'0' cell: "12" on an
    // eight-character item gives "00120000". Values beyond the width fail.
    std::string data(Width(item), '0');
    std::istringstream in{std::string(text)};
    std::string token;
    std::size_t pos = 0;
    while (in >> token) {
        if (pos + 4 > data.size())
            throw std::invalid_argument("too many values for " + item.Name());
        std::string field;
        std::size_t used = 0;
        long v = 0;
        try {
            // "0xFA" gives "00FA". Hex is limited to 0..FFFF, and decimal to -1999..9999, the
            // range that has decimal, F or A fields.
            if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
                v = std::stol(token.substr(2), &used, 16);
                // Counts the two prefix characters as used, so the whole-token check below holds.
                used += 2;
                if (v < 0 || v > 0xFFFF) throw std::out_of_range(token);
                char buf[8];
                std::snprintf(buf, sizeof buf, "%04lX", v);
                field = buf;
            } else {
                v = std::stol(token, &used, 10);
                if (v < -1999 || v > 9999) throw std::out_of_range(token);
                field = EncodeValue(static_cast<int>(v));
            }
        } catch (const std::logic_error &) {
            throw std::invalid_argument("bad value '" + token + "' for " + item.Name());
        }
        if (used != token.size())
            throw std::invalid_argument("bad value '" + token + "' for " + item.Name());
        data.replace(pos, 4, field);
        pos += 4;
    }
    if (pos == 0) throw std::invalid_argument("no value for " + item.Name());
    SetRaw(unit, item, data);
}

std::string Model::Raw(int unit, const Item &item) const {
    return CellOf(GetUnit(unit), item).data;
}

std::optional<int> Model::Value(int unit, const Item &item, int group) const {
    const std::string &data = CellOf(GetUnit(unit), item).data;
    // A group outside the cell gives no value instead of throwing; a missing unit or item still
    // throws.
    if (group < 0 || static_cast<std::size_t>(group + 1) * 4 > data.size()) return std::nullopt;
    return DecodeValue(std::string_view(data).substr(static_cast<std::size_t>(group) * 4, 4));
}

void Model::SetReadOnly(int unit, const Item &item, bool readOnly) {
    CellOf(GetUnit(unit), item).readOnly = readOnly;
}

void Model::SetDefined(int unit, const Item &item, bool defined) {
    CellOf(GetUnit(unit), item).defined = defined;
}

unsigned Model::Writes(int unit, const Item &item) const {
    return CellOf(GetUnit(unit), item).writes;
}

void Model::SetProcess(int unit, const Item &pv, const Item &sp, double rate) {
    Unit &u = GetUnit(unit);
    // Only the first four characters of each are used, so both items need at least one value
    // group.
    if (Width(pv) < 4 || Width(sp) < 4)
        throw std::invalid_argument("process items must hold a value");
    if (!(rate >= 0.0)) throw std::invalid_argument("process rate must be 0 or more");
    u.pv = pv;
    u.sp = sp;
    u.rate = rate;
    // Tracking stops, so the next advance starts over from the value held in the PV cell.
    u.tracking = false;
}

bool Model::Restarting(int unit, Clock::time_point now) const {
    return now < GetUnit(unit).silentUntil;
}

void Model::AdvanceUnit(Unit &u, Clock::time_point now) {
    // A zero rate stops tracking; the PV cell keeps whatever it holds.
    if (u.rate <= 0.0) {
        u.tracking = false;
        return;
    }
    Cell &pv = CellOf(u, u.pv);
    std::optional<int> target = DecodeValue(std::string_view(CellOf(u, u.sp).data).substr(0, 4));
    std::string_view held = std::string_view(pv.data).substr(0, 4);
    std::optional<int> current = DecodeValue(held);
    // If PV or SP is not a value field, nothing changes.
    if (!target || !current) return;
    // Start over from the held value when it was set from outside.
    if (!u.tracking || held != EncodeValue(static_cast<int>(std::lround(u.pvExact)))) {
        u.pvExact = *current;
        u.tracking = true;
        u.lastAdvance = now;
        return;
    }
    double dt = std::chrono::duration<double>(now - u.lastAdvance).count();
    // A clock that has not moved, or has moved back, changes nothing and keeps the last time.
    if (dt <= 0.0) return;
    u.lastAdvance = now;
    // Moves at most rate times seconds toward the set point, without overshooting. With PV 20, SP
    // 100 and rate 1.5, 0.2 s gives 20.3, still shown as "0020", so the fraction carries on; 2 s
    // later it is 23.3, shown as "0023".
    double step = u.rate * dt;
    u.pvExact += std::clamp(*target - u.pvExact, -step, step);
    pv.data.replace(0, 4, EncodeValue(static_cast<int>(std::lround(u.pvExact))));
}

void Model::Advance(Clock::time_point now) {
    for (auto &entry : units_) AdvanceUnit(entry.second, now);
}

namespace {

// An error answer in the layout of the request, when enough of it came.
Reply ErrorReply(Reply r, std::string_view body, const char *endCode, std::string note) {
    r.note = std::move(note);
    std::string head(body.substr(0, 3));
    // With a class digit and two parameter digits, the answer is '@', unit, class, parameter, end
    // code and "0000"; with two letters, it is '@', unit, letters and end code. Otherwise the
    // reply comes back without being marked answered, so nothing is sent.
    if (r.request.classDigit != 0 && r.request.param >= 0) {
        r.frame = head + std::string(body.substr(3, 3)) + endCode + "0000";
    } else if (r.request.table()) {
        r.frame = head + r.request.letters + endCode;
    } else {
        r.note += "; too short to answer";
        return r;
    }
    r.answered = true;
    return r;
}

Reply Undefined(Reply r, std::string_view body, std::string note) {
    // IC answers carry no end code: '@', the unit digits and "IC".
    r.frame = std::string(body.substr(0, 3)) + "IC";
    r.answered = true;
    r.note = std::move(note);
    return r;
}

Reply Answer(Reply r, std::string frame) {
    r.frame = std::move(frame);
    r.answered = true;
    return r;
}

}  // namespace

Reply Model::Handle(std::string_view line, Clock::time_point now) {
    Reply r;
    // The request starts at the last '@', so anything received before it, such as noise, is
    // skipped.
    std::size_t at = line.rfind('@');
    if (at == std::string_view::npos) {
        r.note = "no '@': ignored";
        return r;
    }
    std::string_view text = line.substr(at);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() < 3 || !IsDigit(text[1]) || !IsDigit(text[2])) {
        r.note = "no unit number: ignored";
        return r;
    }
    r.request.unit = TwoDigits(text.substr(1));
    auto found = units_.find(r.request.unit);
    // Unknown units, and units still inside their restart time, give no answer, only a note, as if
    // the line were silent.
    if (found == units_.end()) {
        r.note = "unit " + std::to_string(r.request.unit) + " is not on the line";
        return r;
    }
    Unit &u = found->second;
    if (now < u.silentUntil) {
        r.note = "unit " + std::to_string(r.request.unit) + " is restarting";
        return r;
    }
    // The process is brought up to date first, so a PV read sees its value at this moment.
    AdvanceUnit(u, now);

    std::size_t n = text.size();
    // A trailer is two hex digits and '*' after at least three characters. The FCS is checked over
    // everything before it, starting from '@'.
    bool trailer = n >= 6 && text[n - 1] == '*' && IsHex(text[n - 3]) && IsHex(text[n - 2]);
    std::string_view body = trailer ? text.substr(0, n - 3) : text;
    // The request fields are read before the trailer and FCS checks, so that those error answers
    // can echo the request's layout.
    if (body.size() > 3 && IsDigit(body[3])) {
        r.request.classDigit = body[3];
        if (body.size() >= 6 && IsDigit(body[4]) && IsDigit(body[5]))
            r.request.param = TwoDigits(body.substr(4));
    } else if (body.size() >= 5) {
        r.request.letters = std::string(body.substr(3, 2));
    }
    if (!trailer) return ErrorReply(r, body, kEndFormat, "no FCS trailer");
    int sent = HexByte(text[n - 3], text[n - 2]);
    if (sent != Fcs(body)) {
        return ErrorReply(r, body, kEndFcs, "FCS " + Hex2(sent) + " should be " + Hex2(Fcs(body)));
    }
    // A digit after the unit means a parameter frame; otherwise it is a table frame.
    if (r.request.classDigit != 0) return HandleParam(u, body, r, now);
    return HandleTable(u, body, r);
}

Reply Model::HandleParam(Unit &u, std::string_view body, Reply r, Clock::time_point now) {
    // A parameter frame is '@', two unit digits, the class digit, two parameter digits and a
    // four-character field: 10 characters before the trailer.
    if (body.size() != 10 || r.request.param < 0) {
        return ErrorReply(r, body, kEndFormat,
                          "parameter frame of " + std::to_string(body.size()) + " characters");
    }
    const std::string head(body.substr(0, 6));
    const std::string_view field = body.substr(6, 4);
    const int p = r.request.param;
    switch (r.request.classDigit) {
        case '1': {
            // The parameter number came from two digits, so it is 0 to 99.
            const Cell &cell = u.params[static_cast<std::size_t>(p)];
            if (!cell.defined) return Undefined(r, body, "no parameter " + std::to_string(p));
            // A read must carry "0000" as its field.
            if (field != "0000") return ErrorReply(r, body, kEndFormat, "read carries a value");
            return Answer(r, head + kEndOk + cell.data);
        }
        case '2': {
            Cell &cell = u.params[static_cast<std::size_t>(p)];
            if (!cell.defined) return Undefined(r, body, "no parameter " + std::to_string(p));
            if (cell.readOnly)
                return ErrorReply(r, body, kEndNotExecutable, "parameter is read-only");
            if (!IsValueField(field)) return ErrorReply(r, body, kEndFormat, "bad value field");
            cell.data = std::string(field);
            ++cell.writes;
            return Answer(r, head + kEndOk + cell.data);
        }
        case '3': {
            // S11 resets the unit whatever its cell holds: the answer echoes the field, and Handle
            // then ignores the unit until restart_ has passed.
            if (p == 11) {
                u.silentUntil = now + restart_;
                r.note = "reset: silent for " + std::to_string(restart_.count()) + " ms";
                return Answer(r, head + kEndOk + std::string(field));
            }
            Cell &cell = u.specials[static_cast<std::size_t>(p)];
            if (!cell.defined) return Undefined(r, body, "no special command " + std::to_string(p));
            if (cell.readOnly) {
                // A read-only special command only reports; 0 to 2 select, not set.
                if (field == "0000" || field == "0001" || field == "0002")
                    return Answer(r, head + kEndOk + cell.data);
                return ErrorReply(r, body, kEndNotExecutable, "special command is read-only");
            }
            if (!IsValueField(field)) return ErrorReply(r, body, kEndFormat, "bad value field");
            cell.data = std::string(field);
            ++cell.writes;
            return Answer(r, head + kEndOk + cell.data);
        }
        // Classes other than 1, 2 and 3 are answered with IC.
        default:
            return Undefined(r, body, std::string("no class ") + r.request.classDigit);
    }
}

Reply Model::HandleTable(Unit &u, std::string_view body, Reply r) {
    // A table frame is '@', unit, two letters and a two-digit data code, 7 characters in all, or
    // 11 with four data characters.
    if ((body.size() != 7 && body.size() != 11) || !IsDigit(body[5]) || !IsDigit(body[6])) {
        return ErrorReply(r, body, kEndFormat,
                          "command frame of " + std::to_string(body.size()) + " characters");
    }
    const std::string head(body.substr(0, 5));
    const std::string_view letters = body.substr(3, 2);
    const int dataCode = TwoDigits(body.substr(5, 2));
    const std::string_view data = body.substr(7);
    // Readable letters are looked up directly, because AddUnit keys every readable command under
    // its read letters.
    if (FindRead(letters, dataCode)) {
        if (!data.empty()) return ErrorReply(r, body, kEndFormat, "read carries data");
        const Cell &cell = u.table.at(TableKey(letters, dataCode));
        if (!cell.defined) return Undefined(r, body, "command not available");
        return Answer(r, head + kEndOk + cell.data);
    }
    const Command *w = FindWrite(letters, dataCode);
    if (!w) return Undefined(r, body, "unknown command");
    // A write's data must match its command's digit count; commands with no digits carry none and
    // are only counted.
    if (data.size() != static_cast<std::size_t>(w->digits)) {
        return ErrorReply(r, body, kEndFormat,
                          "write needs " + std::to_string(w->digits) + " data characters");
    }
    // Item::Parse maps the write letters to the cell of the read command they write.
    Cell &cell = CellOf(u, Item::Parse(TableKey(letters, dataCode)));
    if (!cell.defined) return Undefined(r, body, "command not available");
    if (cell.readOnly) return ErrorReply(r, body, kEndNotExecutable, "command is read-only");
    if (!data.empty() && !IsValueField(data))
        return ErrorReply(r, body, kEndFormat, "bad value field");
    if (!data.empty()) cell.data = std::string(data);
    ++cell.writes;
    // Write answers carry only the end code.
    return Answer(r, head + kEndOk);
}

std::string Model::Dump() const {
    std::ostringstream out;
    for (const auto &[number, u] : units_) {
        out << "[unit " << number << "]\n";
        // For each unit this writes the header, the process line, every cell that holds something,
        // then the readonly, absent and write-count lines.
        out << "process = " << u.pv.Name() << ' ' << u.sp.Name() << ' ' << u.rate << '\n';
        std::vector<Item> readOnly, absent;
        std::vector<std::string> written;
        auto visit = [&](const Item &item, const Cell &cell) {
            // Cells holding only '0' characters are left out.
            if (cell.data.find_first_not_of('0') != std::string::npos) {
                out << item.Name() << " = " << FormatData(cell.data) << '\n';
            }
            if (cell.readOnly) readOnly.push_back(item);
            if (!cell.defined) absent.push_back(item);
            // Write counts go into a '#' line, which LoadConfig skips as a comment.
            if (cell.writes) written.push_back(item.Name() + " " + std::to_string(cell.writes));
        };
        for (int kind = 0; kind < 2; ++kind) {
            for (int p = 0; p < 100; ++p) {
                Item item;
                item.kind = kind == 0 ? Item::Kind::kParam : Item::Kind::kSpecial;
                item.number = p;
                visit(item, kind == 0 ? u.params[static_cast<std::size_t>(p)]
                                      : u.specials[static_cast<std::size_t>(p)]);
            }
        }
        // Table keys parse back to the same key, since they were built through Item::Parse.
        for (const auto &[key, cell] : u.table) visit(Item::Parse(key), cell);
        // readonly is written even when it is "none", because loading it clears every read-only
        // flag before setting the listed ones.
        out << "readonly = " << FormatList(readOnly) << '\n';
        if (!absent.empty()) out << "absent = " << FormatList(absent) << '\n';
        if (!written.empty()) {
            out << "# writes:";
            for (const std::string &w : written) out << ' ' << w;
            out << '\n';
        }
    }
    return out.str();
}

}  // namespace tclink::sim
