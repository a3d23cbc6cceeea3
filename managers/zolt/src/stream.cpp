// The DMA read stream and ZoltDevice::start_read_stream.
#include "stream.hpp"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "scope_exit.hpp"
#include "zolt_device.hpp"
#include "zolt_registers.hpp"

namespace {

using namespace std::chrono_literals;
namespace Events = zeda::DataStream::Events;

constexpr double transfer_timeout_seconds = 0.5;
constexpr auto pause_after_failure = 10ms;

}  // namespace

struct XDMA_DataStream::worker_state {
  explicit worker_state(handler& h) : driver(&h) {}

  std::atomic<bool> running{true};
  handler* driver;
  zeda::StreamCallback ended_callback;  // set by the worker when the stream ends by itself
  bool port_removed = false;            // on the worker, by a destruction from its callback
  std::atomic<bool> finished{false};    // the worker's last step
};

XDMA_DataStream::XDMA_DataStream(zeda::StreamCallback&& callback, handler& h,
                                 std::size_t chunk_size)
    : state(std::make_shared<worker_state>(h)) {
  // Taken over first: if the chunk size or the thread fails, the callback dies here unused.
  zeda::StreamCallback owned = std::move(callback);
  const std::size_t chunk = set_chunk_size(h, chunk_size, min_chunk_exponent, max_chunk_exponent);
  worker = std::thread(&XDMA_DataStream::run, state, std::move(owned), chunk);
}

XDMA_DataStream::~XDMA_DataStream() {
  if (on_worker()) {
    // Destroyed from its own callback: the worker still has to deliver Stop after it, but no
    // longer needs the connection, which that callback may go on to close.
    state->running.store(false);
    remove_async_notification_mach_port_for_current_thread(*state->driver);
    state->port_removed = true;
    state->driver->released_streams.adopt(
        std::move(worker), std::shared_ptr<const std::atomic<bool>>(state, &state->finished));
    return;
  }
  stop();
}

void XDMA_DataStream::stop() {
  state->running.store(false);
  // From the callback: the worker ends once that callback has returned.
  if (on_worker()) return;
  if (worker.joinable()) worker.join();
  state->ended_callback = nullptr;
}

void XDMA_DataStream::run(const std::shared_ptr<worker_state>& state, zeda::StreamCallback callback,
                          std::size_t chunk) {
  const zeda::plugin_thread_scope plugin_thread;
  try {
    while (state->running.load() && wait_for_chunk(*state, chunk) &&
           transfer_chunk(*state, callback, chunk)) {
    }
  } catch (const std::exception& e) {
    spdlog::error("DataStream ended with exception: {}", e.what());
  } catch (...) {
    spdlog::error("DataStream ended with exception: {}", "unknown exception");
  }
  // A throwing callback must not take the process down from a thread of ours.
  try {
    callback(Events::Stop{});
  } catch (const std::exception& e) {
    spdlog::error("DataStream callback failed on Stop: {}", e.what());
  } catch (...) {
    spdlog::error("DataStream callback failed on Stop: {}", "unknown exception");
  }
  if (!state->port_removed) remove_async_notification_mach_port_for_current_thread(*state->driver);
  // Ended by itself: the consumer may still be passing on what it queued, Stop included, and
  // destroying the callback would cut that short. It stays until stop().
  if (state->running.load()) {
    state->ended_callback = std::move(callback);
  } else {
    callback = nullptr;  // on this thread, before stop() can return
  }
  state->finished.store(true);
}

// Polls until a whole chunk waits; false when the stream was stopped meanwhile.
bool XDMA_DataStream::wait_for_chunk(worker_state& state, std::size_t chunk) {
  for (;;) {
    const unsigned int words = read_register(*state.driver, zolt_registers::words_waiting) &
                               zolt_registers::words_waiting_mask;
    if (words * 2u >= chunk) return true;
    sched_yield();
    if (!state.running.load()) return false;
  }
}

// One pass: prepare a block, transfer into it, release it, deliver. False ends the stream.
bool XDMA_DataStream::transfer_chunk(worker_state& state, zeda::StreamCallback& callback,
                                     std::size_t chunk) {
  handler& h = *state.driver;
  aligned_block block{allocate_aligned_block(chunk), free_aligned_block};
  std::expected<void, std::string> transferred;
  {
    // The connection's single channel and completion are ours until the block is released.
    std::lock_guard guard(h.receive_mutex);
    if (auto prepared = prepare_buffer(h, block.get(), chunk); !prepared) {
      spdlog::error("prepare buffer error: {:d}", prepared.error());
      return false;
    }
    // Released however the transfer ends, and before the callback may free the block.
    scope_exit release([&h] { release_buffer(h); });
    transferred = receive_once(h, transfer_timeout_seconds);
  }

  if (transferred) {
    callback(Events::OwnedData{std::move(block), chunk});
    return true;
  }
  // A transfer cut short by stop() is not worth reporting.
  if (!state.running.load()) return false;
  callback(Events::Error{fmt::format("Receive failed: {}", transferred.error())});
  std::this_thread::sleep_for(pause_after_failure);
  return true;
}

std::optional<std::unique_ptr<zeda::Device::DataStream>> ZoltDevice::start_read_stream(
    std::uint32_t /*addr*/, zeda::StreamCallback&& callback, std::size_t chunk_size) {
  // A stream always carries the card-to-host sample data, whatever the address.
  if (!driver) throw std::runtime_error("ZoltDevice has no driver connection");
  return std::make_unique<XDMA_DataStream>(std::move(callback), *driver, chunk_size);
}
