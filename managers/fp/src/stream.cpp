// The block-pipe read stream: registration with the worker, the pump that reads every stream's
// pipe in turn, and the delivery of Stop.
#include "stream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "handler.hpp"
#include "zeda/block_cache.hpp"

namespace {

using namespace std::chrono_literals;
namespace Events = zeda::DataStream::Events;

constexpr std::size_t block_size = 1024;
constexpr std::size_t largest_chunk = 262144;
constexpr std::uint32_t words_waiting = 0x20;
constexpr auto short_read_wait = 10ms;

// A callback that throws must not end the worker: the failure is logged and the stream goes on.
void deliver(DataStreamHandler& record, zeda::StreamEvent&& event) noexcept {
  try {
    (*record.callback)(std::move(event));
  } catch (const std::exception& e) {
    spdlog::error("Stream callback failed: {}", e.what());
  } catch (...) {
    spdlog::error("Stream callback failed");
  }
}

void deliver_stop(DataStreamHandler& record) noexcept {
  deliver(record, Events::Stop{});
  // Let go of first, so that a stream still there destroys the callback in its stop(); one
  // destroyed from a callback has left it to this thread.
  record.callback.reset();
  record.stopped.set_value();
}

}  // namespace

std::size_t stream_chunk_size(std::size_t asked) {
  return std::clamp(std::bit_floor(asked), block_size, largest_chunk);
}

OK_DataStream::~OK_DataStream() { stop(); }

void OK_DataStream::stop() {
  if (!stopped.valid()) return;
  stop_request.request_stop();
  // Waiting on the worker's own thread would never end. Until Stop, the worker is alive and
  // its id is its own.
  if (std::this_thread::get_id() == worker && stopped.wait_for(0s) != std::future_status::ready) {
    return;
  }
  if (stopped.wait_for(1s) != std::future_status::ready) spdlog::error("Stream stop timeout");
  try {
    stopped.get();
  } catch (const std::future_error&) {
    // The record went without delivering Stop; there is nothing left to wait for.
  }
  callback.reset();
}

std::unique_ptr<OK_DataStream> OkDevice::handler::new_stream(std::uint32_t addr,
                                                             zeda::StreamCallback&& callback,
                                                             std::size_t chunk_size) {
  std::lock_guard lock(mutex);
  auto stream = std::make_unique<OK_DataStream>(std::move(callback), thread.get_id());
  auto& record = streams.emplace_back(DataStreamHandler{
      addr, stream_chunk_size(chunk_size), stream->callback, stream->stop_request.get_token(),
      std::promise<void>(), std::chrono::steady_clock::now()});
  stream->stopped = record.stopped.get_future();
  return stream;
}

std::optional<std::unique_ptr<zeda::Device::DataStream>> OkDevice::start_read_stream(
    std::uint32_t addr, zeda::StreamCallback&& callback, std::size_t chunk_size) {
  if (const char* reason = refusal()) throw std::runtime_error(reason);
  return handler_->new_stream(addr, std::move(callback), chunk_size);
}

void OkDevice::handler::stop_requested_streams() {
  // Each record's request is looked at once: one that comes in meanwhile waits for the next pass.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].stop_request.stop_requested()) {
      deliver_stop(streams[i]);
      continue;
    }
    if (kept != i) streams[kept] = std::move(streams[i]);
    ++kept;
  }
  streams.erase(streams.begin() + std::ptrdiff_t(kept), streams.end());
}

void OkDevice::handler::stop_all_streams() {
  for (auto& record : streams) deliver_stop(record);
}

void OkDevice::handler::pump() {
  auto now = std::chrono::steady_clock::now();
  for (auto& record : streams) {
    panel->UpdateWireOuts();
    const std::size_t avail = 2 * std::size_t{std::uint32_t(panel->GetWireOutValue(words_waiting))};
    if (avail < block_size) continue;
    if (avail < record.chunk_size && now - record.last_read < short_read_wait) continue;
    record.last_read = now;
    const std::size_t size = std::min(record.chunk_size, avail / block_size * block_size);
    try {
      Events::OwnedData data{{zeda::allocate_block(size), zeda::free_block}, 0};
      const long r = panel->ReadFromBlockPipeOut(int(record.addr), int(block_size), long(size),
                                                 data.data.get());
      if (r < 0) {
        deliver(record, Events::Error{fmt::format("Read error {}", r)});
      } else if (r > 0) {
        data.size = std::min(std::size_t(r), size);
        deliver(record, std::move(data));
      }
    } catch (const std::exception& e) {
      spdlog::error("Stream read failed: {}", e.what());
    }
    const auto t = std::chrono::steady_clock::now();
    if (t - now > short_read_wait) {
      spdlog::warn("Read took {}ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count());
    }
    now = t;
  }
}
