// Test support for the USB plug-in: worlds of simulated boards, the stand-in's trace of
// FrontPanel calls, bitfiles, a stream recorder, and the log captured from the default logger.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zeda/loader.hpp"
#include "zeda/sim.h"
#include "zeda/testing/log_capture.hpp"
#include "zeda/testing/sim_test.hpp"
#include "zeda/testing/stream_recorder.hpp"

namespace fp_test {

using json = nlohmann::json;
using namespace zeda_testing;
using namespace std::chrono_literals;

// The keys in `more` are merged last, so they replace the model and serial given here when they
// share a name.
inline json board(const std::string& serial, int model = 43, const json& more = json::object()) {
  json b = {{"model", model}, {"serial", serial}};
  b.update(more);
  return b;
}

// Pass a JSON array, since it is stored unchanged as the board list under "usb". An empty array
// makes a world without boards.
inline json usb_world(const json& boards) { return {{"usb", {{"boards", boards}}}}; }

inline void clear_trace() { zeda_sim_trace_clear(); }

// A copy of one trace entry with the function already turned into its name, so a list of calls
// stays usable after the trace has been cleared. The board number is taken from the entry's
// service field.
struct fp_call {
  std::string function;
  std::int32_t board;  // -1: none
  std::uint32_t handle;
  std::uint64_t thread;
  std::uint32_t address;
  std::uint64_t value;
  std::uint64_t extra;
  std::int32_t result;
};

// The FrontPanel calls since the trace was last cleared, in order.
inline std::vector<fp_call> fp_calls() {
  std::vector<fp_call> calls;
  // The count is taken once, so calls that other threads add during the loop are left out of this
  // list.
  const std::size_t n = zeda_sim_trace_count();
  for (std::size_t i = 0; i < n; ++i) {
    zeda_sim_trace_entry entry{};
    // Entries that can't be read and those of other operations are skipped, so the list can be
    // shorter than the count and its indexes are not trace indexes.
    if (zeda_sim_trace_get(i, &entry) != 0 || entry.op != ZEDA_SIM_OP_FRONTPANEL) continue;
    calls.push_back({zeda_sim_fp_function_name(int(entry.selector)), entry.service, entry.handle,
                     entry.thread, entry.address, entry.value, entry.extra, entry.result});
  }
  return calls;
}

inline std::vector<std::string> names(const std::vector<fp_call>& calls) {
  std::vector<std::string> found;
  for (const auto& call : calls) found.push_back(call.function);
  return found;
}

// Calls of a function, at an endpoint with a second argument when given.
inline std::size_t count_calls(const std::vector<fp_call>& calls, const std::string& function,
                               std::optional<std::uint32_t> address = {},
                               std::optional<std::uint64_t> value = {}) {
  // An absent address or value matches any call, while a given 0 is a real filter:
  // count_calls(calls, "SetWireInValue", 0x00, 0) counts only the writes of zero to that endpoint.
  return std::size_t(std::ranges::count_if(calls, [&](const fp_call& call) {
    return call.function == function && (!address || call.address == *address) &&
           (!value || call.value == *value);
  }));
}

inline std::int64_t overlapping_calls() { return zeda_sim_usb_overlaps(-1); }

inline std::uint32_t wire_in(int board_id, int ep) {
  // A failed expectation doesn't stop the test, so a failed call is reported and the caller goes
  // on with this 0.
  std::uint32_t value = 0;
  EXPECT_EQ(zeda_sim_usb_wire_in(board_id, ep, &value), 0) << zeda_sim_last_error();
  return value;
}

inline void set_wire_out(int board_id, int ep, std::uint32_t value) {
  EXPECT_EQ(zeda_sim_usb_set_wire_out(board_id, ep, value), 0) << zeda_sim_last_error();
}

inline std::vector<std::uint8_t> pipe_in_data(int board_id, int ep) {
  std::vector<std::uint8_t> data(1 << 16);
  // The result is the number of bytes, or negative on failure. The buffer holds at most 65536
  // bytes, so one call returns no more than that.
  int n = zeda_sim_usb_pipe_in(board_id, ep, data.data(), data.size());
  EXPECT_GE(n, 0) << zeda_sim_last_error();
  // A negative result is raised to 0 first, because converted to an unsigned size it would ask for
  // an enormous vector.
  data.resize(std::size_t(std::max(n, 0)));
  return data;
}

inline void queue_pipe_out(int board_id, int ep, const std::vector<std::uint8_t>& data) {
  EXPECT_EQ(zeda_sim_usb_queue_pipe_out(board_id, ep, data.data(), data.size()), 0)
      << zeda_sim_last_error();
}

inline void fill(int board_id, std::uint64_t bytes) {
  EXPECT_EQ(zeda_sim_usb_fill(board_id, bytes), 0) << zeda_sim_last_error();
}

inline zeda_sim_data_state data_state(int board_id) {
  zeda_sim_data_state state{};
  EXPECT_EQ(zeda_sim_usb_data(board_id, &state), 0) << zeda_sim_last_error();
  return state;
}

// The returned handle is what fault_hits() takes to tell whether the fault really struck. A
// board_id of -1 is used for a fault on constructing a handle, which happens before a board is
// chosen.
inline int add_fault(int board_id, const json& fault) {
  int handle = zeda_sim_usb_add_fault(board_id, fault.dump().c_str());
  EXPECT_GE(handle, 0) << zeda_sim_last_error();
  return handle;
}

inline int fault_hits(int fault) { return zeda_sim_fault_hits(fault); }

// The generator's byte stream: 8-byte little-endian words, word k holding k.
inline bool matches_stream(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t at = offset + i;
    // The byte is worked out from its place in the stream. At position 2057 the word is 2057 / 8 =
    // 257, or 0x101, and byte 1 of it is 0x01. An empty vector matches at any offset, so callers
    // check the number of bytes separately.
    const std::uint64_t word = at / 8;
    if (bytes[i] != std::uint8_t(word >> (8 * (at % 8)))) return false;
  }
  return true;
}

