// XDMA_DataStream: the Thunderbolt read stream. A thread of its own waits until the unit holds a
// whole chunk, moves it to the host by DMA and hands it on as an OwnedData event.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "driver_link.hpp"
#include "zeda/device.hpp"

class XDMA_DataStream final : public zeda::Device::DataStream {
 public:
  // Starts the worker over the borrowed connection `h`, which must outlive the stream.
  // chunk_size is rounded down to a power of two within 16 KiB to 1 MiB; 0 keeps the unit's.
  XDMA_DataStream(zeda::StreamCallback&& callback, handler& h, std::size_t chunk_size);
  ~XDMA_DataStream() override;

  XDMA_DataStream(const XDMA_DataStream&) = delete;
  XDMA_DataStream& operator=(const XDMA_DataStream&) = delete;

  // Returns once the worker has delivered Stop and the callback is destroyed. A stream that
  // ended by itself keeps its callback until then. Never call it from inside the callback.
  void stop() override;

 private:
  void run(zeda::StreamCallback callback, std::size_t chunk);
  bool wait_for_chunk(std::size_t chunk);
  bool transfer_chunk(zeda::StreamCallback& callback, std::size_t chunk);

  std::thread worker;
  std::atomic<bool> running{true};
  handler* driver;
  zeda::StreamCallback ended_callback;  // set by the worker when the stream ends by itself
};
