// A simulated Thunderbolt unit opened once through the plug-in, whose registers each input sets
// before the device reads them.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "zeda/loader.hpp"
#include "zeda/sim.h"

namespace unit_fixture {

constexpr int service = 1;  // the unit behind the driver's own first service

inline zeda::DeviceHandle& device() {
  static zeda::DeviceHandle opened;
  return opened;
}

inline void open() {
  spdlog::set_level(spdlog::level::off);
  zeda_sim_trace_enable(0);
  const nlohmann::json world = {
      {"thunderbolt",
       {{"services", nlohmann::json::array(
                         {{{"property", nullptr}, {"unit", nullptr}},
                          {{"property", "0x903410ee"}, {"unit", nlohmann::json::object()}}})}}}};
  if (zeda_sim_load_world(world.dump().c_str()) != 0) {
    std::cerr << zeda_sim_last_error() << '\n';
    std::exit(2);
  }
  static auto manager = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
  device() = manager->create_device(R"({"id": 0})");
}

inline void poke(std::uint32_t address, std::uint32_t value) {
  if (zeda_sim_tb_poke(service, address, value) != 0) {
    std::cerr << zeda_sim_last_error() << '\n';
    std::abort();
  }
}

// Little-endian 32-bit word i of the input; bytes past its end read as 0.
inline std::uint32_t word(std::span<const std::uint8_t> input, std::size_t i) {
  std::uint32_t value = 0;
  for (std::size_t b = 0; b < 4; ++b) {
    if (4 * i + b < input.size()) value |= std::uint32_t{input[4 * i + b]} << (8 * b);
  }
  return value;
}

// The text must be a JSON object; the device renders it by formatting.
inline nlohmann::ordered_json parse_object(std::string_view text) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!parsed.is_object()) fail("not a JSON object", text);
  return parsed;
}

inline std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

}  // namespace unit_fixture
