// The gateway's JSON API and metrics against a simulated line.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "gateway_fixture.h"

namespace tclink::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono;

// Polls 0105 under a label and 0107 every 100 ms; --allow-write names 0107, so the tests expect
// 0107 writable and 0105 read-only.
const std::vector<std::string> kGates = {"--interval", "100ms",         "0105=unit 1 process value",
                                         "0107",       "--allow-write", "0107"};

TEST_F(GatewayTest, GatesCarryLabelValueAndAGrowingHistory) {
    StartServe(kGates);
    // Waits for the first good read of 0105; on timeout the gateway's error output is printed with
    // the failure.
    ASSERT_TRUE(WaitFor([&] { return GateEntry("0105")["value"] == 250; }, seconds(30)))
        << ServeErrors();
    const json gate = GateEntry("0105");
    EXPECT_EQ(gate["label"], "unit 1 process value");
    EXPECT_EQ(gate["unit"], 1);
    EXPECT_EQ(gate["status"], "ok");
    EXPECT_TRUE(gate["last_good"].is_string());
    EXPECT_EQ(gate["writable"], false);
    EXPECT_EQ(GateEntry("0107")["writable"], true);

    // A new value on the controller shows up, and the history keeps both.
    sim_.Set(1, "P5", 260);
    // Once 260 is seen, the history must hold both values, in non-decreasing time order.
    ASSERT_TRUE(WaitFor([&] { return GateEntry("0105")["value"] == 260; }, seconds(30)));
    const json history = GetJson("/api/gates/0105/history");
    ASSERT_TRUE(history["points"].is_array());
    bool saw250 = false, saw260 = false;
    // Starts at zero, so the first point's time only has to be non-negative.
    int64_t previous = 0;
    for (const auto &p : history["points"]) {
        saw250 = saw250 || p["value"] == 250;
        saw260 = saw260 || p["value"] == 260;
        EXPECT_GE(p["time"].get<int64_t>(), previous);
        previous = p["time"].get<int64_t>();
    }
    EXPECT_TRUE(saw250 && saw260) << history.dump();
}

TEST_F(GatewayTest, HistoryIsBoundedByTheWindow) {
    // 100 ms polls in a 500 ms window: at most 5 points are kept.
    std::vector<std::string> args = kGates;
    args.insert(args.end(), {"--window", "500ms"});
    StartServe(args);
    // Twelve reads at 100 ms take about 1.2 s, over twice the window, so points older than 500 ms
    // must already be gone when the history is read.
    ASSERT_TRUE(WaitFor([&] { return Reads("0105") >= 12; }, seconds(60)));
    const json history = GetJson("/api/gates/0105/history");
    EXPECT_EQ(history["points"].size(), 5u) << history.dump();
}

TEST_F(GatewayTest, HistoryIsThinnedForAChartKeepingFailuresAndTheNewestRead) {
    // Unit 2 is not on the line: each of its reads fails.
    StartServe({"--interval", "50ms", "0105", "0205"});
    // Waiting on the failing gate's reads also gives 0105 enough points for the next assertion.
    ASSERT_TRUE(WaitFor([&] { return Reads("0205") >= 12; }, seconds(60)));
    const json all = GetJson("/api/gates/0105/history");
    const json thin = GetJson("/api/gates/0105/history?max_points=4");
    ASSERT_GE(all["points"].size(), 12u);
    EXPECT_LE(thin["points"].size(), 5u);  // four and the newest
    EXPECT_GE(thin["points"].size(), 2u);
    // The newest thinned point must be no older than the third-newest unthinned one, leaving room
    // for reads that land between the two requests.
    EXPECT_GE(thin["points"].back()["time"], all["points"][all["points"].size() - 3]["time"]);
    const json failed = GetJson("/api/gates/0205/history?max_points=2");
    EXPECT_GE(failed["points"].size(), 12u) << "failed reads are never thinned out";
    // A max_points that is not a number goes with 400, the answer this request must get.
    GetJson("/api/gates/0105/history?max_points=lots", 400);
}

