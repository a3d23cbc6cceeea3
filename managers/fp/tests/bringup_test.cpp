// Bring-up of a board on the caller's thread: the ready windows and their trigger pulses, the
// configuration attempts and their errors, the start-up sequence, and reconfiguration.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fp_test_support.hpp"
#include "handler.hpp"
#include "ok_device.hpp"

namespace {

using namespace fp_test;

class fp_bringup : public sim_test {
 protected:
  zeda::released_threads released;
};

// A panel opened on the first board, as the constructor has it before configuring.
std::unique_ptr<Panel> opened_panel() {
  auto panel = std::make_unique<Panel>();
  EXPECT_EQ(panel->OpenBySerial("SIM0000001"), Panel::NoError);
  return panel;
}

TEST_F(fp_bringup, wait_zeda_windows_and_pulses) {
  struct wait_case {
    int retries;
    int pulses_needed;  // pulses of trigger-in 0x48 bit 3 before the board is ready
    bool ready;
    std::size_t pulses;
  };
  const std::vector<wait_case> cases{
      {-1, 0, false, 0},  // no call at all
      {0, 0, true, 0},
      {0, 1, false, 0},  // a single window, never a pulse
      {2, 2, true, 2},   // ready in the third window
  };
  for (const auto& c : cases) {
    load(usb_world(
        json::array({board("SIM0000001", 43, {{"ready_after_pulses", c.pulses_needed}})})));
    auto panel = opened_panel();
    ASSERT_EQ(panel->ConfigureFPGA(resource_bitfile("rhd")), Panel::NoError);
    clear_trace();
    const auto ready = wait_zeda(*panel, c.retries);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(*ready, c.ready) << c.retries;
    const auto calls = fp_calls();
    if (c.retries < 0) {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x48, 3), c.pulses) << c.retries;
  }
}

// A call as the trace has it: function, endpoint (or milliseconds), value and mask.
using call_args = std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t>;

std::vector<call_args> with_args(const std::vector<fp_call>& calls) {
  std::vector<call_args> found;
  for (const auto& c : calls) found.emplace_back(c.function, c.address, c.value, c.extra);
  return found;
}

// The calls of a healthy bring-up of a board that is ready at once, as they were made before the
// bring-up looked at their results: the configuration, then the start-up for the mode that
// wire-out 0x3E reports.
std::vector<call_args> healthy_bring_up(std::uint64_t mode_code, std::uint32_t mode_wire_in) {
  const std::uint64_t all = 0xFFFFFFFF;
  return {{"ResetFPGA", 0, 0, 0},
          {"ConfigureFPGA", 0, 0, 0},
          {"IsFrontPanelEnabled", 0, 0, 0},
          {"UpdateWireOuts", 0, 0, 0},
          {"GetWireOutValue", 0x22, 0, 0},
          {"SetWireInValue", 0x00, 1, all},
          {"UpdateWireIns", 0, 0, 0},
          {"SetWireInValue", 0x00, 0, all},
          {"UpdateWireIns", 0, 0, 0},
          {"SetWireInValue", 0x1F, 0x100, all},
          {"UpdateWireIns", 0, 0, 0},
          {"ActivateTriggerIn", 0x40, 9, 0},
          {"SetWireInValue", 0x1F, 0x20, all},
          {"UpdateWireIns", 0, 0, 0},
          {"ActivateTriggerIn", 0x40, 10, 0},
          {"UpdateWireOuts", 0, 0, 0},
          {"GetWireOutValue", 0x3E, mode_code, 0},
          {"SetWireInValue", mode_wire_in, 4, 4},
          {"UpdateWireIns", 0, 0, 0},
          {"SetTimeout", 50, 0, 0}};
}

TEST_F(fp_bringup, a_healthy_bring_up_makes_the_calls_it_always_made) {
  load_default();
  OkDevice device(resource_bitfile("rhd"), "SIM0000001", released);
  auto opened = healthy_bring_up(700, 0x12);
  opened.insert(opened.begin(), {{"Construct", 0, 0, 0}, {"OpenBySerial", 0, 0, 0}});
  EXPECT_EQ(with_args(fp_calls()), opened);
  clear_trace();
  device.configure_device(resource_bitfile("rhs"));
  EXPECT_EQ(with_args(fp_calls()), healthy_bring_up(800, 0x0B));
}

// What opening the first board through the plug-in gives: the device, or the error's text.
struct opening {
  zeda::DeviceHandle device;
  std::string error;
};

opening open_first() {
  try {
    return {plugin()->create_device(R"({"serial": "SIM0000001"})"), ""};
  } catch (const std::runtime_error& e) {
    return {nullptr, e.what()};
  }
}

