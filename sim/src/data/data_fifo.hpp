// The unit's acquisition pipeline: a data generator producing 8-byte little-endian words (word k
// holds k) at a rate in real time while acquisition runs, into a FIFO with overflow. Production
// is computed from the elapsed time whenever the FIFO is looked at; no thread runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "config.hpp"

namespace zeda::sim {

class data_fifo {
 public:
  using clock = std::chrono::steady_clock;

  struct state {
    uint64_t produced_words = 0;
    uint64_t lost_words = 0;
    uint64_t fifo_bytes = 0;
    uint64_t delivered_bytes = 0;
    bool acquiring = false;
    bool overflow = false;
  };

  // Power-up or reboot: empty, counting from word 0.
  void reset(const data_config& data, std::chrono::milliseconds stop_delay, clock::time_point now);
  void advance(clock::time_point now);

  // Wire-in 0x00 bit 1: acquisition runs while it is set; it ends stop_delay after it clears.
  void set_run(bool run, clock::time_point now);
  // Ends or starts acquisition at once (power-up state, control API).
  void force_acquiring(bool on, clock::time_point now);
  // 0x100C bit 0: while set, the FIFO is empty and held in reset and the overflow is clear.
  void set_reset(bool held, clock::time_point now);
  void set_overflow(bool on) { overflow_ = on; }
  void set_rate(bool max, double rate, clock::time_point now);
  // Generates words at once, running or not.
  void generate(uint64_t words);

  uint64_t waiting_bytes() const { return fifo_words_ * 8; }
  bool acquiring() const { return acquiring_; }
  bool overflow() const { return overflow_; }
  state snapshot() const;

  // When the FIFO will hold `bytes`, if acquisition goes on as it is; max() for never.
  clock::time_point ready_time(uint64_t bytes, clock::time_point now) const;
  // Moves `bytes` (a multiple of 8, at most waiting_bytes()) out of the FIFO into dst.
  void take(uint8_t* dst, uint64_t bytes);

 private:
  void produce(uint64_t words);

  data_config config_;
  std::chrono::nanoseconds stop_delay_{};
  std::deque<std::pair<uint64_t, uint64_t>> segments_;  // [first, end) word ranges, oldest first
  uint64_t fifo_words_ = 0;
  uint64_t produced_ = 0;
  uint64_t lost_ = 0;
  uint64_t delivered_bytes_ = 0;
  bool acquiring_ = false;
  bool stopping_ = false;
  clock::time_point stop_at_{};
  clock::time_point epoch_{};    // production at `rate` counts from here
  uint64_t epoch_produced_ = 0;  // words produced at epoch_
  bool overflow_ = false;
  bool reset_held_ = false;
};

// Writes `count` words, word i holding first + i, to dst (any alignment).
void fill_words(uint8_t* dst, uint64_t first, uint64_t count);

}  // namespace zeda::sim
