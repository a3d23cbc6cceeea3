// The world configuration as typed values: Thunderbolt services and their units, images, and
// the USB boards. Missing fields take the default world's values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faults.hpp"
#include "json_reader.hpp"

namespace zeda::sim {

struct identity_config {
  std::string vendor;
  std::string flash;
  std::string model;
  uint32_t serial = 0;
  uint32_t rhd = 0;
  uint32_t rhs = 0;
};

struct np_config {
  uint32_t model = 1;
  uint32_t np_count = 1;
  uint32_t rhd_count = 2;
  uint32_t serial = 4660;
  uint32_t usr_access = 0x8E30DB5E;  // USR_ACCESS build time 2024-12-17 13:45:30
};

// What an image in flash makes the unit run.
struct image_config {
  enum class firmware { normal, np };
  firmware kind = firmware::normal;
  std::string status_text;
  np_config np;
};

struct data_config {
  bool max = false;  // "max": the FIFO is kept full
  double rate = 0;   // bytes per second otherwise
  uint64_t fifo_bytes = 0;
};

struct unit_config {
  identity_config identity;
  std::array<uint32_t, 2> unit_id{};
  bool expander = false;
  uint32_t boot = 0;
  std::map<uint32_t, image_config> images;
  data_config data;
  bool running_at_power_up = false;
  uint32_t stop_delay_ms = 0;
  bool overflow_at_power_up = false;
  uint64_t waiting_bytes_at_power_up = 0;
  uint32_t leave_ms = 0;
  uint32_t return_ms = 0;
  uint32_t idcode = 0;
  uint32_t icap_done_polls = 0;
  uint32_t erase_ms = 0;
  uint32_t program_us = 0;
  std::vector<fault_spec> faults;
};

struct service_config {
  std::optional<std::string> property;
  std::optional<unit_config> unit;  // empty: a service without a unit
};

struct board_config {
  uint32_t model = 0;
  std::string serial;
  std::optional<uint32_t> ready_after_ms = 0;  // empty: never ready
  uint32_t ready_after_pulses = 0;             // pulses of trigger-in 0x48 bit 3
  std::vector<int32_t> configure;
  bool frontpanel_enabled = true;
  std::map<uint32_t, uint32_t> wire_outs;
  data_config data;
  std::vector<fault_spec> faults;
};

struct world_config {
  std::vector<service_config> services;
  std::vector<fault_spec> thunderbolt_faults;
  std::vector<board_config> boards;
  std::vector<fault_spec> usb_faults;
};

constexpr uint32_t flash_bytes = 16 * 1024 * 1024;

// Parse a whole world, a single service entry or a single image descriptor; config_error names
// the field at fault.
world_config parse_world(const json& value);
world_config parse_world_text(std::string_view text);
service_config parse_service(const json& value, const std::string& path);
board_config parse_board(const json& value, const std::string& path);
image_config parse_image(const json& value, const std::string& path);
json image_to_json(const image_config& image);

// The embedded default world.
const char* default_world_text();
const world_config& default_world();

}  // namespace zeda::sim
