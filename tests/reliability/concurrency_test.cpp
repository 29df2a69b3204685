// Several instances on several simulated lines, each driven by a host
// thread of its own, all at once: no instance sees another's values, ports
// or replies. And EndDrv on one ends them all, even while the others are
// busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "serial/port.h"
#include "support/child_scenario.h"
#include "support/driver_params.h"
#include "support/log_recorder.h"
#include "support/sim_line.h"

namespace tclink::testing {
namespace {

constexpr int kLines = 4;
constexpr int kRounds = 60;

// One instance on a line of its own; its unit number is its line number + 1
// and every name lives in one ports directory, set up before any thread
// starts.
struct Station {
    // The port goes with the station, whatever the driver was told.
    ~Station() {
        if (state.port != 0 && ComIsOwnedBy(state.port, &state)) ComClose(state.port);
    }

    sim::Simulator sim;
    DriverState state{};
    DriverRequest request{};
    int unit = 0;

    int32_t Call(uint32_t operation, void *params) {
        request.operation = operation;
        request.params = params;
        return DrvMain(&request);
    }

    Gate MakeGate(const std::string &text) { return ParseGate(request, text); }
};

class Stations {
public:
    Stations() {
        for (int i = 0; i < kLines; ++i) {
            auto station = std::make_unique<Station>();
            station->unit = i + 1;
            station->sim.AddUnit(station->unit);
            station->sim.Set(station->unit, "P12", 1000 * station->unit);
            station->sim.Set(station->unit, "RS", 100 * station->unit);
            station->sim.OpenPty();
            const std::string name = "LINE" + std::to_string(i);
            station->sim.CreateLink(ports_.path(), name);
            station->sim.Start();
            station->request.state = &station->state;
            station->request.instance = static_cast<uint32_t>(i);
            // A generous time-out: a thread that waits out a busy machine
            // must not retry and meet its own late reply.
            StartParams start = Start(name, 50);
            coldStarts_.push_back(station->Call(TCLINK_OP_COLD_START, &start));
            all_.push_back(std::move(station));
        }
    }

    bool AllStarted() const {
        for (size_t i = 0; i < all_.size(); ++i) {
            if (coldStarts_[i] != TCLINK_STATUS_DONE ||
                !ComIsOwnedBy(all_[i]->state.port, &all_[i]->state)) {
                return false;
            }
        }
        return true;
    }

    Station &operator[](int i) { return *all_[static_cast<size_t>(i)]; }

private:
    PortsDirectory ports_;  // outlives the simulators' links in it
    std::vector<int32_t> coldStarts_;

public:
    std::vector<std::unique_ptr<Station>> all_;
};

// Writes its own values and reads them back, and reads a table command
// whose reply does not carry a unit the driver compares: any reply from
// another line would show as a foreign value.
void Exercise(Station &station, std::atomic<int> &failures) {
    Gate parameter = station.MakeGate("0" + std::to_string(station.unit) + "12");
    Gate table = station.MakeGate("0" + std::to_string(station.unit) + "XRS");
    if (parameter.parseStatus != 0 || table.parseStatus != 0) {
        ++failures;
        return;
    }
    SimLine::Bind(parameter);
    SimLine::Bind(table);
    for (int round = 0; round < kRounds; ++round) {
        const int16_t mine = static_cast<int16_t>(1000 * station.unit + round);
        parameter.cell.value = static_cast<uint16_t>(mine);
        if (station.Call(TCLINK_OP_SINGLE_WRITE, &parameter.record) != TCLINK_STATUS_DONE) {
            ++failures;
        }
        parameter.cell.value = 0;
        if (station.Call(TCLINK_OP_SINGLE_READ, &parameter.record) != TCLINK_STATUS_DONE ||
            parameter.value() != mine) {
            ++failures;
        }
        table.cell.value = 0;
        if (station.Call(TCLINK_OP_BLOCK_READ, &table.record) != TCLINK_STATUS_DONE ||
            table.value() != 100 * station.unit) {
            ++failures;
        }
    }
}

TEST(Concurrency, InstancesOnSeveralThreadsKeepToTheirOwnLines) {
    ScratchWorkingDirectory here;
    Stations stations;
    ASSERT_TRUE(stations.AllStarted());
    LogRecorder log;

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLines; ++i) {
        threads.emplace_back([&stations, &failures, i] { Exercise(stations[i], failures); });
    }
    for (std::thread &thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    // No exchange failed: the only lines are the RTS lines of the ptys.
    EXPECT_TRUE(ExchangeLines(log.Texts()).empty());
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(stations[i].sim.Get(stations[i].unit, "P12"), 1000 * (i + 1) + kRounds - 1);
        EXPECT_GE(stations[i].sim.Requests(), static_cast<size_t>(3 * kRounds));
    }
}

// EndDrv from one thread while the others keep reading: from then on every
// request of every instance is answered 0 without work, and the other
// instances' ports stay as they were.
void EndWhileOthersRead() {
    ScratchWorkingDirectory here;
    Stations stations;
    ASSERT_TRUE(stations.AllStarted());

    std::atomic<bool> ended{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int i = 1; i < kLines; ++i) {
        readers.emplace_back([&stations, &ended, &failures, i] {
            Station &station = stations[i];
            Gate gate = station.MakeGate("0" + std::to_string(station.unit) + "12");
            SimLine::Bind(gate);
            // Reads succeed until the end; once it is seen, a read is
            // answered 0 and reaches no line.
            while (!ended.load()) {
                if (station.Call(TCLINK_OP_SINGLE_READ, &gate.record) != TCLINK_STATUS_DONE) {
                    ++failures;
                }
            }
            const size_t requests = station.sim.Requests();
            gate.cell.value = 0x5555;
            for (int k = 0; k < 20; ++k) {
                if (station.Call(TCLINK_OP_SINGLE_READ, &gate.record) != TCLINK_STATUS_DONE ||
                    station.Call(TCLINK_OP_END_DRV, nullptr) != TCLINK_STATUS_DONE) {
                    ++failures;
                }
            }
            if (gate.cell.value != 0x5555 || station.sim.Requests() != requests) ++failures;
        });
    }
    // Let every reader make at least one exchange before the end.
    for (int i = 1; i < kLines; ++i) {
        ASSERT_TRUE(stations[i].sim.WaitForRequests(1, std::chrono::seconds(30)));
    }
    const uint32_t otherPort = stations[1].state.port;
    LogRecorder log;
    EXPECT_EQ(stations[0].Call(TCLINK_OP_END_DRV, nullptr), TCLINK_STATUS_DONE);
    ended.store(true);
    for (std::thread &reader : readers) reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stations[0].state.port, 0u);
    EXPECT_EQ(stations[1].state.port, otherPort);
    EXPECT_TRUE(ComIsOwnedBy(otherPort, &stations[1].state));
    // Only the EndDrv line, and the reads that were under way when it came.
    for (const std::string &text : ExchangeLines(log.Texts())) {
        EXPECT_EQ(text, "TCLINK> EndDrv() exited, 0");
    }
}

TEST(Concurrency, EndDrvOnOneInstanceEndsEveryInstanceOnEveryThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWithResultOf(EndWhileOthersRead), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tclink::testing
