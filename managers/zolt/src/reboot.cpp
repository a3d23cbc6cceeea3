// ZoltDevice::reboot: IPROG into the image of another mode, then wait for the unit to leave and
// come back, reopen it and initialise the FPGA again.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>

#include "config_port.hpp"
#include "fpga_records.hpp"
#include "zolt_device.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Reconfiguration-request block of the normal firmware.
constexpr unsigned int request_register = 0x400;
constexpr unsigned int request_value = 0x404;
constexpr unsigned int request_strobe = 0x408;
constexpr unsigned int request_status = 0x40C;
constexpr unsigned int wbstar = 0x10;
constexpr unsigned int cmd = 0x04;
constexpr unsigned int iprog = 0xF;

constexpr auto icap_done_bound = 5s;
constexpr auto leave_bound = 10s;
constexpr auto return_bound = 60s;

std::optional<std::uint32_t> image_address(const std::string& mode) {
  static constexpr std::pair<const char*, std::uint32_t> images[] = {
      {"bootloader", 0x000000}, {"rhd", 0x300000}, {"rhs", 0x700000}, {"np", 0xB00000}};
  for (auto& [name, address] : images) {
    if (mode == name) return address;
  }
  return std::nullopt;
}

// Paths hold the position in the listing: when a unit leaves, the next identical unit takes its
// path. So the unit has left once its path is gone or the listing is shorter than before, and is
// back once the listing has regained that length with its path.
struct listing {
  std::size_t count;
  bool has_path;
};

listing look_for(const std::string& path) {
  auto paths = list_devices();
  return {paths.size(), std::ranges::find(paths, path) != paths.end()};
}

}  // namespace

int ZoltDevice::reboot(std::string mode) {
  spdlog::debug("Start reboot\n");
  auto address = image_address(mode);
  if (!address) throw std::runtime_error("Unknown Boot Mode\n");

  handler& h = connection();
  // Counted before the unit can leave.
  const std::size_t units = look_for(device_path).count;
  if (zeda::get_np_info(h)) {
    if (auto booted = zeda::icap_boot(h, *address); !booted) {
      spdlog::error("Failed to send reboot {}", booted.error());
      return 1;
    }
  } else {
    write_register(h, request_register, wbstar);
    write_register(h, request_value, *address);
    write_register(h, request_strobe, 1);
    const auto start = clock_type::now();
    while ((read_register(h, request_status) & 1) == 0) {
      if (clock_type::now() - start > icap_done_bound) {
        // A failed reboot, as when the unit does not leave, but the connection stays open.
        write_register(h, request_strobe, 0);
        spdlog::error("Timeout waiting for icap_done");
        return 1;
      }
      spdlog::trace("Waiting for icap_done\n");
      std::this_thread::sleep_for(100ms);
    }
    write_register(h, request_strobe, 0);
    write_register(h, request_register, cmd);
    write_register(h, request_value, iprog);
    write_register(h, request_strobe, 1);
  }

  driver.reset();

  auto start = clock_type::now();
  for (;;) {
    if (const auto now = look_for(device_path); !now.has_path || now.count < units) break;
    if (clock_type::now() - start > leave_bound) {
      spdlog::error("Timeout closing device");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  spdlog::debug("Device closed");

  start = clock_type::now();
  for (;;) {
    const auto now = look_for(device_path);
    const bool back = now.has_path && now.count >= units;
    if (clock_type::now() - start > return_bound) {
      spdlog::error("Timeout open device");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
    if (back) break;
  }

  std::this_thread::sleep_for(500ms);
  auto opened = ::open(device_path);
  if (!opened) {
    spdlog::error("Failed to open device after reboot {}", opened.error());
    return 1;
  }
  driver = std::move(*opened);
  fpga_init();
  spdlog::debug("Reboot finished\n");
  return 0;
}
