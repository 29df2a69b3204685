// The gateway on an MQTT broker: every new value published retained under
// PREFIX/LINE/GATE, the gateway's online state under PREFIX/status/CLIENT
// (its last will says "offline"), and writes taken from PREFIX/LINE/GATE/set
// for the gates that allow them, answered on PREFIX/LINE/GATE/reply.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gateway.h"
#include "serve.h"

struct mosquitto;
struct mosquitto_message;

namespace tclink::tool::serve {

// Does a write asked for through the broker; returns the reply's JSON.
using WriteHandler = std::function<nlohmann::json(const std::string &line, const std::string &gate,
                                                  const std::string &payload)>;

class MqttLink {
public:
    MqttLink(const MqttOptions &options, Gateway &gateway, WriteHandler write);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Connects in the background; a broker that is not there yet, or goes
    // away, is reached again by itself. Throws Failure for bad options.
    void Start();
    void Stop();
    void Publish(const GateState &gate);

private:
    static void OnConnect(struct mosquitto *, void *self, int rc);
    static void OnDisconnect(struct mosquitto *, void *self, int rc);
    static void OnMessage(struct mosquitto *, void *self, const struct mosquitto_message *message);
    void WriteLoop();

    MqttOptions options_;
    Gateway &gateway_;
    WriteHandler write_;
    struct mosquitto *client_ = nullptr;
    std::string statusTopic_;
    bool started_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> writes_;  // topic, payload
    bool stopping_ = false;
    bool connected_ = false;
    std::thread writer_;
};

}  // namespace tclink::tool::serve
