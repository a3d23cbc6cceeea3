// The card-to-host channel 0 of the unit's XDMA engine as the driver extension drives it: a
// host block prepared as the target (selector 5), one completion armed (selector 7), started by
// control register 0x1004 bit 0; the transfer completes once the FIFO holds the whole block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "data_fifo.hpp"
#include "run_loop.hpp"

namespace zeda::sim {

class xdma_engine {
 public:
  using clock = std::chrono::steady_clock;

  // How the next transfer ends, as fault injection decides at its start.
  struct start_outcome {
    std::optional<IOReturn> forced_result;  // completes at once with this code, no data
    bool never = false;                     // never completes
  };
  struct context {
    data_fifo& fifo;
    int service;
    // Makes the callback through which the dispatching run loop asks the unit to finish
    // transfer `sequence`.
    std::function<std::function<resolution(clock::time_point)>(uint64_t sequence)> resolver;
    std::function<start_outcome()> outcome;
  };

  // Power-up, reboot, unplug: everything in flight is dropped without a completion.
  void reset();

  IOReturn prepare(uint64_t connection, void* block, size_t size);
  IOReturn release(uint64_t connection);
  IOReturn arm(uint64_t connection, mach_port_t port, IOAsyncCallback0 callout, void* refcon);
  // A connection closes: its block and completion go.
  void drop_connection(uint64_t connection);

  uint32_t read(uint32_t address);
  uint32_t peek(uint32_t address) const;
  // ctx and now are needed for the control register 0x1004 only.
  void write(uint32_t address, uint32_t value, context* ctx, clock::time_point now);
  void poke(uint32_t address, uint32_t value);

  // Called by the dispatching run loop, under the unit's lock.
  resolution resolve(uint64_t sequence, data_fifo& fifo, int service, clock::time_point now);
  // Data came or acquisition started: a waiting transfer may be due sooner.
  void reschedule(const data_fifo& fifo, clock::time_point now);

  bool prepared() const { return block_.has_value(); }
  bool armed() const { return completion_.has_value(); }

 private:
  struct block {
    uint8_t* data;
    size_t size;
    uint64_t connection;
  };
  struct completion {
    mach_port_t port;
    IOAsyncCallback0 callout;
    void* refcon;
    uint64_t connection;
  };
  struct transfer {
    uint64_t sequence;
    std::shared_ptr<port_message> message;  // null for a transfer that never completes
  };

  void start(context& ctx, clock::time_point now);
  void cancel();

  std::unordered_map<uint32_t, uint32_t> registers_;
  uint32_t control_ = 0;
  uint32_t status_ = 0;                 // 0x1044: event bits, cleared by a read
  uint32_t completed_descriptors_ = 0;  // 0x1048
  std::optional<block> block_;
  std::optional<completion> completion_;
  std::optional<transfer> transfer_;
  uint64_t next_sequence_ = 1;
};

}  // namespace zeda::sim
