// The configuration file of tclink serve, in TOML:
//
//   listen = "127.0.0.1"        # optional, like the command-line options
//   http_port = 8080
//   window = "1h"
//   [mqtt]
//   broker = "broker.plant:1883"
//   prefix = "plant"
//   [[line]]
//   name = "oven"
//   port = "ttyUSB0"
//   interval = "1s"
//   gates = ["0105=oven process value", "0106=oven set point"]
//   allow_write = ["0106"]
//
// Each [[line]] is polled by a thread of its own through its own driver
// instance. Unknown keys are refused, so that a misspelt one is not lost.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <set>

#include "serve.h"

namespace tclink::tool::serve {
namespace {

// Reads the TOML configuration of tclink serve into ServeOptions. LoadConfigFile parses the file,
// then reads the top table, the optional [mqtt] table and each [[line]] table through a Reader of
// its own. Every Get, Text, Texts, Table or Known call records its key, so RefuseUnknownKeys,
// called after a table's last read, rejects any key no call asked for. Errors are thrown as
// Failure(kExitUsage) with the file, line and column that Where takes from the offending node.
// ParseSpan and CheckLineName check times and line names.
std::string Where(const std::string &path, const toml::source_region &region) {
    return fmt::format("{}:{}:{}", path, region.begin.line, region.begin.column);
}

class Reader {
public:
    // Keeps references to path and table, so both must outlive the Reader.
    Reader(const std::string &path, const toml::table &table, std::string context)
        : path_(path), table_(table), context_(std::move(context)) {}

    // An absent key gives nullopt. A key of the wrong type throws, naming kind.
    template <typename T>
    std::optional<T> Get(const char *key, const char *kind) {
        known_.insert(key);
        const toml::node *node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        if (auto value = node->value<T>()) return *value;
        throw Failure(kExitUsage, fmt::format("{}: '{}'{} must be {}", Where(path_, node->source()),
                                              key, context_, kind));
    }

    // Marks a key that is read by other means, so RefuseUnknownKeys accepts it.
    void Known(const char *key) { known_.insert(key); }

    // Fallback covers only an absent key; a value that is not text still throws.
    std::string Text(const char *key, const std::string &fallback = "") {
        return Get<std::string>(key, "text in quotes").value_or(fallback);
    }

    // An absent key gives an empty list. A non-array, or any entry that is not text, throws.
    std::vector<std::string> Texts(const char *key) {
        known_.insert(key);
        std::vector<std::string> out;
        const toml::node *node = table_.get(key);
        if (node == nullptr) return out;
        const toml::array *array = node->as_array();
        if (array == nullptr) {
            throw Failure(kExitUsage,
                          fmt::format("{}: '{}'{} must be a list such as [\"0105\", \"0106\"]",
                                      Where(path_, node->source()), key, context_));
        }
        for (const auto &item : *array) {
            auto text = item.value<std::string>();
            if (!text) {
                throw Failure(kExitUsage,
                              fmt::format("{}: the entries of '{}'{} must be text in quotes",
                                          Where(path_, item.source()), key, context_));
            }
            out.push_back(*text);
        }
        return out;
    }

    // An absent key gives nullptr.
    const toml::table *Table(const char *key) {
        known_.insert(key);
        const toml::node *node = table_.get(key);
        if (node == nullptr) return nullptr;
        if (const toml::table *table = node->as_table()) return table;
        throw Failure(kExitUsage, fmt::format("{}: '{}' must be a table [{}]",
                                              Where(path_, node->source()), key, key));
    }

