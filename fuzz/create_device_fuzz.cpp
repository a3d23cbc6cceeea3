// Configuration texts to the Thunderbolt manager's create_device over the simulated units. Every
// text either opens a unit (in the mode asked for, at the position asked for) or throws a
// std::exception; either way no connection, service or iterator of the stand-in is left behind.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "driver.hpp"
#include "zeda/loader.hpp"
#include "zeda/sim.h"

namespace {

using nlohmann::json;

// Two units behind the driver's own first service: one in the bootloader, one running rhd. The
// reboot is as quick as the plug-in's polls allow, so that inputs asking for another mode stay
// cheap (the unit must stay away long enough to be seen gone). Their device paths differ in the
// property, since a path names a position, which the other unit takes while one is away.
const json world = {
    {"thunderbolt",
     {{"services", json::array({{{"property", nullptr}, {"unit", nullptr}},
                                {{"property", "0x903410ee"},
                                 {"unit", {{"reboot", {{"leave_ms", 1}, {"return_ms", 40}}}}}},
                                {{"property", "0x903410ef"},
                                 {"unit",
                                  {{"boot", "0x300000"},
                                   {"unit_id", {2, 3}},
                                   {"reboot", {{"leave_ms", 1}, {"return_ms", 40}}}}}}})}}}};
constexpr int units = 2;

std::shared_ptr<zeda::DeviceManager> manager;

void load_world() {
  if (zeda_sim_load_world(world.dump().c_str()) != 0) {
    std::cerr << zeda_sim_last_error() << '\n';
    std::abort();
  }
}

// A unit that rebooted runs another image now: start the next input from the same world.
void restore_world() {
  for (int position = 0; position < zeda_sim_tb_service_count(); ++position) {
    auto state =
        json::parse(zeda_sim_tb_unit_state(zeda_sim_tb_service_id(position)), nullptr, false);
    if (state.is_object() && state.value("boots", 1) != 1) return load_world();
  }
}

// What a device opened from `config` must show: the mode it asked for, at a valid position.
void check_opened(zeda::Device& device, const std::string& config) {
  auto parsed = json::parse(config, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("id")) fail("opened without an id", config);
  const json& id = parsed["id"];
  // Only ids written as integers are checked against the positions.
  if (id.is_number_integer() && (id.get<std::int64_t>() < 0 || id.get<std::int64_t>() >= units)) {
    fail("opened at a position without a unit", config);
  }
  if (parsed.contains("mode")) {
    auto status = device.get_status();
    if (!status) fail("no status after opening in a mode", config);
    if (json::parse(*status).value("Mode", json()) != parsed["mode"]) {
      fail("opened in another mode: " + *status, config);
    }
  }
}

void check_released(const std::string& config) {
  for (const char* kind : {"connection", "service", "iterator"}) {
    if (zeda_sim_live_objects(kind) != 0) fail(std::string(kind) + " left behind", config);
  }
}

}  // namespace

void fuzz_setup() {
  spdlog::set_level(spdlog::level::off);
  zeda_sim_trace_enable(0);
  load_world();
  manager = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
}

void fuzz_one(std::span<const std::uint8_t> input) {
  const std::string config(input.begin(), input.end());
  try {
    auto device = manager->create_device(config);
    if (!device) fail("an empty handle", config);
    check_opened(*device, config);
  } catch (const std::exception&) {
    // Refusals are the manager's answers; their texts are tested elsewhere.
  }
  check_released(config);
  restore_world();
}
