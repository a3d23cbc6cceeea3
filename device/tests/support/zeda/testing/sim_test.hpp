// The fixture of the plug-ins' tests over the simulated world: a world loaded per test, an empty
// trace to start with, and the log captured for the whole test.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zeda/manager.hpp"
#include "zeda/sim.h"
#include "zeda/testing/log_capture.hpp"

namespace zeda_testing {

// Expects the manager to refuse the configuration with an error that starts with `prefix`.
inline void expect_refused(zeda::DeviceManager& manager, const std::string& config,
                           std::string_view prefix) {
  try {
    manager.create_device(config);
    ADD_FAILURE() << config;
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with(prefix)) << config << ": " << e.what();
  }
}

// Loads a world and starts with an empty trace; the log is captured for the whole test.
class sim_test : public ::testing::Test {
 protected:
  void load(const nlohmann::json& world) {
    ASSERT_EQ(zeda_sim_load_world(world.dump().c_str()), 0) << zeda_sim_last_error();
    zeda_sim_trace_clear();
  }
  void load_default() {
    ASSERT_EQ(zeda_sim_load_world(nullptr), 0) << zeda_sim_last_error();
    zeda_sim_trace_clear();
  }

  log_capture logs;
};

}  // namespace zeda_testing