// A refused bring-up has destructed its handle (and nothing else) and left the board free.
void expect_released(const std::vector<fp_call>& calls, const std::string& row) {
  EXPECT_EQ(names(calls).back(), "Destruct") << row;
  EXPECT_EQ(count_calls(calls, "Close"), 0u) << row;
  EXPECT_EQ(zeda_sim_live_objects("frontpanel"), 0) << row;
  EXPECT_EQ(json::parse(zeda_sim_usb_board_state(0))["open"], false) << row;
}

// The refusal of a bring-up that found the board gone.
std::string gone(const std::string& function, int code) {
  return fmt::format("Device was disconnected during start-up: {} failed with error : {}", function,
                     code);
}

// The refusal of a bring-up whose wire update failed on a board still there.
std::string failed(const std::string& function, int code) {
  return fmt::format("Device start-up failed: {} failed with error : {}", function, code);
}

TEST_F(fp_bringup, a_board_unplugged_during_the_bring_up_is_refused) {
  struct unplug_case {
    std::size_t skip;      // calls on the board before the one that the unplug catches
    std::string function;  // that call; "" when it comes after the bring-up
    std::string error;     // "" when the device opens
    json board = {{"ready_after_ms", 0}};
  };
  const std::vector<unplug_case> cases{
      {0, "OpenBySerial", "Device could not be opened.  Is one connected?"},
      {1, "ResetFPGA", gone("ResetFPGA", -5)},
      {2, "ConfigureFPGA", "FPGA configuration failed with error : -5"},
      {3, "IsFrontPanelEnabled", "FrontPanel is not enabled"},
      {4, "UpdateWireOuts", gone("UpdateWireOuts", -5)},
      // The wire-outs of a board that is gone read 0, ready as it were; the next call tells.
      {5, "GetWireOutValue", gone("SetWireInValue", -5)},
      {6, "SetWireInValue", gone("SetWireInValue", -5)},
      {7, "UpdateWireIns", gone("UpdateWireIns", -5)},
      {8, "SetWireInValue", gone("SetWireInValue", -5)},
      {9, "UpdateWireIns", gone("UpdateWireIns", -5)},
      {10, "SetWireInValue", gone("SetWireInValue", -5)},
      {11, "UpdateWireIns", gone("UpdateWireIns", -5)},
      {12, "ActivateTriggerIn", gone("ActivateTriggerIn", -5)},
      {13, "SetWireInValue", gone("SetWireInValue", -5)},
      {14, "UpdateWireIns", gone("UpdateWireIns", -5)},
      {15, "ActivateTriggerIn", gone("ActivateTriggerIn", -5)},
      {16, "UpdateWireOuts", gone("UpdateWireOuts", -5)},
      // Wire-out 0x3E reads 0: no mode bit is staged.
      {17, "GetWireOutValue", gone("UpdateWireIns", -5)},
      {18, "SetWireInValue", gone("SetWireInValue", -5)},
      {19, "UpdateWireIns", gone("UpdateWireIns", -5)},
      // SetTimeout has no result: the device opens and its operations fail, as after the bring-up.
      {20, "SetTimeout", ""},
      {21, "", ""},
      // Never ready: the unplug catches the second poll of the first window, which is not waited
      // out.
      {6, "UpdateWireOuts", gone("UpdateWireOuts", -5), {{"ready_after_ms", nullptr}}},
  };

  for (const auto& c : cases) {
    const std::string row = fmt::format("unplug at call {} ({})", c.skip, c.function);
    load(usb_world(json::array({board("SIM0000001", 43, c.board)})));
    add_fault(0, {{"op", "unplug"}, {"skip", c.skip}});
    auto [device, error] = open_first();
    std::vector<fp_call> on_board;
    std::ranges::copy_if(fp_calls(), std::back_inserter(on_board),
                         [](const fp_call& call) { return call.board == 0; });
    EXPECT_EQ(c.skip < on_board.size() ? on_board[c.skip].function : "", c.function) << row;
    if (!c.error.empty()) {
      EXPECT_FALSE(device) << row;
      EXPECT_EQ(error, c.error) << row;
      EXPECT_EQ(count_calls(fp_calls(), "ConfigureFPGA"), c.skip >= 2 ? 1u : 0u) << row;
      expect_released(fp_calls(), row);
      continue;
    }
    ASSERT_TRUE(device) << row << ": " << error;
    EXPECT_EQ(device->get_status(), std::nullopt) << row;
    EXPECT_EQ(device->get_register_sync(0x22), std::nullopt) << row;
    EXPECT_EQ(device->set_register_sync(0x00, 1, 1), zeda::BasicDeviceStatus::Failure) << row;
    EXPECT_EQ(device->trigger(0x40, 1), zeda::BasicDeviceStatus::Failure) << row;
    device.reset();
    EXPECT_EQ(zeda_sim_live_objects("frontpanel"), 0) << row;
  }
}

