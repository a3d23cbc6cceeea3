// The FPGA's internal configuration access: the reconfiguration request block of the normal
// firmware (0x400-0x40C) and the configuration port of the Neuropixels firmware
// (0x1500-0x1510), both carrying 7-series configuration writes (WBSTAR, CMD with IPROG) and the
// IDCODE read-back.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace zeda::sim {

class config_port {
 public:
  struct settings {
    uint32_t idcode = 0;
    uint32_t done_polls = 0;  // status reads until an operation reports done
  };
  // What a register write asks of the unit.
  struct action {
    std::optional<uint32_t> iprog;  // reboot from this address
  };

  void reset(settings s, uint32_t wbstar);
  uint32_t wbstar() const { return wbstar_; }

  // Whether this write starts a request (0x408) or a port operation (0x150C).
  bool starts_operation(uint32_t address, uint32_t value) const;

  // Request block of the normal firmware. A stuck request is not carried out and never
  // reports done.
  uint32_t read_request(uint32_t address);
  uint32_t peek_request(uint32_t address) const;
  action write_request(uint32_t address, uint32_t value, bool stuck);

  // Configuration port of the Neuropixels firmware.
  uint32_t read_port(uint32_t address);
  uint32_t peek_port(uint32_t address) const;
  action write_port(uint32_t address, uint32_t value, bool stuck);

 private:
  // Applies one 7-series configuration register write; gives the IPROG address if it was one.
  std::optional<uint32_t> write_register(uint32_t reg, uint32_t value);
  uint32_t read_register(uint32_t reg) const;
  std::optional<uint32_t> process_words();
  bool count_poll();
  void begin_operation(bool stuck);

  settings settings_;
  uint32_t wbstar_ = 0;
  // Request block.
  uint32_t request_register_ = 0;
  uint32_t request_value_ = 0;
  uint32_t request_strobe_ = 0;
  // Port.
  std::vector<uint32_t> written_;      // words appended through 0x1500
  std::deque<uint32_t> logic_output_;  // words the configuration logic read back
  std::deque<uint32_t> read_data_;     // words for the host at 0x1504
  uint32_t read_count_ = 0;
  uint32_t control_ = 0;
  // The operation in progress (request or port) and its remaining status reads.
  bool pending_ = false;
  bool stuck_ = false;
  uint32_t polls_left_ = 0;
};

}  // namespace zeda::sim
