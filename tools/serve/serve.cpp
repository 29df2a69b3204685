// tclink serve: the lines' poll threads, the HTTP server (page, API, events,
// metrics) and the broker link, and the way they are stopped.
#include "serve.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "gate_text.h"
#include "gateway.h"
#include "line_runner.h"
#include "metrics.h"
#include "mqtt.h"
#include "page.h"

namespace tclink::tool::serve {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Largest request body accepted. It is set as the payload limit below and quoted in the 413 error
// sentence.
constexpr size_t kBodyMax = 4096;
// Worker threads of the HTTP server. Each open event stream keeps one worker busy for as long as
// it lasts, so the stream cap below stays under this count and leaves workers for the page, API
// and write requests.
constexpr size_t kHttpThreads = 24;
constexpr int kLiveClientsMax = 12;  // event streams open at once
// Added to a line's poll interval to give the longest wait of a write. For example, a line polled
// every 1000 ms lets a write wait up to 11000 ms for its runner.
constexpr milliseconds kWriteGrace{10000};

// Niceness each HTTP worker gives itself. On Linux a higher number means a lower scheduling
// priority.
constexpr int kServerNiceness = 5;

// The server's worker threads run below the poll threads' priority: on a
// busy host the reads keep their timing and the clients wait instead.
class LowPriorityPool : public httplib::TaskQueue {
public:
    explicit LowPriorityPool(size_t threads) : pool_(threads) {}
    void enqueue(std::function<void()> task) override {
        pool_.enqueue([task = std::move(task)] {
            // The thread_local runs setpriority only once per pool thread, at its first task. It
            // names the thread by its kernel id, so on Linux only that worker is lowered and the
            // poll threads keep their priority. If the call fails, the thread keeps its priority
            // and the task still runs.
            thread_local const bool lowered =
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                              kServerNiceness) == 0;
            (void)lowered;
            task();
        });
    }
    // httplib calls shutdown when the server stops, and it passes straight to the inner pool.
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
};

