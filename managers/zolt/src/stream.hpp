// XDMA_DataStream: the Thunderbolt read stream. A thread of its own waits until the unit holds a
// whole chunk, moves it to the host by DMA and hands it on as an OwnedData event.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>

#include "driver_link.hpp"
#include "zeda/device.hpp"

class XDMA_DataStream final : public zeda::Device::DataStream {
 public:
  // Starts the worker over the borrowed connection `h`, which must outlive the stream.
  // chunk_size is rounded down to a power of two within 16 KiB to 1 MiB; 0 keeps the unit's.
  XDMA_DataStream(zeda::StreamCallback&& callback, handler& h, std::size_t chunk_size);
  // From the stream's own callback: as stop(); the worker stops using the connection, whose
  // closing joins it (closed from that same callback, it hands the worker to the manager).
  ~XDMA_DataStream() override;

  XDMA_DataStream(const XDMA_DataStream&) = delete;
  XDMA_DataStream& operator=(const XDMA_DataStream&) = delete;

  // Returns once the worker has delivered Stop and the callback is destroyed. A stream that
  // ended by itself keeps its callback until then. From the stream's own callback it only asks
  // the worker to end, which it does once that callback has returned.
  void stop() override;

 private:
  // What the worker uses (defined with it). Shared with it: a stream destroyed from its own
  // callback is gone before the worker has finished.
  struct worker_state;

  bool on_worker() const { return worker.get_id() == std::this_thread::get_id(); }

  static void run(const std::shared_ptr<worker_state>& state, zeda::StreamCallback callback,
                  std::size_t chunk);
  static bool wait_for_chunk(worker_state& state, std::size_t chunk);
  static bool transfer_chunk(worker_state& state, zeda::StreamCallback& callback,
                             std::size_t chunk);

  std::shared_ptr<worker_state> state;
  std::thread worker;
};
