// The cost of a simulated DMA transfer: prepare, arm, start, wait on the run loop, stop, check
// the channel registers and release, over one unit at rate "max", against memcpy of the same
// block on the same machine. A transfer should cost little beyond writing the block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "xdma_transfer.hpp"
#include "zeda/sim.h"

namespace {

constexpr size_t alignment = 16384;

struct aligned_delete {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{alignment}); }
};
using block = std::unique_ptr<uint8_t[], aligned_delete>;

block make_block(size_t size) {
  auto* p = static_cast<uint8_t*>(::operator new[](size, std::align_val_t{alignment}));
  std::memset(p, 0, size);  // touch the pages before timing
  return block(p);
}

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
  auto data = make_block(size);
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

void memcpy_block(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  auto source = make_block(size);
  auto target = make_block(size);
  std::memset(source.get(), 0x5A, size);
  for (auto _ : state) {
    std::memcpy(target.get(), source.get(), size);
    benchmark::DoNotOptimize(target.get());
    benchmark::ClobberMemory();
  }
  count(state, size);
}

BENCHMARK(simulated_transfer)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(memcpy_block)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
