// The block-pipe read stream: the caller's OK_DataStream and the worker's record of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "ok_device.hpp"

class OK_DataStream final : public OkDevice::DataStream {
 public:
  // `worker_` is the thread of the device's worker, which delivers the events.
  OK_DataStream(zeda::StreamCallback&& callback_, std::thread::id worker_)
      : callback(std::make_shared<zeda::StreamCallback>(std::move(callback_))), worker(worker_) {}
  ~OK_DataStream() override;
  OK_DataStream(const OK_DataStream&) = delete;
  OK_DataStream& operator=(const OK_DataStream&) = delete;

  // Returns once the worker has delivered Stop, and destroys the callback. On the worker (from a
  // callback) it only asks for the stop: Stop follows in the worker's next pass, and the record
  // destroys the callback after it when the stream is gone by then.
  void stop() override;

  // Shared with the worker's record, which lets go of it right after Stop.
  std::shared_ptr<zeda::StreamCallback> callback;
  std::stop_source stop_request;
  std::future<void> stopped;
  std::thread::id worker;
};

struct DataStreamHandler {
  std::uint32_t addr;
  std::size_t chunk_size;
  std::shared_ptr<zeda::StreamCallback> callback;
  std::stop_token stop_request;
  std::promise<void> stopped;
  std::chrono::steady_clock::time_point last_read;
};

// The record's chunk size: a power of two from 1024 to 262144, not above the asked size.
std::size_t stream_chunk_size(std::size_t asked);
