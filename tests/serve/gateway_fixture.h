// A simulated line on a pseudo-terminal and `tclink serve` polling it as a
// child process, with an HTTP client on the port it announced.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tools/run_tool.h"
#include "child.h"
#include "simulator.h"

namespace tclink::testing {

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the gateway on the line with these arguments after
    // "serve -p line --http-port 0".
    void StartServe(const std::vector<std::string> &args);
    std::string ServeErrors() const;

    nlohmann::json GetJson(const std::string &path, int expectStatus = 200);
    // The gate's entry in /api/gates.
    nlohmann::json GateEntry(const std::string &gate);
    uint64_t Reads(const std::string &gate);

    TempDir dir_;
    TempDir ports_;
    sim::Simulator sim_;
    std::unique_ptr<Child> serve_;
    std::unique_ptr<httplib::Client> http_;
    int port_ = 0;
};

}  // namespace tclink::testing
