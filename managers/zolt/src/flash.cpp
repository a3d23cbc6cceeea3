// SPI NOR commands over the firmware's SPI bridge: READ DATA, RESET MEMORY, WRITE ENABLE, block
// and sector erases, PAGE PROGRAM and the status polls, all with 3-byte addresses.
#include "flash.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "zolt_device.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bridge registers.
constexpr unsigned int bridge_control = 0xC00;
constexpr unsigned int bridge_config = 0x808;
constexpr unsigned int chip_select = 0x804;
constexpr unsigned int spi_data = 0x80C;
constexpr unsigned int spi_status = 0x810;
constexpr unsigned int status_tx_ready = 0x1;
constexpr unsigned int status_rx_ready = 0x2;

// Flash commands.
constexpr std::uint8_t cmd_read_data = 0x03;
constexpr std::uint8_t cmd_reset_memory = 0x99;
constexpr std::uint8_t cmd_write_enable = 0x06;
constexpr std::uint8_t cmd_page_program = 0x02;
constexpr std::uint8_t cmd_read_status = 0x05;
constexpr std::uint8_t cmd_read_flag_status = 0x70;
constexpr std::uint8_t status_write_in_progress = 0x1;

constexpr std::size_t page_size = 256;
constexpr auto erase_timeout = 1s;
constexpr auto program_timeout = 100ms;
// A byte takes microseconds; a bridge silent for this long is broken, not slow.
constexpr auto bridge_timeout = 2s;

[[noreturn]] void bridge_timed_out(const char* what) {
  auto message = fmt::format("SPI bridge timed out waiting for {}", what);
  spdlog::error("{}", message);
  throw std::runtime_error(message);
}

// Polls the bridge status until one of the bits is set, within the bridge time-out.
void wait_for_status(handler& h, unsigned int bits, const char* what) {
  const auto start = clock_type::now();
  while ((read_register(h, spi_status) & bits) == 0) {
    if (clock_type::now() - start > bridge_timeout) bridge_timed_out(what);
  }
}

void select_bridge(handler& h) {
  write_register(h, bridge_control, 1);
  write_register(h, bridge_config, 0x00010108);
}

std::vector<std::uint8_t> exchange(handler& h, std::initializer_list<std::uint8_t> tx) {
  return transfer_cmd(h, std::span<const std::uint8_t>(tx.begin(), tx.size()));
}