bool IsLoopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The chart library as installed by the system's package, found at run time.
std::string FindChartScript(const std::string &given) {
    // Candidates are tried in order: the path given as an option, then TCLINK_CHART_JS, then the
    // fixed package paths. The first file that opens for reading wins. An empty result means none
    // was found, and /chart.js then answers 404.
    std::vector<std::string> candidates;
    if (!given.empty()) candidates.push_back(given);
    if (const char *env = std::getenv("TCLINK_CHART_JS")) candidates.emplace_back(env);
    candidates.emplace_back("/usr/share/javascript/chart.js/chart.min.js");
    candidates.emplace_back("/usr/share/javascript/chart.js/Chart.min.js");
    candidates.emplace_back("/usr/share/nodejs/chart.js/dist/chart.umd.js");
    candidates.emplace_back("/usr/share/nodejs/chart.js/dist/chart.min.js");
    for (const auto &path : candidates) {
        std::ifstream file(path);
        if (file) return path;
    }
    return "";
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which
// /chart.js treats as not installed.
std::string ReadFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An HTTP status paired with a JSON body. A default Answer (200 with a null body) is what Locate
// returns when it finds the gate.
struct Answer {
    int status = 200;
    json body;
};

Answer Error(int status, const std::string &sentence) { return {status, {{"error", sentence}}}; }

// Every JSON reply is printed with a two-space indent and ends in a newline.
void Send(httplib::Response &res, const Answer &answer) {
    res.status = answer.status;
    res.set_content(answer.body.dump(2) + "\n", "application/json");
}

// Answers the HTTP routes from the gateway's shared state. It keeps references to the options, the
// gateway and the runners, so all three must outlive it and the httplib server that calls its
// routes.
class Server {
public:
    Server(const ServeOptions &options, Gateway &gateway,
           std::vector<std::unique_ptr<LineRunner>> &runners, size_t historyPoints,
           milliseconds window)
        : options_(options),
          gateway_(gateway),
          runners_(runners),
          historyPoints_(historyPoints),
          window_(window) {}

    // The gate of a line: the runner and the gate's index, or the answer.
    struct Target {
        LineRunner *runner = nullptr;
        size_t index = 0;
    };

    // An empty line name picks the first runner. Otherwise the runner is the one at the same index
    // as the gateway's line of that name, since RunServe pushes one runner per AddLine in the same
    // order. On success, target is filled and the Answer is the default. On failure, target.runner
    // stays null and the 404 lists the names that exist. Callers therefore test target.runner, not
    // the status.
    Answer Locate(const std::string &line, const std::string &gate, Target &target) const {
        LineRunner *runner = nullptr;
        const auto lines = gateway_.Lines();
        if (line.empty()) {
            runner = runners_.front().get();
        } else {
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].name == line) runner = runners_[i].get();
            }
            if (runner == nullptr) {
                std::vector<std::string> names;
                for (const auto &l : lines) names.push_back(l.name);
                return Error(404, fmt::format("there is no line '{}'; the lines are {}", line,
                                              fmt::join(names, ", ")));
            }
        }
        // The gate is looked up in the runner's start-up list, and target.index is its position
        // there; LineRunner::Write takes that index.
        const auto &gates = runner->GatesAtStart();
        for (size_t i = 0; i < gates.size(); ++i) {
            if (gates[i].gate.text == gate) {
                target.runner = runner;
                target.index = i;
                return {};
            }
        }
        std::vector<std::string> names;
        for (const auto &g : gates) names.push_back(g.gate.text);
        return Error(404,
                     fmt::format("gate '{}' is not polled on line '{}'; the gates are {}", gate,
                                 lines[runner->LineIndex()].name, fmt::join(names, ", ")));
    }

    // A write from the API or the broker; `value` is a JSON string or number.
    Answer Write(const std::string &line, const std::string &gateText, const json &value,
                 const std::string &origin) {
        Target target;
        Answer located = Locate(line, gateText, target);
        // An unknown line or gate returns Locate's 404 as it is.
        if (target.runner == nullptr) return located;
        const size_t lineIndex = target.runner->LineIndex();
        const auto lines = gateway_.Lines();
        const std::string &lineName = lines[lineIndex].name;
        // Whether a gate is writable comes from the gateway's state, set from --allow-write when
        // the gate was added. A gate the gateway cannot find is refused with the same 403 as a
        // read-only one.
        const auto state = gateway_.Find(lineName, gateText, false);
        if (!state || !state->writable) {
            return Error(
                403, fmt::format("gate {} on line '{}' is read-only here; start tclink serve with "
                                 "--allow-write {} to allow writes to it",
                                 gateText, lineName, gateText));
        }
        const Gate &gate = state->gate;
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_number_integer()) {
            const long long n = value.get<long long>();
            // Integers are turned into text for ParseValue. On a hex gate a non-negative 250
            // becomes "0xFA"; otherwise the value is written in decimal, so -5 gives "-5". Floats,
            // booleans, arrays and objects get 400.
            text = gate.IsHex() && n >= 0 ? fmt::format("0x{:X}", n) : std::to_string(n);
        } else {
            return Error(400, "give the value as {\"value\": 250} or {\"value\": \"0x00FA\"}");
        }
        uint16_t word = 0;
        try {
            word = ParseValue(gate, text);
        } catch (const Failure &failure) {
            // A Failure with the usage exit status becomes 400. Any other Failure becomes 422.
            // Both carry the failure's sentence as the error.
            return Error(failure.status() == kExitUsage ? 400 : 422, failure.what());
        }
        const milliseconds wait = lines[lineIndex].interval + kWriteGrace;
        WriteResult result = target.runner->Write(target.index, word, origin, wait);
        // When the runner reports the write as not done, the answer is 503 with the runner's
        // sentence. A done write whose answer is not TCLINK_STATUS_DONE gets 502 for
        // TCLINK_STATUS_FAILED and 422 for any other status, with FailureReason of the answer's
        // lines under "reason".
        if (!result.done) return Error(503, result.sentence);
        if (result.answer.status != TCLINK_STATUS_DONE) {
            Answer answer =
                Error(result.answer.status == TCLINK_STATUS_FAILED ? 502 : 422, result.sentence);
            answer.body["reason"] = FailureReason(result.answer.lines);
            return answer;
        }
        // The success reply carries the parsed word both as a number and in the gate's formatted
        // text.
        return {200,
                {{"line", lineName},
                 {"gate", gateText},
                 {"value", ValueNumber(gate, word)},
                 {"shown", FormatValue(gate, word)},
                 {"written", true}}};
    }

    void Routes(httplib::Server &http) {
        // The chart script is found and read into memory only once, here. A package removed later
        // is still served from memory, and one installed later takes effect only after a restart.
        chartPath_ = FindChartScript(options_.chartScript);
        if (!chartPath_.empty()) chartScript_ = ReadFile(chartPath_);

        http.Get("/", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(kTrendPage, "text/html; charset=utf-8");
        });
        http.Get("/chart.js", [this](const httplib::Request &, httplib::Response &res) {
            if (chartScript_.empty()) {
                res.status = 404;
                res.set_content(
                    "// the chart library is not installed: apt-get install libjs-chart.js\n",
                    "text/javascript");
                return;
            }
            res.set_header("Cache-Control", "max-age=3600");
            res.set_content(chartScript_, "text/javascript");
        });
        http.Get("/api/gates", [this](const httplib::Request &, httplib::Response &res) {
            json gates = json::array();
            for (const auto &g : gateway_.Gates(false)) gates.push_back(GateJson(g));
            json lines = json::array();
            for (const auto &l : gateway_.Lines()) {
                lines.push_back({{"line", l.name},
                                 {"port", l.port},
                                 {"port_open", l.portOpen},
                                 {"interval_ms", l.interval.count()}});
            }
            // window_ms and history_points are what the page uses to trim each chart, so its
            // charts hold as much as the gateway's own history.
            Send(res, {200,
                       {{"lines", lines},
                        {"gates", gates},
                        {"window_ms", window_.count()},
                        {"history_points", historyPoints_}}});
        });
        http.Get(R"(/api/gates/([^/]+)/history)", [this](const httplib::Request &req,
                                                         httplib::Response &res) {
            const std::string line = req.get_param_value("line");
            Target target;
            // req.matches[1] is the gate text taken from the path, up to the next '/'.
            Answer located = Locate(line, req.matches[1], target);
            if (target.runner == nullptr) return Send(res, located);
            const auto lines = gateway_.Lines();
            const auto state =
                gateway_.Find(lines[target.runner->LineIndex()].name, req.matches[1], true);
            // ?max_points=N thins a long history evenly for a chart N pixels
            // wide; failed reads and the newest read are always kept.
            size_t step = 1;
            const std::string max = req.get_param_value("max_points");
            if (!max.empty()) {
                // max_points must be digits only, at most 9 of them, and at least 2, so stoul can
                // neither throw nor overflow.
                if (max.size() > 9 || max.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoul(max) < 2) {
                    return Send(res, Error(400, "max_points is a whole number from 2 up"));
                }
                const size_t limit = std::stoul(max);
                // step is the ceiling of the history size over the limit. For example, 3600 points
                // with max_points=800 give step 5, so about 720 points are sent. An empty history
                // gives 0, which is raised to 1.
                step = (state->history.size() + limit - 1) / limit;
                if (step == 0) step = 1;
            }
            json points = json::array();
            const size_t count = state->history.size();
            for (size_t i = 0; i < count; ++i) {
                const Point &p = state->history[i];
                // Every step-th point is kept, along with every failed point (status not 0) and
                // the newest one. The reply can therefore exceed max_points when many reads
                // failed.
                if (i % step != 0 && p.status == 0 && i + 1 != count) continue;
                points.push_back({{"time", p.timeMs},
                                  {"ok", p.status == 0},
                                  {"status", p.status},
                                  {"value", p.status == 0 ? json(p.value) : json(nullptr)}});
            }
            // The history reply is the gate's usual JSON with "points" added.
            json body = GateJson(*state);
            body["points"] = std::move(points);
            Send(res, {200, body});
        });
        http.Get(R"(/api/gates/([^/]+))",
                 [this](const httplib::Request &req, httplib::Response &res) {
                     Target target;
                     Answer located = Locate(req.get_param_value("line"), req.matches[1], target);
                     if (target.runner == nullptr) return Send(res, located);
                     const auto lines = gateway_.Lines();
                     Send(res, {200, GateJson(*gateway_.Find(lines[target.runner->LineIndex()].name,
                                                             req.matches[1], false))});
                 });
        http.Post(R"(/api/gates/([^/]+))", [this](const httplib::Request &req,
                                                  httplib::Response &res) {
            // origin names the client as address and port, for the refusal log and for the
            // runner's write.
            const std::string origin = fmt::format("http {}:{}", req.remote_addr, req.remote_port);
            // When a token is set, the Authorization header must equal "Bearer " plus the token
            // exactly. The 401 is what makes the page prompt for the token and send the write
            // again.
            if (!options_.token.empty() &&
                req.get_header_value("Authorization") != "Bearer " + options_.token) {
                std::fprintf(stderr, "tclink serve: write to %s from %s refused: no valid token\n",
                             req.matches[1].str().c_str(), origin.c_str());
                res.set_header("WWW-Authenticate", "Bearer");
                return Send(res,
                            Error(401,
                                  "writes need the header 'Authorization: Bearer <token>' with the "
                                  "gateway's token"));
            }
            // The body is parsed without throwing. Whether "value" is a usable number or string is
            // checked in Write.
            json body = json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object() || !body.contains("value")) {
                return Send(res, Error(400, "the body must be JSON such as {\"value\": 250}"));
            }
            Send(res, Write(req.get_param_value("line"), req.matches[1], body["value"], origin));
        });
        http.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(RenderMetrics(gateway_), "text/plain; version=0.0.4; charset=utf-8");
        });
        http.Get("/events", [this](const httplib::Request &req, httplib::Response &res) {
            // The count is raised and tested in one atomic step, so two streams opening together
            // cannot both slip past the cap. A refused stream gives its slot back before it
            // answers.
            if (++liveClients_ > kLiveClientsMax) {
                --liveClients_;
                return Send(
                    res,
                    Error(503, fmt::format("{} live pages are open already; close one and reload",
                                           kLiveClientsMax)));
            }
            // A browser that reconnects says where it stopped; it gets what
            // it missed as long as the gateway still holds it.
            uint64_t from = gateway_.LastEvent();
            const std::string resume = req.get_header_value("Last-Event-ID");
            // Last-Event-ID is used only if it is all digits and under 20 of them, so stoull fits
            // in 64 bits. Taking the minimum with LastEvent stops an id from the future from
            // skipping events that have not happened yet. For example, LastEvent 500 with a resume
            // of 480 starts after 480.
            if (!resume.empty() && resume.find_first_not_of("0123456789") == std::string::npos &&
                resume.size() < 20) {
                from = std::min<uint64_t>(from, std::stoull(resume));
            }
            // The position is kept in a shared_ptr so it survives from one provider call to the
            // next. Each call moves it to the last id sent.
            auto last = std::make_shared<uint64_t>(from);
            res.set_header("Cache-Control", "no-cache");
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, last](size_t, httplib::DataSink &sink) {
                    // Each call waits up to 15 s for newer events. Once the gateway is closed,
                    // returning false ends the stream.
                    const auto events = gateway_.EventsAfter(*last, milliseconds(15000));
                    if (gateway_.Closed()) return false;
                    std::string text;
                    for (const auto &[id, data] : events) {
                        text += fmt::format("id: {}\ndata: {}\n\n", id, data);
                        *last = id;
                    }
                    // With nothing new, an SSE comment line is sent. Browsers ignore it, but the
                    // write fails when the client has gone, and returning that failure ends the
                    // stream and releases its slot.
                    if (text.empty()) text = ": still here\n\n";
                    return sink.write(text.data(), text.size());
                },
                [this](bool) { --liveClients_; });
        });
        http.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
            // Responses that already have a body, such as the JSON errors from Send, are left as
            // they are. Only httplib's own empty errors get a JSON sentence here.
            if (!res.body.empty()) return;
            std::string sentence =
                fmt::format("HTTP {} for {} {}", res.status, req.method, req.path);
            if (res.status == 404)
                sentence = fmt::format("nothing at {}; try /, /api/gates or /metrics", req.path);
            if (res.status == 413)
                sentence = fmt::format("the body is larger than {} bytes", kBodyMax);
            if (res.status == 405)
                sentence = fmt::format("{} is not taken at {}", req.method, req.path);
            res.set_content(json{{"error", sentence}}.dump(2) + "\n", "application/json");
        });
        http.set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr e) {
                std::string what = "internal error";
                try {
                    // An exception that is not a std::exception keeps the text "internal error".
                    if (e) std::rethrow_exception(e);
                } catch (const std::exception &ex) {
                    what = ex.what();
                }
                res.status = 500;
                res.set_content(json{{"error", what}}.dump(2) + "\n", "application/json");
            });
    }

