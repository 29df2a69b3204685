// The gateway on a real mosquitto broker started on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "gateway_fixture.h"

namespace tclink::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono;

// A received payload, and whether the broker delivered it as retained.
struct Message {
    std::string payload;
    bool retained = false;
};

// A client of the broker that records every message it receives.
class Listener {
public:
    // Connects with a clean session, passing this object as user data. The connect callback
    // subscribes at QoS 1 on every successful connect, so the subscription comes back after a
    // reconnect.
    Listener(int port, const std::string &filter) : filter_(filter) {
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(client_, [](mosquitto *c, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(c, nullptr, static_cast<Listener *>(self)->filter_.c_str(), 1);
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto *, void *self, const mosquitto_message *m) {
                auto *l = static_cast<Listener *>(self);
                std::lock_guard<std::mutex> lock(l->mutex_);
                // Messages are kept per topic in arrival order under the mutex, and every waiter
                // is woken to rescan them.
                l->messages_[m->topic].push_back({std::string(static_cast<const char *>(m->payload),
                                                              static_cast<size_t>(m->payloadlen)),
                                                  m->retain});
                l->arrived_.notify_all();
            });
        // Reconnects after 1 s and waits at most 2 s, without exponential backoff.
        mosquitto_reconnect_delay_set(client_, 1, 2, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 30);
        // The network loop and both callbacks run on their own thread, which is why messages_ and
        // arrived_ are guarded by mutex_.
        mosquitto_loop_start(client_);
    }
    ~Listener() {
        mosquitto_disconnect(client_);
        // The client disconnects first, so stopping the loop without force lets its thread end.
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    void Publish(const std::string &topic, const std::string &payload) {
        // Sent at QoS 1 and not retained.
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }
    // Waits for a message on `topic` for which `match` holds.
    template <typename Match>
    std::optional<Message> Await(const std::string &topic, Match match,
                                 milliseconds limit = seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Message> found;
        // The predicate rescans every message recorded for the topic, including those that arrived
        // before the call, and keeps the first that matches. On timeout, found stays empty.
        arrived_.wait_for(lock, limit, [&] {
            for (const auto &m : messages_[topic]) {
                if (match(m)) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::string filter_;
    mosquitto *client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, std::vector<Message>> messages_;
};

bool ValueIs(const Message &m, int value) {
    // A payload that is not a JSON object gives false instead of throwing.
    const json j = json::parse(m.payload, nullptr, false);
    return j.is_object() && j["value"] == value;
}

class MqttTest : public GatewayTest {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

    void SetUp() override {
        GatewayTest::SetUp();
        // The port was free when it was checked. It goes into a broker config that listens on
        // loopback only, lets anonymous clients in and keeps no state across restarts.
        brokerPort_ = FreePort();
        std::ofstream(dir_.Path() + "/mosquitto.conf")
            << "listener " << brokerPort_
            << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        StartBroker();
        // With this prefix and client id, values appear on plant/line/<gate> and the gateway's
        // status on plant/status/gw1, as the tests below expect.
        StartServe({"--interval", "100ms", "0105=process value", "0107", "--allow-write", "0107",
                    "--mqtt", "127.0.0.1:" + std::to_string(brokerPort_), "--mqtt-prefix", "plant",
                    "--mqtt-client-id", "gw1"});
    }

    // Also used to restart the broker on the same port and config after a test killed it.
    // Readiness is judged by the port taking connections, not by anything the broker prints.
    void StartBroker() {
        broker_ = std::make_unique<Child>(
            "mosquitto", std::vector<std::string>{"-c", dir_.Path() + "/mosquitto.conf"},
            std::vector<std::string>{}, dir_.Path() + "/mosquitto.log");
        // Ready once it takes connections.
        ASSERT_TRUE(WaitFor([&] { return Listening(brokerPort_); }, seconds(30)))
            << "mosquitto did not start";
    }

    int brokerPort_ = 0;
    std::unique_ptr<Child> broker_;
};

TEST_F(MqttTest, ValuesArriveRetainedAndTheWillSaysOffline) {
    Listener early(brokerPort_, "plant/#");
    ASSERT_TRUE(early.Await("plant/line/0105", [](const Message &m) { return ValueIs(m, 250); }));
    ASSERT_TRUE(
        early.Await("plant/status/gw1", [](const Message &m) { return m.payload == "online"; }));
    // A client that comes later gets the last value from the broker.
    Listener late(brokerPort_, "plant/line/0105");
    // Only a retained copy counts; a live publish reaching `late` would not show that the broker
    // stored the value.
    const auto retained =
        late.Await("plant/line/0105", [](const Message &m) { return m.retained; });
    ASSERT_TRUE(retained);
    const json value = json::parse(retained->payload);
    EXPECT_EQ(value["value"], 250);
    EXPECT_EQ(value["label"], "process value");
    EXPECT_EQ(value["status"], "ok");
    EXPECT_TRUE(value["time"].is_string());
    // A gateway that dies leaves its will.
    serve_->Kill();
    serve_.reset();
    EXPECT_TRUE(early.Await(
        "plant/status/gw1", [](const Message &m) { return m.payload == "offline"; }, seconds(90)));
}

TEST_F(MqttTest, WritesThroughTheBrokerAreAnsweredOnTheReplyTopic) {
    Listener client(brokerPort_, "plant/line/+/reply");
    // Polling has begun, so the gateway is up before any write request is sent.
    ASSERT_TRUE(WaitFor([&] { return Reads("0105") >= 1; }, seconds(30)));
    // The subscription is in place once a first reply to anything arrives.
    ASSERT_TRUE(WaitFor(
        [&] {
            client.Publish("plant/line/0105/set", "1");
            return client
                .Await(
                    "plant/line/0105/reply", [](const Message &) { return true; },
                    milliseconds(500))
                .has_value();
        },
        seconds(30)));
    // Await returns the first reply recorded. Every request so far went to read-only 0105, so that
    // reply is a refusal.
    const auto refused =
        client.Await("plant/line/0105/reply", [](const Message &) { return true; });
    EXPECT_THAT(refused->payload, HasSubstr("read-only"));
    EXPECT_THAT(refused->payload, HasSubstr("\"ok\":false"));
    // The refused write never reached P5 in the simulator.
    EXPECT_EQ(sim_.Writes(1, "P5"), 0u);

    client.Publish("plant/line/0107/set", R"({"value": 77})");
    const auto done = client.Await("plant/line/0107/reply", [](const Message &m) {
        return m.payload.find("\"ok\":true") != std::string::npos;
    });
    ASSERT_TRUE(done);
    // A reply with ok:true means the value is already in the simulator.
    EXPECT_EQ(sim_.Get(1, "P7"), 77);
    client.Publish("plant/line/0107/set", "warm");
    EXPECT_TRUE(client.Await("plant/line/0107/reply", [](const Message &m) {
        return m.payload.find("not a decimal number") != std::string::npos;
    }));
    // The gateway logs each write with its line and its source to standard error.
    EXPECT_THAT(ServeErrors(), HasSubstr("write 0107=77 on line from mqtt: done"));
}

TEST_F(MqttTest, PollingGoesOnWithoutTheBrokerAndPublishingResumes) {
    {
        // Scoped so that this listener disconnects before the broker is killed.
        Listener first(brokerPort_, "plant/line/0105");
        ASSERT_TRUE(
            first.Await("plant/line/0105", [](const Message &m) { return ValueIs(m, 250); }));
    }
    broker_->Kill();
    // The count is taken after the kill. The new value and more than five further reads show that
    // polling does not wait for the broker.
    const uint64_t reads = Reads("0105");
    sim_.Set(1, "P5", 275);
    ASSERT_TRUE(
        WaitFor([&] { return GateEntry("0105")["value"] == 275 && Reads("0105") > reads + 5; },
                seconds(30)))
        << ServeErrors();
    // Same port and config. With persistence off, the restarted broker holds no retained value, so
    // 275 can only come from the gateway publishing again.
    StartBroker();
    Listener again(brokerPort_, "plant/line/0105");
    EXPECT_TRUE(again.Await(
        "plant/line/0105", [](const Message &m) { return ValueIs(m, 275); }, seconds(60)))
        << ServeErrors();
    EXPECT_THAT(ServeErrors(), HasSubstr("lost the broker"));
}

}  // namespace
}  // namespace tclink::testing