TEST_F(fp_bringup, failed_results_that_end_the_bring_up) {
  struct result_case {
    json fault;
    std::string error;  // "" when the device opens
  };
  const std::vector<result_case> cases{
      {{{"op", "SetWireInValue"}, {"code", -5}, {"count", "always"}}, gone("SetWireInValue", -5)},
      {{{"op", "SetWireInValue"}, {"code", -8}, {"count", "always"}}, gone("SetWireInValue", -8)},
      {{{"op", "ActivateTriggerIn"}, {"code", -5}}, gone("ActivateTriggerIn", -5)},
      {{{"op", "ResetFPGA"}, {"code", -8}}, gone("ResetFPGA", -8)},
      {{{"op", "UpdateWireIns"}, {"code", -5}, {"count", "always"}}, gone("UpdateWireIns", -5)},
      {{{"op", "UpdateWireOuts"}, {"code", -8}}, gone("UpdateWireOuts", -8)},
      // A wire update that fails otherwise ends the bring-up too, without calling the board gone.
      {{{"op", "UpdateWireIns"}, {"code", -1}, {"count", "always"}}, failed("UpdateWireIns", -1)},
      {{{"op", "UpdateWireIns"}, {"code", -2}, {"skip", 3}}, failed("UpdateWireIns", -2)},
      // The ready wait's update.
      {{{"op", "UpdateWireOuts"}, {"code", -2}}, failed("UpdateWireOuts", -2)},
      // The start-up's update, before wire-out 0x3E is read.
      {{{"op", "UpdateWireOuts"}, {"code", -2}, {"skip", 1}}, failed("UpdateWireOuts", -2)},
      {{{"op", "UpdateWireOuts"}, {"code", -1}, {"skip", 1}}, failed("UpdateWireOuts", -1)},
      // Other results of the calls that stage, pulse or reset are tolerated.
      {{{"op", "SetWireInValue"}, {"code", -9}, {"count", "always"}}, ""},
      {{{"op", "ActivateTriggerIn"}, {"code", -20}, {"count", "always"}}, ""},
      {{{"op", "ResetFPGA"}, {"code", -1}}, ""},
  };
  for (const auto& c : cases) {
    const std::string row = c.fault.dump();
    load_default();
    add_fault(0, c.fault);
    auto [device, error] = open_first();
    const auto calls = fp_calls();
    EXPECT_EQ(error, c.error) << row;
    // Neither a further ready window nor a second configuration.
    EXPECT_LE(count_calls(calls, "ConfigureFPGA"), 1u) << row;
    EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x48, 3), 0u) << row;
    if (c.error.empty()) {
      EXPECT_TRUE(device) << row;
    } else {
      EXPECT_FALSE(device) << row;
      expect_released(calls, row);
    }
  }
}

TEST_F(fp_bringup, ready_at_once_needs_one_configuration_and_no_sleep) {
  load_default();
  auto panel = opened_panel();
  clear_trace();
  ASSERT_TRUE(configure_device(*panel, resource_bitfile("rhd")));
  auto calls = fp_calls();
  EXPECT_EQ(names(calls),
            (std::vector<std::string>{"ResetFPGA", "ConfigureFPGA", "IsFrontPanelEnabled",
                                      "UpdateWireOuts", "GetWireOutValue"}));
}

TEST_F(fp_bringup, ready_in_the_last_window_keeps_the_first_configuration) {
  load(usb_world(json::array({board("SIM0000001", 43, {{"ready_after_pulses", 2}})})));
  auto panel = opened_panel();
  clear_trace();
  ASSERT_TRUE(configure_device(*panel, resource_bitfile("rhd")));
  const auto calls = fp_calls();
  EXPECT_EQ(count_calls(calls, "ConfigureFPGA"), 1u);
  EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x48, 3), 2u);
}

