// tclink serve: polls lines of controllers and hands their values to people
// (a live trend page), to Prometheus (/metrics), to programs (a JSON API)
// and to a broker (MQTT).
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.h"

namespace tclink::tool::serve {

struct LineConfig {
    std::string name;  // used in topics, metrics and the API
    LineOptions line;
    std::chrono::milliseconds interval{1000};
    std::vector<std::string> gates;    // ADDRESS or ADDRESS=LABEL
    std::set<std::string> allowWrite;  // addresses that may be written
};

struct MqttOptions {
    std::string host;  // empty: no broker
    int port = 1883;
    std::string prefix = "tclink";
    std::string user;
    std::string password;
    std::string caFile;  // TLS when set
    std::string clientId;
};

struct ServeOptions {
    std::vector<LineConfig> lines;
    std::string listen = "127.0.0.1";
    int port = 8080;  // 0: any free port, announced on standard output
    std::optional<std::chrono::milliseconds> window;  // history; default one hour
    size_t maxHistoryPoints = 100000;
    std::string token;  // required for writes when set
    MqttOptions mqtt;
    std::string chartScript;  // path of chart.js; empty: looked up
};

// "HOST:PORT" into the broker options. Throws Failure(kExitUsage).
void ParseBrokerAddress(const std::string &text, MqttOptions &mqtt);

// A configuration file (TOML) with one [[line]] table per line. Throws
// Failure(kExitUsage) with the file's line and column.
void LoadConfigFile(const std::string &path, ServeOptions &options);

// ParseDuration's times, and minutes and hours: "10m", "1h", "1.5h".
std::chrono::milliseconds ParseSpan(const std::string &text, const char *what);

// Throws Failure(kExitUsage) for a name unfit for topics and labels.
void CheckLineName(const std::string &name);

int RunServe(const GlobalOptions &global, ServeOptions options);

}  // namespace tclink::tool::serve
