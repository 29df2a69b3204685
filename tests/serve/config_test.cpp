// Several lines from a configuration file, each on its own simulator and
// polled by its own thread, and the answers to faulty files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "gateway_fixture.h"
#include "serve.h"

namespace tclink::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono;

// Adds a second simulated line beside the fixture's: unit 3 with P5 at 640, reached under the name
// "kiln" in the same ports directory, so one config file can name both ports.
class TwoLines : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();  // "line": unit 1 with P5 250
        // The test reads this unit's P5 as gate 0305, and the metrics below label it unit="3".
        second_.AddUnit(3);
        second_.Set(3, "P5", 640);
        second_.OpenPty();
        second_.CreateLink(ports_.Path() + "/kiln");
        second_.Start();
    }
    // Stopped partway through the test so the kiln line goes silent while the fixture's sim_ keeps
    // answering for the oven.
    sim::Simulator second_;
};

TEST_F(TwoLines, EachLineIsPolledOnItsOwnAndNamedInApiAndMetrics) {
    const std::string file = dir_.Path() + "/serve.toml";
    std::ofstream(file) << R"(
window = "10m"
[[line]]
name = "oven"
port = "line"
interval = "100ms"
gates = ["0105=oven process value", "0107"]
allow_write = ["0107"]

[[line]]
name = "kiln"
port = "kiln"
interval = "150ms"
gates = ["0305=kiln process value"]
)";
    // The gateway is started here by hand from the config file, not through StartServe, so there
    // is no "-p" and the ports come only from the [[line]] tables under TCLINK_PORTS, with
    // TCLINK_PORT set empty.
    serve_ = nullptr;
    std::vector<std::string> words{"-q", "serve", "--config", file, "--http-port", "0"};
    serve_ = std::make_unique<Child>(
        TCLINK_TOOL_PATH, words,
        std::vector<std::string>{"TCLINK_PORTS=" + ports_.Path(), "TCLINK_PORT="},
        dir_.Path() + "/serve.err");
    // The first line of standard output says how many lines are served and ends with the HTTP
    // address; std::stoi reads the digits after the last ':' and stops at the trailing '/'.
    const std::string line = serve_->ReadLine(seconds(60));
    ASSERT_THAT(line, HasSubstr("(2 lines;")) << ServeErrors();
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);

    // Both values must appear, each read from its own simulator, before anything else is checked.
    ASSERT_TRUE(WaitFor(
        [&] {
            const json oven = GetJson("/api/gates/0105?line=oven");
            const json kiln = GetJson("/api/gates/0305?line=kiln");
            return oven["value"] == 250 && kiln["value"] == 640;
        },
        seconds(30)))
        << ServeErrors();
    EXPECT_EQ(GetJson("/api/gates/0305?line=kiln")["label"], "kiln process value");
    // The kiln's gate is not on the oven's line.
    GetJson("/api/gates/0305?line=oven", 404);

    // A silent kiln does not hold up the oven.
    second_.Stop();
    // The oven's read count is taken before the kiln is marked failed. More than five further
    // reads at 100 ms each within 30 s then show that the oven kept polling while the kiln timed
    // out.
    const uint64_t ovenReads = GetJson("/api/gates/0105?line=oven")["reads"];
    ASSERT_TRUE(WaitFor([&] { return GetJson("/api/gates/0305?line=kiln")["status"] == "failed"; },
                        seconds(30)));
    EXPECT_TRUE(
        WaitFor([&] { return GetJson("/api/gates/0105?line=oven")["reads"] > ovenReads + 5; },
                seconds(30)));
    EXPECT_EQ(GetJson("/api/gates/0105?line=oven")["status"], "ok");

    // 0107 is in the oven's allow_write list, so the POST is expected to land in P7 of unit 1 on
    // the oven's simulator.
    auto res = http_->Post("/api/gates/0107?line=oven", R"({"value": 9})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(sim_.Get(1, "P7"), 9);

    // Every series carries a line label, so the same unit and gate numbers on two lines stay
    // apart.
    const std::string metrics = http_->Get("/metrics")->body;
    EXPECT_THAT(metrics, HasSubstr("tclink_gate_value{line=\"oven\",unit=\"1\",gate=\"0105\""));
    EXPECT_THAT(metrics, HasSubstr("tclink_gate_value{line=\"kiln\",unit=\"3\",gate=\"0305\""));
    EXPECT_THAT(metrics, HasSubstr("tclink_port_open{line=\"kiln\",port=\"kiln\"} 1"));
}

// One faulty configuration: a name used for the test name and for gtest's printout, the file's
// text, and a piece the error output must contain.
struct BadConfig {
    const char *name;
    const char *text;
    const char *says;
};

