// One line of the gateway: its own driver instance polled by a thread of
// its own, each read recorded in the gateway. Writes asked for by the API or
// the broker are done by the same thread between two reads, so that the
// driver instance is only ever called from one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_host.h"
#include "gateway.h"
#include "poller.h"

namespace tclink::tool::serve {

struct WriteResult {
    bool done = false;  // the driver was called
    DriverAnswer answer;
    std::string sentence;  // why it failed, for a person
};

class LineRunner : public PollView {
public:
    LineRunner(Gateway &gateway, size_t line, Driver &driver, uint32_t stateSize,
               LineSettings settings, std::vector<PolledGate> gates, PollPlan plan);
    ~LineRunner() override;

    // Opens the port; throws Failure(kExitLine) when it cannot.
    void Open();
    void Start();
    void Join();

    const std::vector<PolledGate> &GatesAtStart() const { return startGates_; }
    const LineSettings &Settings() const { return settings_; }
    size_t LineIndex() const { return line_; }

    // Writes `value` to gate `index` on the poll thread; waits for it at
    // most `wait`. `origin` says who asked, for the log.
    WriteResult Write(size_t index, uint16_t value, const std::string &origin,
                      std::chrono::milliseconds wait);

    void Read(const std::vector<PolledGate> &gates, size_t index, const Sample &sample) override;
    void CycleDone(const std::vector<PolledGate> &gates, unsigned cycle) override;
    void End(const std::vector<PolledGate> &gates) override;
    void Port(const std::vector<PolledGate> &gates, const PortNotice &notice) override;

private:
    struct Job {
        size_t index = 0;
        uint16_t value = 0;
        std::string origin;
        bool started = false;
        bool finished = false;
        WriteResult result;
    };
    void DrainWrites();

    Gateway &gateway_;
    size_t line_;
    Instance instance_;
    LineSettings settings_;
    std::vector<PolledGate> gates_;
    std::vector<PolledGate> startGates_;
    PollPlan plan_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable jobDone_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool ended_ = false;
};

}  // namespace tclink::tool::serve
