/*
 * Models the FIFO as ranges of word numbers rather than stored bytes, and works out its content
 * from elapsed time. A change of run, reset or rate first calls advance(), so that the time
 * already passed is settled under the old settings. advance() turns time into a word count for
 * produce(), which splits it into accepted and lost words. ready_time() only predicts, so a reader
 * must advance() to the time it gives before take() writes the bytes.
 */
#include "data_fifo.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace zeda::sim {

static_assert(std::endian::native == std::endian::little, "words are stored little-endian");

// A plain store loop that the compiler vectorises; this is the cost of a transfer, so on x86-64
// it also comes in an AVX2 version chosen at load time. Not in fuzz builds: AFL++ instruments the
// load-time chooser too, and it runs before AddressSanitizer is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AFL_COMPILER)
__attribute__((target_clones("avx2", "default")))
#endif
void fill_words(uint8_t* dst, uint64_t first, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t word = first + i;
    std::memcpy(dst + i * 8, &word, 8);
  }
}

void data_fifo::reset(const data_config& data, std::chrono::milliseconds stop_delay,
                      clock::time_point now) {
  *this = data_fifo{};
  config_ = data;
  stop_delay_ = stop_delay;
  epoch_ = now;
}

void data_fifo::produce(uint64_t words) {
  if (words == 0) return;
  uint64_t capacity = config_.fifo_bytes / 8;
  // The first words that fit are kept, but produced_ counts them all, so a loss shows as a gap in
  // the values. With room for 1 word and produced_ at 3, produce(3) keeps word 3, loses 4 and 5,
  // and the next accepted word, 6, starts a new segment.
  uint64_t accepted = reset_held_ ? 0 : std::min(words, capacity - fifo_words_);
  if (accepted > 0) {
    if (!segments_.empty() && segments_.back().second == produced_) {
      segments_.back().second += accepted;
    } else {
      segments_.emplace_back(produced_, produced_ + accepted);
    }
    fifo_words_ += accepted;
  }
  if (accepted < words) {
    lost_ += words - accepted;
    if (!reset_held_) overflow_ = true;
  }
  produced_ += words;
}

void data_fifo::advance(clock::time_point now) {
  if (!acquiring_) return;
  bool ends = stopping_ && stop_at_ <= now;
  auto until = ends ? stop_at_ : now;
  if (config_.max) {
    if (!reset_held_) produce(config_.fifo_bytes / 8 - fifo_words_);
  } else if (until > epoch_) {
    double seconds = std::chrono::duration<double>(until - epoch_).count();
    // Counting from the epoch instead of the last call keeps the fractions: at 20 bytes per
    // second, 1 s gives 2 words and 2 s gives 5, not 4.
    auto target = epoch_produced_ + static_cast<uint64_t>(std::floor(seconds * config_.rate / 8));
    if (target > produced_) produce(target - produced_);
  }
  if (ends) {
    acquiring_ = false;
    stopping_ = false;
  }
}

void data_fifo::set_run(bool run, clock::time_point now) {
  advance(now);
  if (run) {
    if (!acquiring_) {
      force_acquiring(true, now);
    } else {
      stopping_ = false;
    }
  } else if (acquiring_ && !stopping_) {
    // Clearing run again during the delay does not get here, so stop_at_ stays put. The advance()
    // below ends acquisition at once when the delay is zero.
    stopping_ = true;
    stop_at_ = now + stop_delay_;
    advance(now);
  }
}

void data_fifo::force_acquiring(bool on, clock::time_point now) {
  advance(now);
  stopping_ = false;
  acquiring_ = on;
  epoch_ = now;
  epoch_produced_ = produced_;
  advance(now);
}

void data_fifo::set_reset(bool held, clock::time_point now) {
  advance(now);
  reset_held_ = held;
  if (held) {
    // Waiting words count as lost. At a fixed rate, words produced while reset is held are lost
    // too, but without raising the overflow.
    lost_ += fifo_words_;
    segments_.clear();
    fifo_words_ = 0;
    overflow_ = false;
  }
  advance(now);
}

void data_fifo::set_rate(bool max, double rate, clock::time_point now) {
  advance(now);
  config_.max = max;
  config_.rate = rate;
  epoch_ = now;
  epoch_produced_ = produced_;
  advance(now);
}

void data_fifo::generate(uint64_t words) {
  produce(words);
  epoch_produced_ += words;  // the rate's schedule goes on from where it was
}

data_fifo::state data_fifo::snapshot() const {
  return state{produced_, lost_, waiting_bytes(), delivered_bytes_, acquiring_, overflow_};
}

data_fifo::clock::time_point data_fifo::ready_time(uint64_t bytes, clock::time_point now) const {
  uint64_t words = (bytes + 7) / 8;
  if (fifo_words_ >= words) return now;
  if (!acquiring_ || reset_held_ || words > config_.fifo_bytes / 8) return clock::time_point::max();
  if (config_.max) return now;
  // The word that completes the block is produced when the rate's schedule reaches it.
  uint64_t last = produced_ + (words - fifo_words_);
  double seconds = static_cast<double>(last - epoch_produced_) * 8 / config_.rate;
  // The extra microsecond outweighs rounding down, so that advance() at this time counts the last
  // word. At 8000 bytes per second, the 7th word after the epoch is due at 7 ms.
  auto at = epoch_ +
            std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds)) +
            std::chrono::microseconds(1);
  if (stopping_ && at > stop_at_) return clock::time_point::max();
  return std::max(at, now);
}

void data_fifo::take(uint8_t* dst, uint64_t bytes) {
  uint64_t words = bytes / 8;
  while (words > 0 && !segments_.empty()) {
    // These are references into the deque, so moving first shortens the stored range when only
    // part of it is taken.
    auto& [first, end] = segments_.front();
    uint64_t n = std::min(words, end - first);
    fill_words(dst, first, n);
    dst += n * 8;
    first += n;
    words -= n;
    fifo_words_ -= n;
    delivered_bytes_ += n * 8;
    if (first == end) segments_.pop_front();
  }
}

}  // namespace zeda::sim
