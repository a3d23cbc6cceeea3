// Test support for the Thunderbolt plug-in: worlds of simulated units, access traces, and a log
// sink on the default logger (shared with the plug-in through libspdlog).
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "zeda/loader.hpp"
#include "zeda/sim.h"
#include "zeda/testing/log_capture.hpp"
#include "zeda/testing/sim_test.hpp"

namespace zolt_test {

using json = nlohmann::json;

// A world of two services: the driver's own first service, and a unit (service id 1) built from
// the default unit with `unit` laid over it.
inline json world_with_unit(const json& unit = json::object()) {
  return {{"thunderbolt",
           {{"services", json::array({{{"property", nullptr}, {"unit", nullptr}},
                                      {{"property", "0x903410ee"}, {"unit", unit}}})}}}};
}

constexpr int unit_id = 1;

inline json status_image(const std::string& status_text) {
  return {{"kind", "normal"}, {"status_text", status_text}};
}

// A unit booted into a normal image with this status text.
inline json unit_with_status(const std::string& status_text) {
  return {{"boot", "0x300000"}, {"images", {{"0x300000", status_image(status_text)}}}};
}

inline json np_unit() {
  return {{"boot", "0xB00000"},
          {"images",
           {{"0x000000", status_image("Build: 1\nTarget: bootloader\nGit: a\n")},
            {"0x300000", status_image("Build: 2\nTarget: rhd\nGit: b\n")},
            {"0xB00000",
             {{"kind", "np"},
              {"np",
               {{"model", 1},
                {"np_count", 1},
                {"rhd_count", 2},
                {"serial", 0x1234},
                {"usr_access", 0x8E30DB5Eu}}}}}}}};
}

inline std::vector<zeda_sim_trace_entry> trace() {
  std::vector<zeda_sim_trace_entry> entries(zeda_sim_trace_count());
  for (std::size_t i = 0; i < entries.size(); ++i) zeda_sim_trace_get(i, &entries[i]);
  return entries;
}

// (address, value) of the trace's accesses of one kind, in order.
using access_pair = std::pair<std::uint32_t, std::uint64_t>;
inline std::vector<access_pair> accesses(const std::vector<zeda_sim_trace_entry>& entries, int op) {
  std::vector<access_pair> found;
  for (const auto& entry : entries) {
    if (entry.op == op) found.emplace_back(entry.address, entry.value);
  }
  return found;
}
inline std::vector<access_pair> accesses(int op) { return accesses(trace(), op); }

inline std::size_t count_op(int op) {
  auto entries = trace();
  return static_cast<std::size_t>(
      std::ranges::count_if(entries, [op](const auto& entry) { return entry.op == op; }));
}

// Addresses of the user-register reads, in order.
inline std::vector<std::uint32_t> reads() {
  std::vector<std::uint32_t> found;
  for (auto& [address, value] : accesses(ZEDA_SIM_OP_READ)) found.push_back(address);
  return found;
}

inline std::uint32_t peek(std::uint32_t address, int id = unit_id) {
  std::uint32_t value = 0;
  EXPECT_EQ(zeda_sim_tb_peek(id, address, &value), 0) << zeda_sim_last_error();
  return value;
}

inline int add_fault(const json& fault, int id = unit_id) {
  int handle = zeda_sim_add_fault(id, fault.dump().c_str());
  EXPECT_GE(handle, 0) << zeda_sim_last_error();
  return handle;
}

using zeda_testing::expect_refused;
using zeda_testing::log_capture;

using zeda_testing::sim_test;

// The built plug-in, loaded by path as a host loads it.
inline std::shared_ptr<zeda::DeviceManager> plugin() {
  static std::shared_ptr<zeda::DeviceManager> manager = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
  return manager;
}

}  // namespace zolt_test
