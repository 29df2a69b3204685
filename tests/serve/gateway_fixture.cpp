/*
 * Puts one simulated unit on a pseudo-terminal linked as "line" in a ports directory, starts the
 * gateway as a child process on it, takes its HTTP port from the first line it prints and queries
 * it over HTTP. SetUp must run before StartServe, because the gateway opens the link that SetUp
 * creates. TearDown stops the gateway only when a test started one. The JSON helpers build on each
 * other: Reads uses GateEntry, which scans GetJson("/api/gates").
 */
#include "gateway_fixture.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace tclink::testing {

using namespace std::chrono;

void GatewayTest::SetUp() {
    sim_.AddUnit(1);
    sim_.Set(1, "P5", 250);
    sim_.Set(1, "P6", 300);
    sim_.Set(1, "P7", -12);
    sim_.OpenPty();
    sim_.CreateLink(ports_.Path() + "/line");
    sim_.Start();
}

void GatewayTest::TearDown() {
    if (serve_) {
        // A non-zero exit status fails the test and shows the gateway's standard error.
        EXPECT_EQ(serve_->Stop(), 0) << "the gateway did not stop cleanly:\n" << ServeErrors();
    }
}

void GatewayTest::StartServe(const std::vector<std::string> &args) {
    std::vector<std::string> words{"-q", "serve", "-p", "line", "--http-port", "0"};
    words.insert(words.end(), args.begin(), args.end());
    serve_ = std::make_unique<Child>(
        TCLINK_TOOL_PATH, words,
        std::vector<std::string>{"TCLINK_PORTS=" + ports_.Path(), "TCLINK_PORT="},
        dir_.Path() + "/serve.err");
    const std::string line = serve_->ReadLine(seconds(60));
    std::smatch match;
    // With HTTP port 0 the gateway picks the port, so the test can only learn it from the
    // announced URL.
    ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")))
        << "no address announced: '" << line << "'\n"
        << ServeErrors();
    port_ = std::stoi(match[1]);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(30, 0);
}

std::string GatewayTest::ServeErrors() const {
    std::ifstream file(dir_.Path() + "/serve.err");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

nlohmann::json GatewayTest::GetJson(const std::string &path, int expectStatus) {
    auto res = http_->Get(path.c_str());
    if (!res) {
        ADD_FAILURE() << "GET " << path << " got no answer";
        return nullptr;
    }
    EXPECT_EQ(res->status, expectStatus) << path << ": " << res->body;
    // Parsing without exceptions returns a discarded value for a body that is not JSON. A missing
    // answer gives null after a failure has been recorded.
    return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json GatewayTest::GateEntry(const std::string &gate) {
    const nlohmann::json all = GetJson("/api/gates");
    if (all.is_object()) {
        for (const auto &g : all["gates"]) {
            if (g["gate"] == gate) return g;
        }
    }
    return nullptr;
}

uint64_t GatewayTest::Reads(const std::string &gate) {
    const nlohmann::json g = GateEntry(gate);
    // 0 when the gate is not listed or the API gave no object.
    return g.is_object() ? g["reads"].get<uint64_t>() : 0;
}

}  // namespace tclink::testing