inline std::filesystem::path temporary_directory(const std::string& name) {
  // The process id keeps test programs that run side by side apart, and the clock ticks keep apart
  // the directories that one process makes in turn.
  auto path = std::filesystem::temp_directory_path() /
              fmt::format("{}_{}_{}", name, ::getpid(),
                          std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(path);
  return path;
}

inline void write_bitfile(const std::filesystem::path& path, const std::string& mode,
                          const std::string& build) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "ZEDA-SIM-BITFILE\nmode: " << mode << "\nbuild: " << build << "\n";
}

// The bitfile that the build puts beside the plug-in.
inline std::string resource_bitfile(const std::string& mode) {
  // The first parent_path() drops the file name and the second the plug-in's directory, so for
  // x/plugins/lib.so and mode rhd the result is x/resources/rhd.bit.
  return (std::filesystem::path(FP_PLUGIN_PATH).parent_path().parent_path() / "resources" /
          (mode + ".bit"))
      .string();
}

// The built plug-in, loaded by path as a host loads it.
inline std::shared_ptr<zeda::DeviceManager> plugin() {
  // Loaded on the first call and kept until the process ends, so tests that load different worlds
  // one after another all talk to the same manager.
  static std::shared_ptr<zeda::DeviceManager> manager = zeda::get_device_manager(FP_PLUGIN_PATH);
  return manager;
}

// The first board of the world, opened from its list element with the defaults.
inline zeda::DeviceHandle open_default() {
  // The list is parsed anew at each call, so the world has to be loaded before. With an empty list
  // the expectation only records a failure, and at(0) then throws and ends the test.
  auto list = json::parse(plugin()->list_devices());
  EXPECT_FALSE(list.empty());
  return plugin()->create_device(list.at(0).dump());
}

}  // namespace fp_test
