// The cost of a simulated DMA transfer: prepare, arm, start, wait on the run loop, stop, check
// the channel registers and release, over one unit at rate "max", against memcpy of the same
// block on the same machine. A transfer should cost little beyond writing the block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "bench_support.hpp"
#include "xdma_transfer.hpp"
#include "zeda/sim.h"

namespace {

void count(benchmark::State& state, size_t size) {
  auto blocks = static_cast<double>(state.iterations());
  state.counters["blocks"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
  state.counters["GB"] =
      benchmark::Counter(blocks * static_cast<double>(size) / 1e9, benchmark::Counter::kIsRate);
}

// A connection to the only unit of a world at rate "max".
class unit_link {
 public:
  unit_link() {
    zeda_sim_trace_enable(0);
    if (zeda_sim_load_world(R"({"thunderbolt": {"services": [{"unit": {
          "data": {"rate": "max"}, "running_at_power_up": true}}]}})") != 0) {
      std::abort();
    }
    io_iterator_t iterator = 0;
    IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching("ZEDA_Dext_Driver"),
                                 &iterator);
    io_service_t service = IOIteratorNext(iterator);
    IOObjectRelease(iterator);
    if (IOServiceOpen(service, mach_task_self(), 0, &connection_) != kIOReturnSuccess) std::abort();
    IOObjectRelease(service);
  }
  ~unit_link() { IOServiceClose(connection_); }
  io_connect_t connection() const { return connection_; }

 private:
  io_connect_t connection_ = 0;
};

void simulated_transfer(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  auto data = bench::make_block(size);
  unit_link link;
  xdma_transfer transfer(link.connection());
  for (auto _ : state) {
    if (!transfer(data.get(), size)) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(data.get());
    benchmark::ClobberMemory();
  }
  count(state, size);
}

void memcpy_block(benchmark::State& state) { bench::memcpy_loop(state); }

BENCHMARK(simulated_transfer)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(memcpy_block)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