private:
    const ServeOptions &options_;
    Gateway &gateway_;
    std::vector<std::unique_ptr<LineRunner>> &runners_;
    size_t historyPoints_;
    milliseconds window_;
    std::string chartPath_;
    std::string chartScript_;
    std::atomic<int> liveClients_{0};
};

// Splits at the first '='. "A=b=c" gives {"A", "b=c"}, and a word without '=' gets an empty label.
std::pair<std::string, std::string> SplitLabel(const std::string &word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) return {word, ""};
    return {word.substr(0, equals), word.substr(equals + 1)};
}

}  // namespace

// Accepts HOST, HOST:PORT, [IPV6] or [IPV6]:PORT. A port sets mqtt.port; without one, mqtt.port is
// left as it was. Malformed text throws a usage Failure before mqtt.host is set.
void ParseBrokerAddress(const std::string &text, MqttOptions &mqtt) {
    // HOST, HOST:PORT, [IPV6] or [IPV6]:PORT
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            throw Failure(kExitUsage, fmt::format("'{}' opens a '[' it does not close", text));
        }
        // For example, "[::1]:1883" gives the host "::1" and the port "1883".
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                throw Failure(kExitUsage, fmt::format("'{}' is not [ADDRESS]:PORT", text));
            }
            port = text.substr(close + 2);
            // An empty port after a colon, as in "[::1]:" or "host:", becomes "-". The number
            // check below then rejects it instead of treating the port as absent.
            if (port.empty()) port = "-";
        }
    } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
        // A second colon outside brackets means a bare IPv6 address, whose last group cannot be
        // told apart from a port, so it is refused.
        if (text.find(':', colon + 1) != std::string::npos) {
            throw Failure(kExitUsage,
                          fmt::format("write an IPv6 broker address in brackets: [{}]:1883", text));
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) port = "-";
    }
    if (!port.empty()) {
        char *end = nullptr;
        const long number = std::strtol(port.c_str(), &end, 10);
        // strtol must use up the whole text, so "80x" or "-" fails, as does any number outside 1
        // to 65535.
        if (*end != '\0' || number < 1 || number > 65535) {
            throw Failure(
                kExitUsage,
                fmt::format("the broker's port in '{}' is not a number from 1 to 65535", text));
        }
        mqtt.port = static_cast<int>(number);
    }
    if (host.empty())
        throw Failure(kExitUsage, fmt::format("'{}' names no broker host: give HOST:PORT", text));
    mqtt.host = host;
}