TEST_F(GatewayTest, ALostPortIsShownAndOpenedAgainWhileTheGatewayServesOn) {
    StartServe(kGates);
    ASSERT_TRUE(WaitFor([&] { return GateEntry("0105")["value"] == 250; }, seconds(30)));
    sim_.DisconnectLine();
    // Watches the first line's port_open flag; the gateway must notice the lost port and keep
    // answering HTTP while it is closed.
    ASSERT_TRUE(WaitFor([&] { return GetJson("/api/gates")["lines"][0]["port_open"] == false; },
                        seconds(30)))
        << ServeErrors();
    EXPECT_TRUE(WaitFor([&] { return GateEntry("0105")["status"] == "failed"; }, seconds(30)));
    // A failed read changes the status but keeps the value of the last good read.
    EXPECT_EQ(GateEntry("0105")["value"], 250) << "the last good value stays";
    // Changing the value before reconnecting means seeing 265 proves a fresh read after the port
    // was opened again.
    sim_.Set(1, "P5", 265);
    sim_.ReconnectLine();
    ASSERT_TRUE(WaitFor([&] { return GateEntry("0105")["value"] == 265; }, seconds(30)))
        << ServeErrors();
    EXPECT_EQ(GetJson("/api/gates")["lines"][0]["port_open"], true);
    EXPECT_THAT(ServeErrors(), HasSubstr("is back"));
}

TEST_F(GatewayTest, WriteReachesTheControllerAndIsLoggedWithItsOrigin) {
    StartServe(kGates);
    auto res = http_->Post("/api/gates/0107", R"({"value": 42})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["written"], true);
    // Checked straight after the response, without waiting, so the write must reach the controller
    // before the gateway answers 200.
    EXPECT_EQ(sim_.Get(1, "P7"), 42);
    // The polled value only catches up on a later read of 0107.
    EXPECT_TRUE(WaitFor([&] { return GateEntry("0107")["value"] == 42; }, seconds(30)));
    // The client's port varies, so only the prefix up to the loopback address is matched.
    EXPECT_THAT(ServeErrors(), HasSubstr("write 0107=42 on line from http 127.0.0.1:"));
}

// Reads events from /events until `want` have come; their ids and the last
// one's data.
struct Events {
    // Every id received, in arrival order.
    std::vector<uint64_t> ids;
    // Parsed data of the newest event, or a discarded value when its data is not valid JSON.
    json last;
};

// Parses the server-sent event stream by hand: events end at a blank line, and each one counted
// starts with an id line followed by a data line.
Events ReadEvents(int port, const httplib::Headers &headers, size_t want) {
    Events events;
    std::string text;
    httplib::Client client("127.0.0.1", port);
    // A 30-second read timeout ends the request if the stream goes quiet before enough events
    // arrive.
    client.set_read_timeout(30, 0);
    // Chunks may split an event, so text keeps the incomplete tail until a later chunk brings its
    // closing blank line.
    client.Get("/events", headers, [&](const char *data, size_t size) {
        text.append(data, size);
        size_t end;
        while ((end = text.find("\n\n")) != std::string::npos) {
            const std::string event = text.substr(0, end);
            text.erase(0, end + 2);
            if (event.rfind("id: ", 0) != 0) continue;  // a keep-alive comment
            const size_t data_at = event.find("\ndata: ");
            // For the event text id: 17, a newline, then data: {…}, data_at is 6 and substr(4, 2)
            // yields 17.
            events.ids.push_back(std::stoull(event.substr(4, data_at - 4)));
            // Skips the seven characters of the newline and data prefix; parsing without
            // exceptions keeps bad input from throwing inside the callback.
            events.last = json::parse(event.substr(data_at + 7), nullptr, false);
        }
        // Returning false cancels the request once want events have arrived, so a stream that
        // never ends still returns.
        return events.ids.size() < want;
    });
    return events;
}

TEST_F(GatewayTest, EventStreamCarriesEachReadAndResumesWhereTheBrowserStopped) {
    StartServe(kGates);
    const Events first = ReadEvents(port_, {}, 4);
    ASSERT_GE(first.ids.size(), 4u);
    // Ids of consecutive reads must follow each other with no gap.
    for (size_t i = 1; i < first.ids.size(); ++i) EXPECT_EQ(first.ids[i], first.ids[i - 1] + 1);
    ASSERT_TRUE(first.last.is_object());
    EXPECT_TRUE(first.last["gate"] == "0105" || first.last["gate"] == "0107") << first.last.dump();
    EXPECT_TRUE(first.last["time"].is_number());

    // A browser coming back with the last id it saw gets the reads it missed.
    const uint64_t seen = first.ids[1];
    // Resuming after the second id must replay the third event first, which needs the gateway to
    // keep events it has already sent.
    const Events resumed = ReadEvents(port_, {{"Last-Event-ID", std::to_string(seen)}}, 1);
    ASSERT_GE(resumed.ids.size(), 1u);
    EXPECT_EQ(resumed.ids[0], seen + 1);
}

// One refused request: name labels the test case, and says is a substring the error message must
// contain.
struct BadRequest {
    const char *name;
    const char *method;
    const char *path;
    std::string body;
    int status;
    const char *says;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const BadRequest &c, std::ostream *os) { *os << c.name; }

class BadRequestTest : public GatewayTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, GetsAClearAnswerAndTheLinePollsOn) {
    StartServe(kGates);
    // Waits for a first read so that a later stall of polling would show.
    ASSERT_TRUE(WaitFor([&] { return Reads("0105") >= 1; }, seconds(30)));
    const BadRequest &c = GetParam();
    auto res = std::string(c.method) == "POST" ? http_->Post(c.path, c.body, "application/json")
                                               : http_->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    const json answer = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << res->body;
    EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr(c.says));
    // P7 must keep the value -12 this test expects the simulator to hold, and no write may reach
    // it, whatever the request.
    EXPECT_EQ(sim_.Get(1, "P7"), -12);
    EXPECT_EQ(sim_.Writes(1, "P7"), 0u);
    const uint64_t reads = Reads("0105");
    // More than two further reads show the bad request did not block the poll loop.
    EXPECT_TRUE(WaitFor([&] { return Reads("0105") > reads + 2; }, seconds(30)));
}

