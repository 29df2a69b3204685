// The trend page in headless Chromium, driven over its DevTools pipe: the
// chart draws the simulator's moving process value and takes new points from
// the event stream without a reload. The screenshot is kept in the test's
// output directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "gateway_fixture.h"

namespace tclink::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

// Collects six bits per known character and emits a byte whenever eight or more are pending; any
// other character, such as padding or a line break, is skipped. For TQ==, T adds 19 and Q adds 16,
// giving bits 1232 with 12 pending; taking (1232 >> 4) & 0xFF gives 77 with 4 left, and both =
// signs are skipped.
std::string Base64Decode(const std::string &text) {
    static const std::string kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t digit = kDigits.find(c);
        if (digit == std::string::npos) continue;  // padding
        // bits keeps growing and may wrap, which does not matter because only its lowest count + 8
        // bits are ever read.
        bits = (bits << 6) | static_cast<unsigned>(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Headless Chromium with the DevTools protocol on fds 3 (in) and 4 (out).
class Browser {
public:
    // Forks the browser with its protocol pipes on fds 3 and 4, which --remote-debugging-pipe
    // uses, and its stdout and stderr appended to logPath.
    Browser(const std::string &profile, const std::string &logPath, const std::string &url) {
        int toBrowser[2], fromBrowser[2];
        if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toBrowser[0], 3);
            ::dup2(fromBrowser[1], 4);
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            // Closes every other inherited descriptor below 1024, so the browser sees end of file
            // once the parent closes its write end.
            for (int fd = 5; fd < 1024; ++fd) ::close(fd);
            const std::string dataDir = "--user-data-dir=" + profile;
            ::execlp("chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                     "--disable-quic", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--remote-debugging-pipe", "--window-size=1000,700", dataDir.c_str(),
                     url.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        // The parent keeps only the write end toward the browser and the read end from it.
        in_ = toBrowser[1];
        out_ = fromBrowser[0];
    }

    ~Browser() {
        if (in_ >= 0) ::close(in_);  // the browser quits when its pipe closes
        if (out_ >= 0) ::close(out_);
        // Gives the browser ten seconds, checked every 20 ms, to exit by itself before it is
        // killed and reaped.
        const auto deadline = steady_clock::now() + seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(20000);
        }
    }

    // Sends a command and waits for its answer (events are passed over).
    json Call(const std::string &method, json params, const std::string &session = "",
              milliseconds limit = seconds(30)) {
        // Each command takes a fresh id so its answer can be told apart from events and earlier
        // answers.
        json message = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        // Messages on the pipe are framed by a trailing NUL byte in both directions.
        const std::string text = message.dump() + std::string(1, '\0');
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return nullptr;
        const auto deadline = steady_clock::now() + limit;
        for (;;) {
            const size_t end = buffer_.find('\0');
            if (end != std::string::npos) {
                json answer = json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                // Events, answers with another id and unparseable messages are all dropped.
                if (answer.is_object() && answer.value("id", 0) == id_) return answer;
                continue;
            }
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            // Returns null when the limit passes, when writing fails or when the browser closes
            // its end.
            if (left <= 0) return nullptr;
            struct pollfd fd {
                out_, POLLIN, 0
            };
            if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The session of the page the browser opened.
    std::string AttachToPage() {
        // Stays empty when no page target can be attached within 60 seconds; the caller checks for
        // that.
        std::string session;
        WaitFor(
            [&] {
                const json targets = Call("Target.getTargets", json::object());
                if (!targets.is_object()) return false;
                for (const auto &t : targets["result"]["targetInfos"]) {
                    if (t["type"] != "page") continue;
                    // Flattened attachment yields a sessionId that Call then sends along with
                    // later commands for that page.
                    const json attached = Call("Target.attachToTarget",
                                               {{"targetId", t["targetId"]}, {"flatten", true}});
                    if (attached.is_object() && attached.contains("result")) {
                        session = attached["result"]["sessionId"];
                        return true;
                    }
                }
                return false;
            },
            seconds(60));
        return session;
    }

    // The value of a script expression in the page.
    json Evaluate(const std::string &session, const std::string &expression) {
        // returnByValue makes the browser send the result as a JSON value instead of an object
        // handle.
        const json answer = Call("Runtime.evaluate",
                                 {{"expression", expression}, {"returnByValue", true}}, session);
        if (!answer.is_object() || !answer.contains("result")) return nullptr;
        // Gives null when the result carries no value, for example when the expression yields
        // undefined.
        return answer["result"]["result"].value("value", json(nullptr));
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    // Id of the last command sent; Call matches answers against it.
    int id_ = 0;
    // Bytes read from the browser that do not yet form a complete message.
    std::string buffer_;
};

// What the chart of gate 0105 has drawn: the points' values, their places on
// the canvas, and the number of events taken since the page loaded.
constexpr char kDrawn[] = R"js((() => {
  const c = window.tclinkCharts && window.tclinkCharts["line/0105"];
  if (!c) return null;
  const meta = c.chart.getDatasetMeta(0);
  return {
    values: c.chart.data.datasets[0].data.map(p => p.y),
    pixels: meta.data.filter(p => !p.skip).map(p => [p.x, p.y]),
    height: c.chart.height,
    updates: window.tclinkUpdates,
    marker: window.testMarker || null,
    shown: c.card.querySelector(".value").textContent
  };
})())js";

TEST_F(GatewayTest, TrendPageDrawsTheMovingValueAndUpdatesWithoutReload) {
    // The process value climbs towards its set point by 20 a second.
    sim_.Set(1, "P5", 200);
    sim_.Set(1, "P6", 900);
    // With P5 starting at 200 and rising toward P6 at 900, every drawn value must lie in that
    // range and several distinct values must appear.
    sim_.SetProcess(1, "P5", "P6", 20.0);
    StartServe({"--interval", "200ms", "0105=process value", "0106=set point", "0107",
                "--allow-write", "0107"});

    const std::string profile = dir_.Path() + "/profile";
    std::filesystem::create_directories(profile);
    // The page opened is the gateway's root, on the port the fixture chose.
    Browser browser(profile, dir_.Path() + "/chromium.log",
                    "http://127.0.0.1:" + std::to_string(port_) + "/");
    const std::string session = browser.AttachToPage();
    ASSERT_FALSE(session.empty()) << "no page in the browser";

    json drawn;
    ASSERT_TRUE(WaitFor(
        [&] {
            drawn = browser.Evaluate(session, kDrawn);
            // Waits until at least five points are drawn on the canvas.
            return drawn.is_object() && drawn["pixels"].size() >= 5;
        },
        seconds(60)))
        << "the chart drew nothing: " << drawn.dump();
    // A marker on the page's window object would vanish on a reload, so finding it later proves
    // the new points came without one.
    browser.Evaluate(session, "window.testMarker = 'same page'");
    const size_t updatesBefore = drawn["updates"];
    const size_t pointsBefore = drawn["pixels"].size();

    // New points arrive through the event stream into the same page.
    ASSERT_TRUE(WaitFor(
        [&] {
            drawn = browser.Evaluate(session, kDrawn);
            // Ten more events and three more drawn points must arrive in the same page.
            return drawn.is_object() && drawn["updates"].get<size_t>() >= updatesBefore + 10 &&
                   drawn["pixels"].size() >= pointsBefore + 3;
        },
        seconds(60)))
        << drawn.dump();
    EXPECT_EQ(drawn["marker"], "same page");
    std::set<double> values;
    for (const auto &v : drawn["values"]) {
        if (v.is_number()) values.insert(v.get<double>());
    }
    EXPECT_GE(values.size(), 3u) << "the drawn value does not move: " << drawn.dump();
    EXPECT_GE(*values.begin(), 200.0);
    EXPECT_LE(*values.rbegin(), 900.0);
    for (const auto &p : drawn["pixels"]) {
        // Each point's vertical pixel must lie inside the canvas height.
        EXPECT_GE(p[1].get<double>(), 0.0);
        EXPECT_LE(p[1].get<double>(), drawn["height"].get<double>());
    }
    // The figure beside the chart is the controller's latest value.
    EXPECT_EQ(std::stod(drawn["shown"].get<std::string>()), drawn["values"].back().get<double>());

    // The answer carries the PNG as base64 in result.data.
    const json shot = browser.Call("Page.captureScreenshot", {{"format", "png"}}, session);
    ASSERT_TRUE(shot.is_object() && shot.contains("result")) << shot.dump();
    const std::string png = Base64Decode(shot["result"]["data"]);
    // A PNG file starts with one byte followed by the letters PNG.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    std::filesystem::create_directories(TCLINK_SERVE_OUTPUT_DIR);
    const std::string path = std::string(TCLINK_SERVE_OUTPUT_DIR) + "/trend-page.png";
    std::ofstream(path, std::ios::binary) << png;
    // Adds the screenshot path to the test's recorded properties in the result report.
    RecordProperty("screenshot", path);
    std::cout << "screenshot: " << path << "\n";
}

}  // namespace
}  // namespace tclink::testing
