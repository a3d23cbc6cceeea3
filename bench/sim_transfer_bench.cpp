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

#include "zeda/sim.h"
#include "zeda/sim/iokit.h"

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

void on_completion(void* refcon, IOReturn result) { *static_cast<IOReturn*>(refcon) = result; }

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
    port_ = IONotificationPortCreate(kIOMainPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port_),
                       kCFRunLoopDefaultMode);
  }
  ~unit_link() {
    IONotificationPortDestroy(port_);
    IOServiceClose(connection_);
  }

  // One transfer as the plug-in makes it; false when anything but success came back.
  bool transfer(uint8_t* data, size_t size) {
    size_t out = size;
    if (IOConnectCallStructMethod(connection_, 5, nullptr, 0, data, &out) != kIOReturnSuccess) {
      return false;
    }
    uint64_t reference[3] = {0, reinterpret_cast<uintptr_t>(&on_completion),
                             reinterpret_cast<uintptr_t>(&result_)};
    bool ok = IOConnectCallAsyncStructMethod(connection_, 7, IONotificationPortGetMachPort(port_),
                                             reference, 3, nullptr, 0, nullptr,
                                             nullptr) == kIOReturnSuccess;
    xdma_write(0x1090, 0xFFFFFE7E);
    xdma_write(0x2010, 0xFFFFFFFF);
    xdma_write(0x1004, 0x0AFFFE7F);
    ok = ok && CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, true) == kCFRunLoopRunHandledSource;
    xdma_write(0x1004, 0);
    xdma_write(0x1090, 0);
    xdma_write(0x2010, 0);
    ok = ok && result_ == kIOReturnSuccess && xdma_read(0x1044) == 6 && xdma_read(0x1048) == 1;
    IOConnectCallStructMethod(connection_, 6, nullptr, 0, nullptr, nullptr);
    return ok;
  }

 private:
  void xdma_write(uint64_t address, uint64_t value) {
    uint64_t in[2] = {address, value};
    IOConnectCallScalarMethod(connection_, 3, in, 2, nullptr, nullptr);
  }
  uint64_t xdma_read(uint64_t address) {
    uint64_t out = 0;
    uint32_t count = 1;
    IOConnectCallScalarMethod(connection_, 2, &address, 1, &out, &count);
    return out;
  }

  io_connect_t connection_ = 0;
  IONotificationPortRef port_ = nullptr;
  IOReturn result_ = kIOReturnSuccess;
};

void simulated_transfer(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  auto data = make_block(size);
  unit_link link;
  for (auto _ : state) {
    if (!link.transfer(data.get(), size)) {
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