// Each test's name suffix is the case's name.
INSTANTIATE_TEST_SUITE_P(
    Api, BadRequestTest,
    ::testing::Values(
        BadRequest{"ReadOnlyGate", "POST", "/api/gates/0105", R"({"value": 1})", 403,
                   "--allow-write 0105"},
        BadRequest{"UnknownGate", "POST", "/api/gates/0199", R"({"value": 1})", 404,
                   "the gates are 0105, 0107"},
        BadRequest{"UnknownLine", "GET", "/api/gates/0105?line=other", "", 404,
                   "there is no line 'other'"},
        BadRequest{"HistoryOfUnknownGate", "GET", "/api/gates/0199/history", "", 404, "not polled"},
        BadRequest{"MalformedJson", "POST", "/api/gates/0107", R"({"value": )", 400,
                   "must be JSON"},
        BadRequest{"NoValue", "POST", "/api/gates/0107", R"({"v": 1})", 400, "must be JSON"},
        BadRequest{"NotANumber", "POST", "/api/gates/0107", R"({"value": "hot"})", 400,
                   "not a decimal number"},
        BadRequest{"OutOfRange", "POST", "/api/gates/0107", R"({"value": 70000})", 422,
                   "does not fit"},
        BadRequest{"ValueOfWrongType", "POST", "/api/gates/0107", R"({"value": [1]})", 400,
                   "give the value"},
        BadRequest{"OversizedBody", "POST", "/api/gates/0107", std::string(100000, ' '), 413,
                   "larger than"},
        BadRequest{"UnknownPath", "GET", "/nothing/here", "", 404, "nothing at /nothing/here"}),
    [](const ::testing::TestParamInfo<BadRequest> &p) { return std::string(p.param.name); });

TEST_F(GatewayTest, ManyClientsAtOnceAreAllAnsweredWhileTheLinePollsOn) {
    StartServe(kGates);
    ASSERT_TRUE(WaitFor([&] { return Reads("0105") >= 1; }, seconds(30)));
    const uint64_t before = Reads("0105");
    // Sixty clients making ten requests each give 600 requests, all of which must succeed.
    constexpr int kClients = 60;
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port_);
            // Long timeouts let requests wait in the server's queue under load instead of counting
            // as failures.
            client.set_read_timeout(60, 0);
            client.set_connection_timeout(60, 0);
            for (int n = 0; n < 10; ++n) {
                // Each answer increments exactly one of the two counters, chosen by whether a 200
                // came back.
                auto res = client.Get("/api/gates");
                (res && res->status == 200 ? answered : failed)++;
            }
        });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(answered, kClients * 10);
    EXPECT_EQ(failed, 0);
    // Polling must have gone on through the load.
    EXPECT_TRUE(WaitFor([&] { return Reads("0105") > before + 3; }, seconds(30)));
}

