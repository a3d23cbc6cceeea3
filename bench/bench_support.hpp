// What the benchmark programs share: 16 KiB aligned blocks with their pages touched, the memcpy
// loop that every transfer rate is compared with, and the counters of processor time.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace bench {

inline constexpr std::size_t block_alignment = 16384;

struct aligned_delete {
  void operator()(std::uint8_t* p) const {
    ::operator delete[](p, std::align_val_t{block_alignment});
  }
};
using block = std::unique_ptr<std::uint8_t[], aligned_delete>;

inline block make_block(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{block_alignment}));
  std::memset(p, 0, size);  // touch the pages before timing
  return block(p);
}

// Processor time of the whole process (every thread: the stream's, the delivery thread, the
// simulator) against the wall clock, from construction to `finish`.
class cpu_meter {
 public:
  cpu_meter() : cpu_start(process_seconds()), wall_start(std::chrono::steady_clock::now()) {}

  // Sets the rates of `bytes` in `events` and the processor seconds per GB and per wall second.
  void finish(benchmark::State& state, double bytes, double events) const {
    const double cpu = process_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["events_per_second"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    if (bytes > 0) state.counters["cpu_seconds_per_gb"] = cpu / (bytes / 1e9);
    if (wall > 0) state.counters["cpu_cores"] = cpu / wall;
  }

 private:
  static double process_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

  double cpu_start;
  std::chrono::steady_clock::time_point wall_start;
};

// memcpy of one block into another of the benchmark's size, both reused.
inline void memcpy_loop(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto source = make_block(size);
  auto target = make_block(size);
  std::memset(source.get(), 0x5A, size);
  cpu_meter meter;
  for (auto _ : state) {
    std::memcpy(target.get(), source.get(), size);
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  const auto blocks = static_cast<double>(state.iterations());
  meter.finish(state, blocks * static_cast<double>(size), blocks);
}

}  // namespace bench
