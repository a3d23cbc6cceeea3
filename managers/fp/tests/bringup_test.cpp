// Bring-up of a board on the caller's thread: the ready windows and their trigger pulses, the
// configuration attempts and their errors, the start-up sequence, and reconfiguration.
#include <filesystem>
#include <stdexcept>

#include "fp_test_support.hpp"
#include "handler.hpp"
#include "ok_device.hpp"

namespace {

using namespace fp_test;

class fp_bringup : public sim_test {};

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
    EXPECT_EQ(wait_zeda(*panel, c.retries), c.ready) << c.retries;
    const auto calls = fp_calls();
    if (c.retries < 0) {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x48, 3), c.pulses) << c.retries;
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
    OkDevice device(resource_bitfile("rhd"), "SIM0000002");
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
  EXPECT_THROW(OkDevice(resource_bitfile("rhd"), "SIM0000001"), std::runtime_error);
  EXPECT_NO_THROW(OkDevice(resource_bitfile("rhd"), "SIM0000001"));
}

TEST_F(fp_bringup, lists_serials_of_model_43) {
  load(usb_world(json::array()));
  EXPECT_TRUE(OkDevice::list_devices().empty());
  load(usb_world(json::array({board("S1"), board("S2", 7), board("0123456789")})));
  EXPECT_EQ(OkDevice::list_devices(), (std::vector<std::string>{"S1", "0123456789"}));
}

TEST_F(fp_bringup, reconfiguration_brings_the_board_up_again) {
  load_default();
  OkDevice device(resource_bitfile("rhd"), "SIM0000001");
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