TEST_F(GatewayTest, WritesNeedTheTokenWhenOneIsSet) {
    std::vector<std::string> args = kGates;
    args.insert(args.end(), {"--token", "s3cret"});
    StartServe(args);
    // Without an Authorization header the write gets 401 and a hint naming the header.
    auto none = http_->Post("/api/gates/0107", R"({"value": 5})", "application/json");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_THAT(none->body, HasSubstr("Authorization: Bearer"));
    httplib::Headers wrong{{"Authorization", "Bearer guess"}};
    auto refused = http_->Post("/api/gates/0107", wrong, R"({"value": 5})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // Neither refused attempt may have reached the controller.
    EXPECT_EQ(sim_.Writes(1, "P7"), 0u);
    httplib::Headers right{{"Authorization", "Bearer s3cret"}};
    auto taken = http_->Post("/api/gates/0107", right, R"({"value": 5})", "application/json");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200) << taken->body;
    EXPECT_EQ(sim_.Get(1, "P7"), 5);
    // Refused writes are logged in the gateway's error output.
    EXPECT_THAT(ServeErrors(), HasSubstr("refused: no valid token"));
}

TEST(ServeCommand, RefusesWritesOnAnOpenAddressWithoutAToken) {
    // This combination must be rejected at startup with status 64 and a hint, before anything is
    // served.
    const ToolRun run =
        RunTool({"serve", "-p", "line", "--listen", "0.0.0.0", "--allow-write", "0107", "0107"});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, HasSubstr("set a token with --token"));
}

TEST_F(GatewayTest, ASecondGatewayOnTheSamePortIsRefusedBeforeItOpensTheLine) {
    StartServe(kGates);
    ASSERT_TRUE(WaitFor([&] { return Reads("0105") >= 1; }, seconds(30)));
    // Starts a second gateway on the first one's HTTP port with the same ports directory and an
    // empty TCLINK_PORT; it must fail to listen and leave the line alone.
    const ToolRun second =
        RunTool({"serve", "-p", "line", "--http-port", std::to_string(port_), "0105"},
                {"TCLINK_PORTS=" + ports_.Path(), "TCLINK_PORT="}, seconds(30));
    EXPECT_EQ(second.status, 64);
    EXPECT_THAT(second.err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port_)));
    // The first one still answers every request.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(GateEntry("0105")["label"], "unit 1 process value");
}

TEST_F(GatewayTest, MetricsPassPromtoolAndCarryValuesCountsAndTimes) {
    // Unit 2 is not on the line: its reads fail and are counted by reason.
    StartServe({"--interval", "100ms", "0105=unit 1 \"PV\"", "0205"});
    // Waits until the failing gate has at least two reads and the good gate its value, so each
    // series checked below exists.
    ASSERT_TRUE(WaitFor([&] { return Reads("0205") >= 2 && GateEntry("0105")["value"] == 250; },
                        seconds(60)));
    auto res = http_->Get("/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
    // Quotes inside a label are backslash-escaped in the exposition text, so the label given as
    // unit 1 "PV" is matched with escaped quotes.
    const std::string &text = res->body;
    EXPECT_THAT(text, HasSubstr("tclink_gate_value{line=\"line\",unit=\"1\",gate=\"0105\",label="
                                "\"unit 1 \\\"PV\\\"\"} 250\n"));
    EXPECT_THAT(text, HasSubstr("tclink_port_open{line=\"line\",port=\"line\"} 1\n"));
    // A gate whose reads all fail shows 0 for its ok series, and an unlabelled gate shows an empty
    // label.
    EXPECT_THAT(text,
                HasSubstr("tclink_gate_ok{line=\"line\",unit=\"2\",gate=\"0205\",label=\"\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("tclink_read_failures_total{line=\"line\",unit=\"2\",gate=\"0205\","
                                "label=\"\",reason="));
    // The transaction time histogram must end with its +Inf bucket.
    EXPECT_THAT(text, HasSubstr("tclink_transaction_seconds_bucket{line=\"line\",le=\"+Inf\"}"));
    const std::string file = dir_.Path() + "/metrics.txt";
    std::ofstream(file) << text;
    // The metrics go to a file that promtool reads through the shell; a nonzero status fails the
    // test and prints its output.
    const ToolRun check = RunProgram("sh", {"-c", "promtool check metrics < " + file});
    EXPECT_EQ(check.status, 0) << check.out << check.err << text;
}

}  // namespace
}  // namespace tclink::testing
