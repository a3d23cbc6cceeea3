#include "async_callback.hpp"

// GCC has no __has_feature, so the queue would not tell ThreadSanitizer about its fences (which
// ThreadSanitizer does not model): give it the annotations it uses under Clang.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
#pragma GCC diagnostic ignored "-Wtsan"
namespace moodycamel {
inline int ae_tsan_global;
}
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
#define AE_TSAN_ANNOTATE_RELEASE() \
  AnnotateHappensBefore(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#define AE_TSAN_ANNOTATE_ACQUIRE() \
  AnnotateHappensAfter(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#endif
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <system_error>
#include <utility>
#include <variant>

namespace pyzeda {

namespace {

std::atomic<std::uint64_t> last_serial{0};
// The serial of the callback whose delivery thread this is; 0 on every other thread.
thread_local std::uint64_t delivering_serial = 0;

std::jthread start_delivery(void (*loop)(std::stop_token, std::uint64_t, AsyncCallback::Queue*,
                                         zeda::StreamCallback),
                            std::uint64_t serial, AsyncCallback::Queue* queue,
                            zeda::StreamCallback&& inner) {
  try {
    return std::jthread(loop, serial, queue, std::move(inner));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

}  // namespace

// A block of n slots holds n - 1 events: the queue keeps a slot free to tell full from empty.
AsyncCallback::AsyncCallback(zeda::StreamCallback&& inner)
    : serial(++last_serial),
      queue(std::make_unique<Queue>(first_block_slots - 1)),
      thread(start_delivery(&AsyncCallback::deliver, serial, queue.get(), std::move(inner))),
      stop(thread.get_stop_source()) {}

AsyncCallback::~AsyncCallback() {
  stop.request_stop();
  if (thread.joinable()) thread.join();
}

void AsyncCallback::operator()(zeda::StreamEvent&& event) {
  // A failed enqueue leaves the event untouched with the caller.
  static_cast<void>(queue->enqueue(std::move(event)));
}

bool AsyncCallback::delivering(std::uint64_t serial) {
  return serial != 0 && delivering_serial == serial;
}

void AsyncCallback::deliver(std::stop_token token, std::uint64_t serial, Queue* queue,
                            zeda::StreamCallback inner) {
  delivering_serial = serial;
  // The stop request is looked at before taking an event, so an event taken is always delivered.
  while (!token.stop_requested()) {
    zeda::StreamEvent event;
    if (!queue->try_dequeue(event)) {
      std::this_thread::yield();
      continue;
    }
    const bool last = std::holds_alternative<zeda::DataStream::Events::Stop>(event);
    inner(std::move(event));
    if (last) break;
  }
  token = {};
  // The inner callback belongs to this thread: a Python callable is dropped here, not by the
  // thread that ends the stream.
  inner = nullptr;
}

zeda::StreamCallback make_async_callback(zeda::StreamCallback&& inner) {
  return zeda::StreamCallback(std::in_place_type<AsyncCallback>, std::move(inner));
}

zeda::StreamCallback make_async_callback(zeda::StreamCallback&& inner, std::uint64_t& delivery) {
  AsyncCallback callback(std::move(inner));
  delivery = callback.delivery();
  return zeda::StreamCallback(std::move(callback));
}

}  // namespace pyzeda