    // Must come after every read of its table, since only keys read so far count as known. An
    // empty context is shown as "at the top".
    void RefuseUnknownKeys() const {
        for (const auto &[key, node] : table_) {
            if (known_.count(std::string(key.str())) == 0) {
                throw Failure(kExitUsage,
                              fmt::format("{}: unknown key '{}'{}", Where(path_, node.source()),
                                          key.str(), context_.empty() ? " at the top" : context_));
            }
        }
    }

private:
    const std::string &path_;
    const toml::table &table_;
    std::string context_;
    std::set<std::string> known_;
};

// An absent value gives 0. Values below 0 or above 0xFFFFFFFF, such as -1 or 4294967296, throw.
unsigned Unsigned(const std::optional<int64_t> &value, const std::string &what) {
    if (value && (*value < 0 || *value > 0xFFFFFFFFLL)) {
        throw Failure(kExitUsage, fmt::format("{} {} is out of range", what, *value));
    }
    return static_cast<unsigned>(value.value_or(0));
}

}  // namespace

// A trailing m or h is stripped, and the rest goes to ParseDuration and is multiplied by 60 or
// 3600: "10m" is ParseDuration("10") times 60. "10ms" ends in 's', and a lone "m" is too short, so
// both go straight to ParseDuration. An inner Failure is replaced by one that quotes the whole
// text.
std::chrono::milliseconds ParseSpan(const std::string &text, const char *what) {
    const bool minutes = text.size() > 1 && text.back() == 'm';
    const bool hours = text.size() > 1 && text.back() == 'h';
    if (!minutes && !hours) return ParseDuration(text, what);
    try {
        const auto seconds = ParseDuration(text.substr(0, text.size() - 1), what);
        return seconds * (hours ? 3600 : 60);
    } catch (const Failure &) {
        throw Failure(kExitUsage,
                      fmt::format("{} '{}' is not a time such as 90s, 10m or 1h", what, text));
    }
}

// An empty name and any character outside the listed set are refused.
void CheckLineName(const std::string &name) {
    if (name.empty() || name.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
                            std::string::npos) {
        throw Failure(
            kExitUsage,
            fmt::format("the line name '{}' may hold letters, digits, '_', '.' and '-' only "
                        "(it becomes part of MQTT topics and metric labels)",
                        name));
    }
}

void LoadConfigFile(const std::string &path, ServeOptions &options) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &error) {
        throw Failure(kExitUsage,
                      fmt::format("{}: {}", Where(path, error.source()), error.description()));
    }
    Reader top(path, root, "");
    if (auto listen = top.Get<std::string>("listen", "text in quotes")) options.listen = *listen;
    if (auto port = top.Get<int64_t>("http_port", "a number")) {
        // 0 is accepted; only values outside 0 to 65535 are refused.
        if (*port < 0 || *port > 65535)
            throw Failure(kExitUsage, fmt::format("{}: http_port {} is not a port", path, *port));
        options.port = static_cast<int>(*port);
    }
    if (auto window = top.Get<std::string>("window", "a time such as \"1h\" or \"600s\"")) {
        options.window = ParseSpan(*window, "the window");
    }
    if (auto token = top.Get<std::string>("token", "text in quotes")) options.token = *token;
    if (const toml::table *mqtt = top.Table("mqtt")) {
        Reader m(path, *mqtt, " in [mqtt]");
        if (auto broker = m.Get<std::string>("broker", "HOST:PORT in quotes"))
            ParseBrokerAddress(*broker, options.mqtt);
        // Passing the current value as fallback keeps what options already holds when the key is
        // absent.
        options.mqtt.prefix = m.Text("prefix", options.mqtt.prefix);
        options.mqtt.user = m.Text("user", options.mqtt.user);
        options.mqtt.password = m.Text("password", options.mqtt.password);
        options.mqtt.caFile = m.Text("cafile", options.mqtt.caFile);
        options.mqtt.clientId = m.Text("client_id", options.mqtt.clientId);
        m.RefuseUnknownKeys();
    }
    // line is read from root directly rather than through top, so it is marked known here.
    top.Known("line");
    const toml::node *lines = root.get("line");
    const toml::array *array = lines != nullptr ? lines->as_array() : nullptr;
    // A single [line] table, a value such as line = 5, or an empty list is refused.
    if (array == nullptr || array->empty() || !array->is_array_of_tables()) {
        throw Failure(
            kExitUsage,
            fmt::format("{}: no [[line]] table: each line needs one with its port and gates",
                        path));
    }
    // Runs only after line is marked known, so [[line]] is not taken for an unknown key.
    top.RefuseUnknownKeys();
    std::set<std::string> names;
    size_t number = 0;
    for (const auto &node : *array) {
        ++number;
        const toml::table &table = *node.as_table();
        // Lines are numbered from 1 in messages.
        Reader r(path, table, fmt::format(" in line {}", number));
        LineConfig line;
        line.line.port = r.Text("port");
        if (line.line.port.empty()) {
            throw Failure(kExitUsage, fmt::format("{}: line {} has no port",
                                                  Where(path, table.source()), number));
        }
        // The name defaults to the port. Port "ttyUSB0" names the line ttyUSB0, but "/dev/ttyUSB0"
        // fails CheckLineName unless a name is given.
        line.name = r.Text("name", line.line.port);
        CheckLineName(line.name);
        // Two unnamed lines on the same port collide here too.
        if (!names.insert(line.name).second) {
            throw Failure(kExitUsage,
                          fmt::format("{}: two lines are named '{}'; give each its own name",
                                      Where(path, table.source()), line.name));
        }
        if (auto baud = r.Get<int64_t>("baud", "a number"))
            line.line.baud = Unsigned(baud, "baud rate");
        if (auto bits = r.Get<int64_t>("data_bits", "a number"))
            line.line.dataBits = Unsigned(bits, "data bits");
        if (auto parity = r.Get<std::string>("parity", "none, odd, even, mark or space"))
            line.line.parity = *parity;
        if (auto stop = r.Get<std::string>("stop_bits", "\"1\", \"1.5\" or \"2\""))
            line.line.stopBits = *stop;
        if (auto timeout = r.Get<int64_t>("timeout_ms", "a number"))
            line.line.timeoutMs = Unsigned(timeout, "time-out");
        // An absent instance gives 0.
        line.line.instance = Unsigned(r.Get<int64_t>("instance", "a number"), "instance");
        line.line.allowReset = r.Get<bool>("allow_reset", "true or false").value_or(false);
        line.interval = ParseDuration(r.Text("interval", "1s"), "the interval");
        line.gates = r.Texts("gates");
        if (line.gates.empty()) {
            throw Failure(kExitUsage,
                          fmt::format("{}: line '{}' has no gates: gates = [\"0105\", ...]",
                                      Where(path, table.source()), line.name));
        }
        // allow_write is optional, and the set merges repeated gates.
        for (const auto &gate : r.Texts("allow_write")) line.allowWrite.insert(gate);
        // Runs after every key of this line is read.
        r.RefuseUnknownKeys();
        options.lines.push_back(std::move(line));
    }
}

}  // namespace tclink::tool::serve