void PrintTo(const BadConfig &c, std::ostream *os) { *os << c.name; }

class BadConfigTest : public ::testing::TestWithParam<BadConfig> {};

// A faulty file must be refused with exit status 64 before serving. Standard error must name where
// the fault is, as file:line:column such as "serve.toml:3:8", or what is wrong.
TEST_P(BadConfigTest, IsRefusedWithWhereAndWhy) {
    TempDir dir;
    const std::string file = dir.Path() + "/serve.toml";
    std::ofstream(file) << GetParam().text;
    const ToolRun run = RunTool({"serve", "--config", file});
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.err, HasSubstr(GetParam().says));
}

// Line and column count from 1: in UnknownKey the misspelled "prot" is on the third line at column
// 8. The last case refuses a name containing '/', which the case name ties to MQTT topics.
INSTANTIATE_TEST_SUITE_P(
    Config, BadConfigTest,
    ::testing::Values(BadConfig{"Syntax", "[[line]\nport = \"a\"\n", "serve.toml:1:"},
                      BadConfig{"NoLine", "listen = \"127.0.0.1\"\n", "no [[line]] table"},
                      BadConfig{"UnknownKey",
                                "[[line]]\nport = \"a\"\nprot = 1\ngates = [\"0105\"]\n",
                                "serve.toml:3:8: unknown key 'prot' in line 1"},
                      BadConfig{"WrongType",
                                "[[line]]\nport = \"a\"\nbaud = \"fast\"\ngates = [\"0105\"]\n",
                                "'baud' in line 1 must be a number"},
                      BadConfig{"NoGates", "[[line]]\nport = \"a\"\n", "has no gates"},
                      BadConfig{"SameName",
                                "[[line]]\nport = \"a\"\ngates = [\"0105\"]\n[[line]]\nport = "
                                "\"a\"\ngates = [\"0105\"]\n",
                                "two lines are named 'a'"},
                      BadConfig{"NameUnfitForTopics",
                                "[[line]]\nname = \"hall/1\"\nport = \"a\"\ngates = [\"0105\"]\n",
                                "the line name 'hall/1'"}),
    [](const ::testing::TestParamInfo<BadConfig> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tclink::testing

namespace tclink::testing {
namespace {

// One broker address text. host is nullptr when ParseBrokerAddress must throw tool::Failure, and
// port is the expected port otherwise.
struct BrokerCase {
    const char *name;
    const char *text;
    const char *host;  // nullptr: refused
    int port;
};

void PrintTo(const BrokerCase &c, std::ostream *os) { *os << c.name; }

class BrokerAddressTest : public ::testing::TestWithParam<BrokerCase> {};

// A parsed address must fill both host and port in the MqttOptions; for a refused one the test
// only checks that it throws.
TEST_P(BrokerAddressTest, IsTakenApartOrRefused) {
    const BrokerCase &c = GetParam();
    tool::serve::MqttOptions mqtt;
    if (c.host == nullptr) {
        EXPECT_THROW(tool::serve::ParseBrokerAddress(c.text, mqtt), tool::Failure);
        return;
    }
    tool::serve::ParseBrokerAddress(c.text, mqtt);
    EXPECT_EQ(mqtt.host, c.host);
    EXPECT_EQ(mqtt.port, c.port);
}

// Without a port, 1883 is taken, as HostAlone and Ipv6Alone show. An IPv6 host needs brackets, so
// "::1:1883" is refused. An empty, non-numeric or out-of-range port (70000 is above 65535), an
// empty host or an unclosed bracket is refused too.
INSTANTIATE_TEST_SUITE_P(
    Mqtt, BrokerAddressTest,
    ::testing::Values(BrokerCase{"HostAlone", "broker", "broker", 1883},
                      BrokerCase{"HostAndPort", "broker.plant:8883", "broker.plant", 8883},
                      BrokerCase{"Ipv6InBrackets", "[::1]:1884", "::1", 1884},
                      BrokerCase{"Ipv6Alone", "[fe80::1]", "fe80::1", 1883},
                      BrokerCase{"Ipv6WithoutBrackets", "::1:1883", nullptr, 0},
                      BrokerCase{"EmptyPort", "broker:", nullptr, 0},
                      BrokerCase{"PortNotANumber", "broker:mqtt", nullptr, 0},
                      BrokerCase{"PortOutOfRange", "broker:70000", nullptr, 0},
                      BrokerCase{"NoHost", ":1883", nullptr, 0},
                      BrokerCase{"UnclosedBracket", "[::1:1883", nullptr, 0}),
    [](const ::testing::TestParamInfo<BrokerCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tclink::testing
