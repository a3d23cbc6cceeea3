// A simulated Thunderbolt unit as its driver extension serves it: the user client (selectors
// 0-7), the FPGA user registers of the running image, the XDMA engine, the data pipeline, the
// configuration flash behind the SPI bridge, the configuration port and reboot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config.hpp"
#include "config_port.hpp"
#include "data_fifo.hpp"
#include "faults.hpp"
#include "io_objects.hpp"
#include "spi_flash.hpp"
#include "xdma_engine.hpp"

namespace zeda::sim {

class tb_unit : public std::enable_shared_from_this<tb_unit> {
 public:
  using clock = std::chrono::steady_clock;
  template <typename T>
  using result = std::expected<T, std::string>;

  // Powers the unit up, booting the configured image.
  tb_unit(int service, const unit_config& config);

  // ---- The stand-in's side
  bool listed();
  uint64_t incarnation();
  IOReturn open(uint64_t incarnation, uint64_t& connection);
  IOReturn close(const connection_object& connection);
  IOReturn scalar_call(const connection_object& connection, uint32_t selector,
                       const uint64_t* input, uint32_t input_count, uint64_t* output,
                       uint32_t* output_count);
  IOReturn struct_call(const connection_object& connection, uint32_t selector, void* output,
                       size_t* output_count);
  IOReturn async_call(const connection_object& connection, uint32_t selector, mach_port_t wake_port,
                      const uint64_t* reference, uint32_t reference_count);
  // The dispatching run loop asks whether transfer `sequence` is done.
  resolution resolve_transfer(uint64_t sequence, clock::time_point now);

  // ---- The control API's side
  void unplug();
  // Gone with a replaced world: like unplugged, without a trace.
  void detach();
  result<uint32_t> peek(uint32_t address);
  result<void> poke(uint32_t address, uint32_t value);
  result<uint32_t> xdma_peek(uint32_t address);
  result<void> xdma_poke(uint32_t address, uint32_t value);
  result<void> flash_read(uint32_t address, uint8_t* data, size_t length);
  result<void> flash_write(uint32_t address, const uint8_t* data, size_t length);
  std::vector<uint32_t> pipe_words(uint32_t pipe);
  std::vector<std::pair<uint32_t, uint32_t>> pulses();
  void clear_records();
  data_fifo::state data_state();
  void set_rate(bool max, double rate);
  void fill(uint64_t bytes);
  std::shared_ptr<fault> add_fault(const fault_spec& spec);
  void clear_faults();
  std::string state_json();

 private:
  enum class power { running, reconfiguring, off, unplugged };

  // The time of a call, read from the clock only if the call needs it.
  class lazy_now {
   public:
    clock::time_point operator()() {
      if (!now_) now_ = clock::now();
      return *now_;
    }

   private:
    std::optional<clock::time_point> now_;
  };

  void settle(clock::time_point now);
  void boot(uint32_t address, clock::time_point now, bool power_up);
  void begin_iprog(uint32_t wbstar, clock::time_point now);
  void go_away(power state);
  bool np_firmware() const { return image_.kind == image_config::firmware::np; }
  // Checks shared by every user-client call; a non-success code ends the call.
  IOReturn enter(const connection_object& connection, uint32_t selector,
                 std::optional<uint32_t> address, lazy_now& now);

  IOReturn read_user(uint32_t address, uint32_t& value, lazy_now& now);
  IOReturn write_user(uint32_t address, uint32_t value, lazy_now& now);
  uint32_t peek_user(uint32_t address, lazy_now& now);
  void strobe_pipes(uint32_t strobe);
  void handle(const config_port::action& action, lazy_now& now);
  void load_read_only_registers();
  xdma_engine::context transfer_context();

  std::mutex mutex_;
  const int service_;
  const unit_config config_;
  fault_list faults_;
  power power_ = power::off;
  uint64_t incarnation_ = 0;
  uint64_t boots_ = 0;
  image_config image_;
  uint32_t image_address_ = 0;
  // Reconfiguration in progress.
  clock::time_point iprog_at_{};
  uint32_t reboot_address_ = 0;
  bool no_return_ = false;

  std::vector<uint32_t> registers_;
  std::unordered_map<uint64_t, uint64_t> connections_;  // id -> incarnation
  uint64_t next_connection_ = 1;
  data_fifo fifo_;
  xdma_engine xdma_;
  spi_flash flash_;
  config_port port_;
  std::array<std::vector<uint32_t>, 4> pipes_;
  std::vector<std::pair<uint32_t, uint32_t>> pulses_;
};

}  // namespace zeda::sim
