// Configuration texts to the USB manager's create_device over the simulated boards. Every text
// either opens the board it names (by serial, "" naming the first one listed) in the mode it asks
// for, or throws a std::runtime_error; either way no FrontPanel handle is left behind and the
// board can be opened again.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "driver.hpp"
#include "zeda/loader.hpp"
#include "zeda/sim.h"

namespace {

using nlohmann::json;

// Two boards of the accepted model, ready as soon as they are configured, so that the bring-up
// never waits. No Thunderbolt unit, and small FIFOs: each world load allocates them (and a unit's
// flash) anew.
const json small_fifo = {{"fifo_bytes", 4096}};
const json world = {
    {"thunderbolt", {{"services", json::array()}}},
    {"usb",
     {{"boards",
       json::array(
           {{{"model", 43}, {"serial", "SIM0000001"}, {"ready_after_ms", 0}, {"data", small_fifo}},
            {{"model", 43}, {"serial", "B2"}, {"ready_after_ms", 0}, {"data", small_fifo}}})}}}};

std::shared_ptr<zeda::DeviceManager> manager;

void load_world() {
  if (zeda_sim_load_world(world.dump().c_str()) != 0) {
    std::cerr << zeda_sim_last_error() << '\n';
    std::abort();
  }
}

json board_state(int position) {
  return json::parse(zeda_sim_usb_board_state(zeda_sim_usb_board_id(position)));
}

// The position of the board a serial names, or -1 when none has it.
int position_of(const std::string& serial) {
  for (int position = 0; position < zeda_sim_usb_board_count(); ++position) {
    if (serial.empty() || board_state(position)["serial"] == serial) return position;
  }
  return -1;
}

// An opened device holds the board the configuration names, configured in its mode, and no other.
void check_opened(const std::string& config) {
  auto parsed = json::parse(config, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("serial") || !parsed["serial"].is_string()) {
    fail("opened without a serial", config);
  }
  const int asked = position_of(parsed["serial"].get<std::string>());
  if (asked < 0) fail("opened a board that is not there", config);
  for (int position = 0; position < zeda_sim_usb_board_count(); ++position) {
    auto state = board_state(position);
    if (state["open"] != (position == asked)) fail("another board opened: " + state.dump(), config);
  }
  if (board_state(asked)["mode"] != parsed.value("mode", json("rhd"))) {
    fail("opened in another mode: " + board_state(asked).dump(), config);
  }
}

// Nothing is held any more, and the board asked for (when there is one) opens again.
void check_released(const std::string& config) {
  if (zeda_sim_live_objects("frontpanel") != 0) fail("FrontPanel handle left behind", config);
  auto parsed = json::parse(config, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("serial") || !parsed["serial"].is_string()) return;
  const int asked = position_of(parsed["serial"].get<std::string>());
  if (asked < 0) return;
  try {
    manager->create_device(json{{"serial", board_state(asked)["serial"]}}.dump());
  } catch (const std::exception& error) {
    fail(std::string("the board does not open again: ") + error.what(), config);
  }
  if (zeda_sim_live_objects("frontpanel") != 0) fail("FrontPanel handle left behind", config);
}

}  // namespace

void fuzz_setup() {
  spdlog::set_level(spdlog::level::off);
  zeda_sim_trace_enable(0);
  manager = zeda::get_device_manager(FP_PLUGIN_PATH);
}

void fuzz_one(std::span<const std::uint8_t> input) {
  const std::string config(input.begin(), input.end());
  load_world();
  try {
    auto device = manager->create_device(config);
    if (!device) fail("an empty handle", config);
    check_opened(config);
  } catch (const std::runtime_error&) {
    // Refusals are the manager's answers; their texts are tested elsewhere.
  } catch (const std::exception& error) {
    fail(std::string("not a std::runtime_error: ") + error.what(), config);
  }
  check_released(config);
}