TEST_F(fp_bringup, configuration_errors_are_final) {
  struct error_case {
    json board;
    std::string message;
    std::size_t configurations;
  };
  const std::vector<error_case> cases{
      // Not ready in the first two attempts (3 windows each), then the bitstream is refused.
      {{{"configure", {0, 0, -6}}, {"ready_after_pulses", 100}},
       "FPGA configuration failed with error : -6",
       3},
      {{{"frontpanel_enabled", false}}, "FrontPanel is not enabled", 1},
  };
  for (const auto& c : cases) {
    json b = board("SIM0000001");
    b.update(c.board);
    load(usb_world(json::array({b})));
    auto panel = opened_panel();
    clear_trace();
    auto result = configure_device(*panel, resource_bitfile("rhd"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(count_calls(fp_calls(), "ConfigureFPGA"), c.configurations);
  }
}

TEST_F(fp_bringup, start_up_sequence) {
  struct mode_case {
    std::string mode;
    std::uint32_t wire_in_12;
    std::uint32_t wire_in_0b;
  };
  const std::vector<mode_case> cases{{"rhd", 4, 0}, {"rhs", 0, 4}, {"", 0, 0}};
  for (const auto& c : cases) {
    load_default();
    auto panel = opened_panel();
    if (!c.mode.empty()) {
      ASSERT_EQ(panel->ConfigureFPGA(resource_bitfile(c.mode)), Panel::NoError);
    }
    clear_trace();
    ASSERT_TRUE(initialize_device(*panel));
    auto calls = fp_calls();
    std::vector<std::string> expected{"SetWireInValue",    "UpdateWireIns",  "SetWireInValue",
                                      "UpdateWireIns",     "SetWireInValue", "UpdateWireIns",
                                      "ActivateTriggerIn", "SetWireInValue", "UpdateWireIns",
                                      "ActivateTriggerIn", "UpdateWireOuts", "GetWireOutValue"};
    if (c.wire_in_12 || c.wire_in_0b) expected.push_back("SetWireInValue");
    expected.insert(expected.end(), {"UpdateWireIns", "SetTimeout"});
    EXPECT_EQ(names(calls), expected) << c.mode;
    EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x40, 9), 1u);
    EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x40, 10), 1u);
    EXPECT_EQ(wire_in(0, 0x1F), 0x20u);
    EXPECT_EQ(wire_in(0, 0x00), 0u);
    EXPECT_EQ(wire_in(0, 0x12), c.wire_in_12) << c.mode;
    EXPECT_EQ(wire_in(0, 0x0B), c.wire_in_0b) << c.mode;
  }
}

TEST_F(fp_bringup, a_failed_open_throws_before_any_configuration) {
  load_default();
  clear_trace();
  try {
    OkDevice device(resource_bitfile("rhd"), "SIM0000002", released);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Device could not be opened.  Is one connected?");
  }
  auto calls = fp_calls();
  EXPECT_EQ(count_calls(calls, "ConfigureFPGA"), 0u);
  EXPECT_EQ(names(calls).back(), "Destruct");
}

TEST_F(fp_bringup, a_failed_bring_up_frees_the_board) {
  load(usb_world(json::array({board("SIM0000001", 43, {{"configure", {-6, 0}}})})));
  EXPECT_THROW(OkDevice(resource_bitfile("rhd"), "SIM0000001", released), std::runtime_error);
  EXPECT_NO_THROW(OkDevice(resource_bitfile("rhd"), "SIM0000001", released));
}

TEST_F(fp_bringup, lists_serials_of_model_43) {
  load(usb_world(json::array()));
  EXPECT_TRUE(OkDevice::list_devices().empty());
  load(usb_world(json::array({board("S1"), board("S2", 7), board("0123456789")})));
  EXPECT_EQ(OkDevice::list_devices(), (std::vector<std::string>{"S1", "0123456789"}));
}

TEST_F(fp_bringup, reconfiguration_brings_the_board_up_again) {
  load_default();
  OkDevice device(resource_bitfile("rhd"), "SIM0000001", released);
  device.configure_device(resource_bitfile("rhs"));
  EXPECT_EQ(json::parse(device.get_status().value())["Mode"], "rhs");

  // A failed reconfiguration leaves the device without a handler: it fails, never crashes.
  EXPECT_THROW(device.configure_device("/nonexistent/rhd.bit"), std::runtime_error);
  struct failing_case {
    std::string what;
    bool failed;
  };
  std::uint8_t byte = 0;
  const std::vector<failing_case> cases{
      {"set_register_sync", device.set_register_sync(0, 1, 1) == zeda::BasicDeviceStatus::Failure},
      {"set_register", device.set_register(0, 1, 1) == zeda::BasicDeviceStatus::Failure},
      {"send_registers", device.send_registers() == zeda::BasicDeviceStatus::Failure},
      {"read_registers", device.read_registers() == zeda::BasicDeviceStatus::Failure},
      {"trigger", device.trigger(0x40, 1) == zeda::BasicDeviceStatus::Failure},
      {"get_register_sync", !device.get_register_sync(0x20)},
      {"get_register", device.get_register(0x20) == 0},
      {"write", device.write(0x80, 1, &byte) == 0},
      {"read", device.read(0xA0, 1, &byte) == 0},
      {"get_status", !device.get_status()},
      {"get_info", !device.get_info()},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.failed) << c.what;
  EXPECT_TRUE(logs.has(spdlog::level::err, "Device not initialized"));
  try {
    device.start_read_stream(
        0xA0, [](zeda::StreamEvent&&) {}, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Device not initialized");
  }
  try {
    device.configure_device(resource_bitfile("rhd"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Device not initialized");
  }
}

}  // namespace