// The command byte followed by the 24-bit address, most significant byte first.
std::vector<std::uint8_t> command_with_address(std::uint8_t command, std::uint32_t address) {
  return {command, static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

std::uint8_t read_status_register(handler& h) {
  return exchange(h, {cmd_read_status, 0x00, 0x00, 0x00})[3];
}

struct erase_unit {
  std::uint8_t command;
  std::uint32_t size;
};

// The largest erase unit on whose boundary the start address lies.
erase_unit choose_erase_unit(std::uint32_t address) {
  if (address % 0x10000 == 0) return {0xD8, 0x10000};
  if (address % 0x8000 == 0) return {0x52, 0x8000};
  if (address % 0x1000 == 0) return {0x20, 0x1000};
  throw std::runtime_error("Invalid address for erase");
}

void erase_at(handler& h, erase_unit unit, std::uint32_t address) {
  spdlog::trace("Erasing sector at address {:X}", address);
  exchange(h, {cmd_write_enable});
  transfer_cmd(h, command_with_address(unit.command, address));
  const auto start = clock_type::now();
  for (;;) {
    if (clock_type::now() - start > erase_timeout) {
      spdlog::error("Timeout waiting for erase");
      throw std::runtime_error("Timeout waiting for erase");
    }
    const auto status = read_status_register(h);
    exchange(h, {cmd_read_flag_status, 0x00, 0x00, 0x00});
    if ((status & status_write_in_progress) == 0) return;
    std::this_thread::sleep_for(1us);
  }
}

void program_page(handler& h, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  spdlog::trace("Writing page at address {:X}", address);
  exchange(h, {cmd_write_enable});
  auto tx = command_with_address(cmd_page_program, address);
  tx.insert(tx.end(), bytes.begin(), bytes.end());
  transfer_cmd(h, tx);
  const auto start = clock_type::now();
  while ((read_status_register(h) & status_write_in_progress) != 0) {
    if (clock_type::now() - start > program_timeout) {
      spdlog::error("Timeout waiting for page program");
      throw std::runtime_error("Timeout waiting for write");
    }
  }
}

}  // namespace

std::vector<std::uint8_t> transfer_cmd(handler& h, std::span<const std::uint8_t> tx) {
  std::vector<std::uint8_t> rx(tx.size());
  write_register(h, chip_select, 1);
  try {
    for (std::size_t i = 0; i < tx.size(); ++i) {
      wait_for_status(h, status_tx_ready, "the transmitter");
      write_register(h, spi_data, tx[i]);
      wait_for_status(h, status_rx_ready, "a received byte");
      rx[i] = static_cast<std::uint8_t>(read_register(h, spi_data));
    }
  } catch (...) {
    // Leave the flash deselected so that the next command starts cleanly.
    write_register(h, chip_select, 0);
    throw;
  }
  write_register(h, chip_select, 0);
  return rx;
}

namespace xdma_flash {

std::vector<std::uint8_t> read_flash(handler& h, std::uint32_t address, std::int32_t length) {
  if (length < 0) {
    throw std::invalid_argument(fmt::format("read_flash: negative length {}", length));
  }
  select_bridge(h);
  auto tx = command_with_address(cmd_read_data, address);
  tx.resize(tx.size() + static_cast<std::size_t>(length), 0x00);
  // Bytes left in the receiver by an earlier exchange would shift the answer.
  const auto start = clock_type::now();
  while ((read_register(h, spi_status) & status_rx_ready) != 0) {
    read_register(h, spi_data);
    if (clock_type::now() - start > bridge_timeout) bridge_timed_out("the receiver to empty");
  }
  auto rx = transfer_cmd(h, tx);
  rx.erase(rx.begin(), rx.begin() + 4);
  return rx;
}

void write_flash(handler& h, std::int32_t address, std::span<const std::uint8_t> data) {
  // Unsigned from here on: only the low 24 bits reach the flash, and no sum may overflow.
  const auto start_address = static_cast<std::uint32_t>(address);
  const std::size_t n = data.size();
  select_bridge(h);
  exchange(h, {cmd_reset_memory});

  spdlog::debug("Erasing {} bytes to flash at address {:X}", n, address);
  const erase_unit unit = choose_erase_unit(start_address);
  // The start is unit-aligned, so the units holding the data start every unit bytes.
  for (std::size_t offset = 0; offset < n; offset += unit.size) {
    erase_at(h, unit, start_address + static_cast<std::uint32_t>(offset));
  }

  spdlog::debug("Writing {} bytes to flash at address {:X}", n, address);
  for (std::size_t offset = 0; offset < n; offset += page_size) {
    program_page(h, start_address + static_cast<std::uint32_t>(offset),
                 data.subspan(offset, std::min(page_size, n - offset)));
  }
  spdlog::debug("Finished writing {} bytes to flash at address {:X}", n, address);
}

}  // namespace xdma_flash

std::vector<std::uint8_t> ZoltDevice::read_flash(std::uint32_t address, std::int32_t length) {
  if (!driver) throw std::runtime_error("ZoltDevice has no driver connection");
  return xdma_flash::read_flash(*driver, address, length);
}

void ZoltDevice::write_flash(std::int32_t address, std::span<const std::uint8_t> data) {
  if (!driver) throw std::runtime_error("ZoltDevice has no driver connection");
  xdma_flash::write_flash(*driver, address, data);
}
