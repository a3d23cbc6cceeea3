/*
 * Simulates two register front ends to the same FPGA configuration registers: a request block that
 * writes one register at a strobe, and a port that queues words and interprets them as a packet
 * stream. A write that starts an operation takes effect at once unless it is stuck, while the done
 * status is held back by a count of polls. Both front ends share pending_, stuck_ and polls_left_,
 * so one operation is tracked at a time. IPROG is not acted on here: its reboot address is
 * returned in the action for the caller to carry out.
 */
#include "config_port.hpp"

namespace zeda::sim {
namespace {

constexpr uint32_t reg_wbstar = 0x10;
constexpr uint32_t reg_cmd = 0x04;
constexpr uint32_t reg_idcode = 0x0C;
constexpr uint32_t cmd_iprog = 0x0F;
constexpr uint32_t cmd_desync = 0x0D;
constexpr uint32_t sync_word = 0xAA995566;

}  // namespace

// Clears everything to defaults first, so queued words, the strobe and a pending operation are
// gone; only the settings and WBSTAR passed in are set afterwards.
void config_port::reset(settings s, uint32_t wbstar) {
  *this = config_port{};
  settings_ = s;
  wbstar_ = wbstar;
}

// An operation reports done after `done_polls` status reads; a stuck one never does.
bool config_port::count_poll() {
  // With done_polls at 2, the first two reads find the operation pending and the third completes
  // it; with 0 the first read does. Completion also clears control_, which 0x150C reports.
  if (!pending_) return true;
  if (stuck_) return false;
  if (polls_left_ > 0) {
    --polls_left_;
    return false;
  }
  pending_ = false;
  control_ = 0;
  return true;
}

void config_port::begin_operation(bool stuck) {
  pending_ = true;
  stuck_ = stuck;
  polls_left_ = settings_.done_polls;
}

bool config_port::starts_operation(uint32_t address, uint32_t value) const {
  // The request block starts on a rising bit 0, so writing 1 twice starts one request. This must
  // be asked before request_strobe_ takes the new value.
  if (address == 0x408) return (value & 1) && !(request_strobe_ & 1);
  if (address == 0x150C) return (value & 0x3) != 0;
  return false;
}

std::optional<uint32_t> config_port::write_register(uint32_t reg, uint32_t value) {
  if (reg == reg_wbstar) wbstar_ = value;
  // The address is WBSTAR as it stands now, so the host has to write WBSTAR before IPROG.
  if (reg == reg_cmd && value == cmd_iprog) return wbstar_;
  return {};
}

uint32_t config_port::read_register(uint32_t reg) const {
  if (reg == reg_idcode) return settings_.idcode;
  if (reg == reg_wbstar) return wbstar_;
  return 0;
}

uint32_t config_port::peek_request(uint32_t address) const {
  switch (address) {
    case 0x400:
      return request_register_;
    case 0x404:
      return request_value_;
    case 0x408:
      return request_strobe_;
    case 0x40C:
      return request_strobe_ != 0 && !pending_ ? 1 : 0;
    default:
      return 0;
  }
}

uint32_t config_port::read_request(uint32_t address) {
  if (address == 0x40C && request_strobe_ != 0) return count_poll() ? 1 : 0;
  return peek_request(address);
}

config_port::action config_port::write_request(uint32_t address, uint32_t value, bool stuck) {
  action result;
  switch (address) {
    case 0x400:
      request_register_ = value;
      break;
    case 0x404:
      request_value_ = value;
      break;
    case 0x408:
      if (starts_operation(address, value)) {
        // The firmware carries the write out at the strobe; the status follows the polls.
        begin_operation(stuck);
        if (!stuck) result.iprog = write_register(request_register_, request_value_);
      }
      if (!(value & 1)) pending_ = false;
      request_strobe_ = value;
      break;
    default:
      break;
  }
  return result;
}

uint32_t config_port::peek_port(uint32_t address) const {
  switch (address) {
    case 0x1504:
      return read_data_.empty() ? 0 : read_data_.front();
    case 0x1508:
      return read_count_;
    case 0x150C:
      return control_;
    case 0x1510:
      return pending_ ? 0 : 1;
    default:
      return 0;
  }
}

uint32_t config_port::read_port(uint32_t address) {
  switch (address) {
    case 0x1504: {
      uint32_t value = peek_port(address);
      if (!read_data_.empty()) read_data_.pop_front();
      return value;
    }
    case 0x150C:
    case 0x1510:
      count_poll();
      return peek_port(address);
    default:
      return peek_port(address);
  }
}

config_port::action config_port::write_port(uint32_t address, uint32_t value, bool stuck) {
  action result;
  switch (address) {
    case 0x1500:
      written_.push_back(value);
      break;
    case 0x1508:
      read_count_ = value;
      break;
    case 0x150C:
      if (!starts_operation(address, value)) break;
      begin_operation(stuck);
      control_ = value & 0x3;
      if (stuck) break;  // the configuration logic does not take the words
      if (value & 1) result.iprog = process_words();
      if (value & 2) {
        // Exactly read_count_ words are queued, with zeros once logic_output_ runs out. The write
        // half ran first, so a control value of 3 can return words that its own packets read.
        for (uint32_t i = 0; i < read_count_; ++i) {
          uint32_t word = 0;
          if (!logic_output_.empty()) {
            word = logic_output_.front();
            logic_output_.pop_front();
          }
          read_data_.push_back(word);
        }
      }
      break;
    default:
      break;
  }
  return result;
}

// Runs the appended words through the configuration logic: words before the sync word are
// ignored, then type 1 packets write or read configuration registers.
std::optional<uint32_t> config_port::process_words() {
  std::optional<uint32_t> iprog;
  bool synced = false;
  for (size_t i = 0; i < written_.size(); ++i) {
    uint32_t word = written_[i];
    if (!synced) {
      synced = word == sync_word;
      continue;
    }
    if ((word >> 29) != 1) continue;  // type 2 and other packets are not used by the host
    // For example, 0x30020001 gives opcode 2, register 0x10 and count 1: a WBSTAR write whose
    // value is the next word.
    uint32_t opcode = (word >> 27) & 0x3;
    uint32_t reg = (word >> 13) & 0x3FFF;
    uint32_t count = word & 0x7FF;
    if (opcode == 1) {
      for (uint32_t k = 0; k < count; ++k) logic_output_.push_back(read_register(reg));
    } else if (opcode == 2) {
      for (uint32_t k = 0; k < count && i + 1 < written_.size(); ++k) {
        uint32_t data = written_[++i];
        if (auto address = write_register(reg, data)) iprog = address;
        // Packets after DESYNC are skipped until another sync word appears.
        if (reg == reg_cmd && data == cmd_desync) synced = false;
      }
    }
  }
  written_.clear();
  return iprog;
}

}  // namespace zeda::sim
