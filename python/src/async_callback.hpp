// The stream bridge between a device's stream thread and Python: a StreamCallback that only queues
// each event, and a delivery thread of its own that hands the events, in order, to an inner
// callback. Nothing here touches Python; the inner callbacks take the interpreter lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "zeda/device.hpp"

namespace moodycamel {
template <typename T, std::size_t MAX_BLOCK_SIZE>
class BlockingReaderWriterQueue;
}

namespace pyzeda {

class AsyncCallback {
 public:
  // The queue's header stays in the source: under ThreadSanitizer it needs a set-up of its own.
  using Queue = moodycamel::BlockingReaderWriterQueue<zeda::StreamEvent, 512>;

  // Slots of the queue's first block; it grows by further blocks when full.
  static constexpr std::size_t first_block_slots = 128;

  // Starts the delivery thread, which takes over `inner`.
  explicit AsyncCallback(zeda::StreamCallback&& inner);
  AsyncCallback(AsyncCallback&&) noexcept = default;
  AsyncCallback& operator=(AsyncCallback&&) = delete;
  // Stops and joins the delivery thread, then frees the events still queued without delivering
  // them (an OwnedData block goes back to its producer's deleter).
  ~AsyncCallback();

  // On the producer's thread: never blocks. When the queue cannot grow, the event stays with the
  // caller, who frees it.
  void operator()(zeda::StreamEvent&& event);

  // Names this callback's delivery thread, never reused by another callback.
  std::uint64_t delivery() const { return serial; }
  // Whether the calling thread is the delivery thread named by `serial`.
  static bool delivering(std::uint64_t serial);

 private:
  friend class AsyncCallbackProbe;  // tests watch the stop request

  static void deliver(std::stop_token token, std::uint64_t serial, Queue* queue,
                      zeda::StreamCallback inner);

  std::uint64_t serial;
  std::unique_ptr<Queue> queue;
  std::jthread thread;
  std::stop_source stop;
};

// The callback to hand to a device: a new AsyncCallback in front of `inner`, which is moved from.
zeda::StreamCallback make_async_callback(zeda::StreamCallback&& inner);
// As above; `delivery` receives the new callback's AsyncCallback::delivery().
zeda::StreamCallback make_async_callback(zeda::StreamCallback&& inner, std::uint64_t& delivery);

}  // namespace pyzeda