// Checks the options, builds the gateway and one LineRunner per line, and binds HTTP. It then
// opens the ports, starts the broker link, the runners and the HTTP thread, blocks until the stop
// signal, and shuts everything down.
int RunServe(const GlobalOptions &global, ServeOptions options) {
    if (options.lines.empty())
        throw Failure(kExitUsage, "no line to poll: give gate addresses or --config FILE");
    bool writes = false;
    for (const auto &line : options.lines) writes = writes || !line.allowWrite.empty();
    // Writes on an address reachable from other hosts need a token. This is checked before any
    // driver is loaded or port is opened.
    if (writes && !IsLoopback(options.listen) && options.token.empty()) {
        throw Failure(
            kExitUsage,
            fmt::format("writes are allowed and {} is reachable from other hosts: set a token "
                        "with --token (or TCLINK_SERVE_TOKEN), or listen on 127.0.0.1",
                        options.listen));
    }

    auto driver = LoadDriver(global);
    const DriverInfo info = driver->Info();
    const milliseconds window = options.window.value_or(milliseconds(3600000));
    milliseconds shortest = options.lines.front().interval;
    for (const auto &line : options.lines) shortest = std::min(shortest, line.interval);
    // The history length is the window divided by the shortest interval, capped at
    // maxHistoryPoints and kept at least 2. For example, a 3600000 ms window with a 1000 ms
    // interval gives 3600. An interval of 0 counts as 1 ms.
    const size_t historyPoints = std::max<size_t>(
        2, std::min<size_t>(
               options.maxHistoryPoints,
               static_cast<size_t>(window.count() / std::max<long>(1, shortest.count()))));
    Gateway gateway(historyPoints);

    std::vector<std::unique_ptr<LineRunner>> runners;
    for (auto &config : options.lines) {
        const LineSettings settings = ResolveLine(config.line, info);
        // A line without a name takes its port as its name, and CheckLineName then checks that
        // name.
        if (config.name.empty()) config.name = settings.port;
        CheckLineName(config.name);
        std::vector<std::string> addresses, labels;
        for (const auto &word : config.gates) {
            auto [address, label] = SplitLabel(word);
            addresses.push_back(address);
            labels.push_back(label);
        }
        std::vector<Gate> gates = ParseGates(*driver, addresses, config.line.allowReset);
        // Each --allow-write name must match the text of a polled gate on that line, so a misspelt
        // name stops the start.
        for (const auto &name : config.allowWrite) {
            if (std::none_of(gates.begin(), gates.end(),
                             [&](const Gate &g) { return g.text == name; })) {
                throw Failure(
                    kExitUsage,
                    fmt::format("--allow-write {}: that gate is not among the polled ones on "
                                "line '{}'",
                                name, config.name));
            }
        }
        // The index returned by AddLine ties together the gateway's line, its gates and the runner
        // pushed below.
        const size_t lineIndex = gateway.AddLine(config.name, settings.port, config.interval);
        std::vector<PolledGate> polled;
        for (size_t i = 0; i < gates.size(); ++i) {
            gateway.AddGate(lineIndex, gates[i], labels[i],
                            config.allowWrite.count(gates[i].text) != 0);
            PolledGate p;
            p.gate = gates[i];
            p.label = labels[i];
            polled.push_back(std::move(p));
        }
        PollPlan plan;
        plan.interval = config.interval;
        plan.reopen = settings;  // a lost port is opened again by the poll
        runners.push_back(std::make_unique<LineRunner>(gateway, lineIndex, *driver, info.stateSize,
                                                       settings, std::move(polled), plan));
    }

    StopSignal::Instance().Install();
    Server server(options, gateway, runners, historyPoints, window);

    httplib::Server http;
    // httplib calls new_task_queue to build its workers; here each queue is a LowPriorityPool of
    // kHttpThreads threads.
    http.new_task_queue = [] { return new LowPriorityPool(kHttpThreads); };
    // cpp-httplib asks for SO_REUSEPORT by default, with which a second
    // gateway would share the port unnoticed; ask for SO_REUSEADDR only.
    http.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Bodies larger than kBodyMax get a 413, whose sentence the error handler writes.
    http.set_payload_max_length(kBodyMax);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    http.set_keep_alive_max_count(100);
    server.Routes(http);
    int port = options.port;
    // Port 0 lets the system choose. bind_to_any_port returns the chosen port, which is printed
    // below, or a negative number on failure.
    if (port == 0) {
        port = http.bind_to_any_port(options.listen);
    } else if (!http.bind_to_port(options.listen, port)) {
        port = -1;
    }
    if (port < 0) {
        throw Failure(kExitUsage,
                      fmt::format("cannot listen on {}:{}: the address is taken or not this host's",
                                  options.listen, options.port));
    }
    // The line ports are opened only after the HTTP socket is bound, so an address that is taken
    // fails before any line is opened.
    for (auto &runner : runners) runner->Open();

    std::unique_ptr<MqttLink> mqtt;
    if (!options.mqtt.host.empty()) {
        mqtt = std::make_unique<MqttLink>(
            options.mqtt, gateway,
            [&server](const std::string &line, const std::string &gate,
                      const std::string &payload) {
                // A JSON object {"value": ...} gives its value, and a bare JSON integer or string
                // is used as it is. Anything else goes to Write as the raw payload string, such as
                // text that is not JSON like 0x00FA or a float like 1.5.
                json value = json::parse(payload, nullptr, false);
                if (value.is_object() && value.contains("value")) value = value["value"];
                if (value.is_discarded() || !(value.is_number_integer() || value.is_string())) {
                    value = payload;
                }
                Answer answer = server.Write(line, gate, value, "mqtt");
                json reply = answer.body;
                // ok is true only for a 200 answer.
                reply["ok"] = answer.status == 200;
                return reply;
            });
        MqttLink *link = mqtt.get();
        // Every read is passed on to the broker link. The hook is installed before the runners are
        // started.
        gateway.OnRead([link](const GateState &g) { link->Publish(g); });
        mqtt->Start();
    }

    for (auto &runner : runners) runner->Start();
    // listen_after_bind blocks, so it runs on its own thread while the main thread waits for the
    // stop signal.
    std::thread httpThread([&http] { http.listen_after_bind(); });
    // An IPv6 listen address is put in brackets for the printed URL.
    const std::string host =
        options.listen.find(':') != std::string::npos ? "[" + options.listen + "]" : options.listen;
    std::printf("tclink serve: http://%s:%d/ (%zu lines; Ctrl-C stops)\n", host.c_str(), port,
                runners.size());
    std::fflush(stdout);

    // Shutdown goes in this order. The runners are joined first, so no new reads arrive. Then the
    // gateway is closed, so each event stream's provider returns false after its wait. Only then
    // is the HTTP server stopped and its thread joined, and the broker link is stopped last.
    StopSignal::Instance().WaitUntil(std::chrono::steady_clock::time_point::max());
    for (auto &runner : runners) runner->Join();
    gateway.Close();
    http.stop();
    httpThread.join();
    if (mqtt) mqtt->Stop();
    return kExitDone;
}

}  // namespace tclink::tool::serve
