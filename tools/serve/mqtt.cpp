// The MQTT side of the gateway, through libmosquitto's own network thread.
#include "mqtt.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>

#include "exit_status.h"

namespace tclink::tool::serve {
namespace {

// QoS 1 for every publish and the subscription: delivery is acknowledged and may repeat.
constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
// Bound on set messages waiting for WriteLoop; OnMessage drops any beyond it.
constexpr size_t kWritesQueued = 64;

// One byte is held back so the buffer stays null-terminated even when the name fills it; if
// gethostname fails, a fixed name is used.
std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "host";
    return name;
}

}  // namespace

// An empty id becomes tclink-serve- plus the host name, and the status topic is PREFIX/status/ID;
// for example, prefix tclink on host pi gives tclink/status/tclink-serve-pi.
MqttLink::MqttLink(const MqttOptions &options, Gateway &gateway, WriteHandler write)
    : options_(options), gateway_(gateway), write_(std::move(write)) {
    if (options_.clientId.empty()) options_.clientId = "tclink-serve-" + HostName();
    statusTopic_ = options_.prefix + "/status/" + options_.clientId;
}

MqttLink::~MqttLink() { Stop(); }

void MqttLink::Start() {
    mosquitto_lib_init();
    // Clean session, with this object as the user data that each static callback casts back.
    client_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (client_ == nullptr) throw Failure(kExitUsage, "the MQTT client cannot be created");
    mosquitto_connect_callback_set(client_, &MqttLink::OnConnect);
    mosquitto_disconnect_callback_set(client_, &MqttLink::OnDisconnect);
    mosquitto_message_callback_set(client_, &MqttLink::OnMessage);
    // Reconnect delays grow from 1 s toward 30 s with exponential backoff.
    mosquitto_reconnect_delay_set(client_, 1, 30, true);
    if (!options_.user.empty() &&
        mosquitto_username_pw_set(
            client_, options_.user.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str()) != MOSQ_ERR_SUCCESS) {
        throw Failure(kExitUsage, "the MQTT user name is not usable");
    }
    if (!options_.caFile.empty() &&
        mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS) {
        throw Failure(kExitUsage,
                      fmt::format("the TLS certificate file '{}' cannot be used", options_.caFile));
    }
    const std::string offline = "offline";
    // Retained will: if the connection drops without a clean disconnect, the broker sets the
    // status topic to offline. OnConnect sets it to online.
    mosquitto_will_set(client_, statusTopic_.c_str(), static_cast<int>(offline.size()),
                       offline.data(), kQos, true);
    const int rc =
        mosquitto_connect_async(client_, options_.host.c_str(), options_.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The network thread keeps trying; say so once.
        std::fprintf(
            stderr,
            "tclink serve: broker %s:%d not reached yet (%s); trying again in the background\n",
            options_.host.c_str(), options_.port, mosquitto_strerror(rc));
    }
    if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        throw Failure(kExitUsage, "the MQTT network thread cannot be started");
    }
    writer_ = std::thread([this] { WriteLoop(); });
    // Set only after every step succeeded, so Stop after a Start that threw returns at once.
    started_ = true;
}

void MqttLink::Stop() {
    // Makes Stop callable twice; the destructor after an explicit Stop does nothing.
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The writer is joined before the client is destroyed, because WriteLoop publishes replies on
    // client_.
    if (writer_.joinable()) writer_.join();
    // A clean disconnect does not release the will, so offline is published explicitly before
    // disconnecting.
    const std::string offline = "offline";
    mosquitto_publish(client_, nullptr, statusTopic_.c_str(), static_cast<int>(offline.size()),
                      offline.data(), kQos, true);
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    client_ = nullptr;
    mosquitto_lib_cleanup();
}

void MqttLink::Publish(const GateState &g) {
    // client_ is null before Start and after Stop, so listeners firing then publish nothing.
    if (client_ == nullptr) return;
    nlohmann::json payload = GateJson(g);
    payload["time"] = g.lastRead ? nlohmann::json(IsoTime(*g.lastRead)) : nlohmann::json(nullptr);
    const std::string text = payload.dump();
    // Retained on PREFIX/LINE/GATE, so a new subscriber receives each gate's latest state at once.
    const std::string topic = options_.prefix + "/" + g.line + "/" + g.gate.text;
    // Without a connection the value is dropped: the next read brings a newer one.
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(),
                      kQos, true);
}

