// A read stream as a host uses it, for the stream benchmarks: acquisition on, a callback that only
// counts bytes, and each iteration a wait until another batch has been counted.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <variant>

#include "zeda/device.hpp"

inline void stream_batches(benchmark::State& state, zeda::Device& device, std::uint64_t chunk) {
  namespace Events = zeda::DataStream::Events;
  constexpr std::uint32_t acquisition_bit = 0x2;  // wire-in 0x00 bit 1
  constexpr std::uint64_t batch_bytes = 16 << 20;

  // Shared with the callback; the stream is gone before this frame ends.
  std::atomic<std::uint64_t> counted{0};
  std::atomic<std::uint64_t> errors{0};
  device.set_register_sync(0x00, acquisition_bit, acquisition_bit);
  auto stream = device.start_read_stream(
      0xA0,
      [&counted, &errors](zeda::StreamEvent&& event) {
        if (auto* data = std::get_if<Events::OwnedData>(&event)) {
          counted.fetch_add(data->size, std::memory_order_release);
        } else if (std::holds_alternative<Events::Error>(event)) {
          errors.fetch_add(1, std::memory_order_relaxed);
        }
      },
      chunk);

  // An iteration is a batch of chunks; between looks the host sleeps, so that it does not take
  // processor time from the stream's thread (a spinning sibling hyperthread would).
  const std::uint64_t batch = batch_bytes / chunk * chunk;
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += batch;
    while (counted.load(std::memory_order_acquire) < target) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  (*stream)->stop();
  device.set_register_sync(0x00, 0, acquisition_bit);
  if (errors.load() != 0) state.SkipWithError("the stream reported read errors");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
