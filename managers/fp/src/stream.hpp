// The block-pipe read stream: the caller's OK_DataStream and the worker's record of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <stop_token>

#include "ok_device.hpp"

class OK_DataStream final : public OkDevice::DataStream {
 public:
  explicit OK_DataStream(zeda::StreamCallback&& callback_) : callback(std::move(callback_)) {}
  ~OK_DataStream() override;
  OK_DataStream(const OK_DataStream&) = delete;
  OK_DataStream& operator=(const OK_DataStream&) = delete;

  void stop() override;

  zeda::StreamCallback callback;
  std::stop_source stop_request;
  std::future<void> stopped;
};

struct DataStreamHandler {
  std::uint32_t addr;
  std::size_t chunk_size;
  zeda::StreamCallback* callback;
  std::stop_token stop_request;
  std::promise<void> stopped;
  std::chrono::steady_clock::time_point last_read;
};

// The record's chunk size: a power of two from 1024 to 262144, not above the asked size.
std::size_t stream_chunk_size(std::size_t asked);
