// The unit's 16 MiB SPI NOR configuration flash and the byte-wide SPI bridge in front of it
// (registers 0x804-0x810 and 0xC00). Commands use 3-byte addresses; erase and page program keep
// write-in-progress set for a time; erased bytes are 0xFF and programming ANDs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zeda::sim {

class spi_flash {
 public:
  using clock = std::chrono::steady_clock;
  enum class busy_kind { erase, program };
  // How long write-in-progress lasts for the command that starts now.
  using busy_time = std::function<clock::duration(busy_kind)>;

  explicit spi_flash(busy_time timing);

  std::span<uint8_t> bytes() { return memory_; }
  std::span<const uint8_t> bytes() const { return memory_; }

  // Bridge registers.
  uint32_t read(uint32_t address, clock::time_point now);
  uint32_t peek(uint32_t address) const;
  void write(uint32_t address, uint32_t value, clock::time_point now);
  // Power-up or reboot of the FPGA: the bridge starts idle; the flash keeps its contents.
  void reset_bridge();

 private:
  uint8_t exchange(uint8_t byte, clock::time_point now);
  void select(bool on, clock::time_point now);
  void finish_command(clock::time_point now);
  bool busy(clock::time_point now) const { return now < busy_until_; }
  uint8_t status(clock::time_point now) const;

  busy_time timing_;
  std::vector<uint8_t> memory_;
  // Bridge.
  uint32_t control_ = 0;
  uint32_t configuration_ = 0;
  bool selected_ = false;
  std::deque<uint8_t> received_;
  // Command in progress while chip select is on.
  std::vector<uint8_t> command_;
  // Flash state.
  bool write_enabled_ = false;
  bool reset_enabled_ = false;
  clock::time_point busy_until_{};
};

}  // namespace zeda::sim