void MqttLink::OnConnect(struct mosquitto *client, void *self, int rc) {
    auto *link = static_cast<MqttLink *>(self);
    // A nonzero code is the broker's refusal; connected_ stays false and nothing is subscribed.
    if (rc != 0) {
        std::fprintf(stderr, "tclink serve: broker refused the connection: %s\n",
                     mosquitto_connack_string(rc));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        link->connected_ = true;
    }
    std::fprintf(stderr, "tclink serve: connected to broker %s:%d\n", link->options_.host.c_str(),
                 link->options_.port);
    const std::string online = "online";
    mosquitto_publish(client, nullptr, link->statusTopic_.c_str(), static_cast<int>(online.size()),
                      online.data(), kQos, true);
    // Each + matches exactly one topic level, so only PREFIX/LINE/GATE/set arrives, and a gate
    // whose text contains a slash never matches.
    const std::string filter = link->options_.prefix + "/+/+/set";
    mosquitto_subscribe(client, nullptr, filter.c_str(), kQos);
    // What the broker may have missed while away.
    for (const auto &g : link->gateway_.Gates(false)) {
        // Gates never read (status -1) are skipped.
        if (g.status >= 0) link->Publish(g);
    }
}

void MqttLink::OnDisconnect(struct mosquitto *, void *self, int rc) {
    auto *link = static_cast<MqttLink *>(self);
    std::lock_guard<std::mutex> lock(link->mutex_);
    // Logs only the unexpected loss of an established connection; refusals, clean disconnects and
    // shutdown stay quiet.
    if (link->connected_ && rc != 0 && !link->stopping_) {
        std::fprintf(
            stderr,
            "tclink serve: lost the broker; polling goes on, publishing resumes when it is back\n");
    }
    link->connected_ = false;
}

void MqttLink::OnMessage(struct mosquitto *, void *self, const struct mosquitto_message *message) {
    auto *link = static_cast<MqttLink *>(self);
    // Copied because libmosquitto owns the message only while the callback runs.
    std::string payload(static_cast<const char *>(message->payload),
                        static_cast<size_t>(message->payloadlen));
    {
        std::lock_guard<std::mutex> lock(link->mutex_);
        if (link->writes_.size() >= kWritesQueued)
            return;  // answered by nobody: a flood is dropped
        link->writes_.emplace_back(message->topic, std::move(payload));
    }
    link->wake_.notify_all();
}

// Writes wait for the poll thread; they are done here so that the network
// thread keeps serving the connection meanwhile.
void MqttLink::WriteLoop() {
    for (;;) {
        std::pair<std::string, std::string> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !writes_.empty(); });
            // stopping_ is checked first, so writes still queued at Stop are abandoned.
            if (stopping_) return;
            job = std::move(writes_.front());
            writes_.pop_front();
        }
        // PREFIX/LINE/GATE/set
        const std::string &topic = job.first;
        const std::string head = options_.prefix + "/";
        const std::string tail = "/set";
        // Example: prefix tclink and topic tclink/north/D100/set give middle north/D100, so the
        // line is north and the gate D100. A topic of 11 characters or fewer, such as tclink//set,
        // is skipped.
        if (topic.size() <= head.size() + tail.size()) continue;
        const std::string middle =
            topic.substr(head.size(), topic.size() - head.size() - tail.size());
        const size_t slash = middle.find('/');
        if (slash == std::string::npos) continue;
        const std::string line = middle.substr(0, slash);
        // The split is at the first slash; everything after it, slashes included, goes to the
        // gate.
        const std::string gate = middle.substr(slash + 1);
        nlohmann::json reply = write_(line, gate, job.second);
        const std::string text = reply.dump();
        // Replies go to PREFIX/LINE/GATE/reply unretained, so only a subscriber present at that
        // moment sees the answer.
        const std::string replyTopic = head + line + "/" + gate + "/reply";
        mosquitto_publish(client_, nullptr, replyTopic.c_str(), static_cast<int>(text.size()),
                          text.data(), kQos, false);
    }
}

}  // namespace tclink::tool::serve
