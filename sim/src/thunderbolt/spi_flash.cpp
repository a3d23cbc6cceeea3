#include "spi_flash.hpp"

#include <algorithm>

#include "config.hpp"

namespace zeda::sim {
namespace {

constexpr uint32_t reg_chip_select = 0x804;
constexpr uint32_t reg_configuration = 0x808;
constexpr uint32_t reg_data = 0x80C;
constexpr uint32_t reg_status = 0x810;
constexpr uint32_t reg_control = 0xC00;

constexpr size_t receive_depth = 256;  // bytes the bridge holds for the host
constexpr uint32_t page_bytes = 256;

// JEDEC identification of an S25FL256 (manufacturer, type, capacity).
constexpr uint8_t jedec_id[] = {0x01, 0x02, 0x19};

uint32_t command_address(const std::vector<uint8_t>& command) {
  return (uint32_t{command[1]} << 16 | uint32_t{command[2]} << 8 | command[3]) % flash_bytes;
}

}  // namespace

spi_flash::spi_flash(busy_time timing) : timing_(std::move(timing)), memory_(flash_bytes, 0xFF) {}

void spi_flash::reset_bridge() {
  control_ = 0;
  configuration_ = 0;
  selected_ = false;
  received_.clear();
  command_.clear();
}

uint8_t spi_flash::status(clock::time_point now) const {
  return static_cast<uint8_t>((busy(now) ? 0x01 : 0) | (write_enabled_ ? 0x02 : 0));
}

uint32_t spi_flash::peek(uint32_t address) const {
  switch (address) {
    case reg_chip_select:
      return selected_ ? 1 : 0;
    case reg_configuration:
      return configuration_;
    case reg_data:
      return received_.empty() ? 0 : received_.front();
    case reg_status:
      return 0x1 | (received_.empty() ? 0 : 0x2);
    case reg_control:
      return control_;
    default:
      return 0;
  }
}

uint32_t spi_flash::read(uint32_t address, clock::time_point) {
  uint32_t value = peek(address);
  if (address == reg_data && !received_.empty()) received_.pop_front();
  return value;
}

void spi_flash::write(uint32_t address, uint32_t value, clock::time_point now) {
  switch (address) {
    case reg_chip_select:
      select((value & 1) != 0, now);
      break;
    case reg_configuration:
      configuration_ = value;
      break;
    case reg_data: {
      uint8_t in = exchange(static_cast<uint8_t>(value), now);
      if (received_.size() < receive_depth) received_.push_back(in);
      break;
    }
    case reg_control:
      control_ = value;
      break;
    default:
      break;
  }
}

void spi_flash::select(bool on, clock::time_point now) {
  if (on == selected_) return;
  selected_ = on;
  if (!on) finish_command(now);
  command_.clear();
}

// The byte the flash shifts out while `byte` is shifted in.
uint8_t spi_flash::exchange(uint8_t byte, clock::time_point now) {
  if (!selected_) return 0xFF;
  command_.push_back(byte);
  size_t index = command_.size() - 1;
  if (index == 0) return 0xFF;
  switch (command_[0]) {
    case 0x03:  // READ DATA
      if (index >= 4 && !busy(now)) {
        uint32_t address =
            (command_address(command_) + static_cast<uint32_t>(index - 4)) % flash_bytes;
        return memory_[address];
      }
      return 0xFF;
    case 0x05:  // READ STATUS REGISTER
      return status(now);
    case 0x70:  // READ FLAG STATUS REGISTER: bit 7 ready
      return busy(now) ? 0x00 : 0x80;
    case 0x9F:  // READ IDENTIFICATION
      return index <= 3 ? jedec_id[index - 1] : 0xFF;
    default:
      return 0xFF;
  }
}

// Writes, erases and the single-byte commands take effect when chip select goes off, as on the
// real part.
void spi_flash::finish_command(clock::time_point now) {
  if (command_.empty()) return;
  uint8_t code = command_[0];
  bool was_reset_enable = reset_enabled_;
  reset_enabled_ = false;
  if (busy(now) && code != 0x05 && code != 0x70) return;  // ignored while writing
  switch (code) {
    case 0x06:  // WRITE ENABLE
      write_enabled_ = true;
      break;
    case 0x04:  // WRITE DISABLE
      write_enabled_ = false;
      break;
    case 0x66:  // RESET ENABLE
      reset_enabled_ = command_.size() == 1;
      break;
    case 0x99:  // RESET MEMORY: only right after RESET ENABLE
      if (was_reset_enable && command_.size() == 1) write_enabled_ = false;
      break;
    case 0xD8:    // block erase 64 KiB
    case 0x52:    // block erase 32 KiB
    case 0x20: {  // sector erase 4 KiB
      if (!write_enabled_ || command_.size() != 4) break;
      uint32_t unit = code == 0xD8 ? 0x10000 : code == 0x52 ? 0x8000 : 0x1000;
      uint32_t start = command_address(command_) & ~(unit - 1);
      std::fill_n(memory_.begin() + start, unit, uint8_t{0xFF});
      write_enabled_ = false;
      busy_until_ = now + timing_(busy_kind::erase);
      break;
    }
    case 0x02: {  // PAGE PROGRAM: wraps inside the page
      if (!write_enabled_ || command_.size() < 5) break;
      uint32_t address = command_address(command_);
      uint32_t page = address & ~(page_bytes - 1);
      size_t count = std::min<size_t>(command_.size() - 4, page_bytes);
      size_t first = command_.size() - 4 - count;  // with more than a page, the last bytes count
      for (size_t i = 0; i < count; ++i) {
        uint32_t at = page + (address - page + static_cast<uint32_t>(first + i)) % page_bytes;
        memory_[at] &= command_[4 + first + i];
      }
      write_enabled_ = false;
      busy_until_ = now + timing_(busy_kind::program);
      break;
    }
    default:
      break;
  }
}

}  // namespace zeda::sim
