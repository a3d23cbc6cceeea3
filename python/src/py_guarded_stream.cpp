#include "py_guarded_stream.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "async_callback.hpp"
#include "interpreter_lock.hpp"

namespace py = pybind11;

namespace pyzeda {

// Shared between the owning GuardedStream and the exit hook. The mutex is never waited for with
// the interpreter lock held: its holder may be waiting for a delivery thread that needs the lock.
class StreamEnd {
 public:
  bool adopt(std::unique_ptr<zeda::Device::DataStream>& running) noexcept {
    std::lock_guard guard(mutex);
    if (ended) return false;
    stream = std::move(running);
    return true;
  }

  void stop() {
    std::lock_guard guard(mutex);
    if (stream) stream->stop();
    ended = true;
  }

  void destroy() {
    std::lock_guard guard(mutex);
    stream.reset();
    ended = true;
  }

  bool has_ended() const { return ended; }

 private:
  std::mutex mutex;
  std::unique_ptr<zeda::Device::DataStream> stream;
  std::atomic<bool> ended = false;
};

namespace {

// Guarded by registry_mutex: the streams that may run, whether the exit hook has run, and how
// many streams released on their own delivery thread are still being ended elsewhere.
std::mutex registry_mutex;
std::vector<std::weak_ptr<StreamEnd>> registry;
bool closing = false;
std::size_t teardowns = 0;
std::condition_variable teardowns_done;

bool exit_hook_registered = false;  // guarded by the interpreter lock

// At interpreter exit the delivery threads could no longer take the lock, and objects are freed
// in no useful order: end every stream while the interpreter is whole, and start no more.
void stop_running_streams() {
  std::vector<std::shared_ptr<StreamEnd>> running;
  {
    std::lock_guard guard(registry_mutex);
    closing = true;
    for (auto& entry : registry) {
      if (auto end = entry.lock()) running.push_back(std::move(end));
    }
    registry.clear();
  }
  without_interpreter_lock([&] {
    for (auto& end : running) end->stop();
    // Their delivery threads are gone now, so no further teardown can begin.
    std::unique_lock lock(registry_mutex);
    teardowns_done.wait(lock, [] { return teardowns == 0; });
  });
}

void register_exit_hook() {
  if (exit_hook_registered) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_running_streams));
  exit_hook_registered = true;
}

void add_to_registry(const std::shared_ptr<StreamEnd>& end) {
  std::lock_guard guard(registry_mutex);
  if (closing) throw std::runtime_error(shutting_down);
  std::erase_if(registry, [](const auto& entry) { return entry.expired(); });
  registry.push_back(end);
}

// What a stream released on its own delivery thread leaves to another thread.
struct Teardown {
  std::shared_ptr<StreamEnd> end;
  PyObject* device;  // a reference, or null
};

void run_teardown(Teardown* work) noexcept {
  std::unique_ptr<Teardown> teardown(work);
  // Waits for the delivery thread, which has left the callback meanwhile.
  teardown->end->destroy();
  teardown->end.reset();
  if (teardown->device) {
    py::gil_scoped_acquire lock;
    Py_DECREF(teardown->device);
  }
  std::lock_guard guard(registry_mutex);
  --teardowns;
  teardowns_done.notify_all();
}

void tear_down_elsewhere(std::shared_ptr<StreamEnd> end, py::object device) noexcept {
  {
    std::lock_guard guard(registry_mutex);
    ++teardowns;
  }
  auto* work = new Teardown{std::move(end), device.release().ptr()};
  try {
    std::thread(run_teardown, work).detach();
  } catch (const std::exception& error) {
    // Left as it is: the stream runs on until the exit hook ends it.
    spdlog::error("Cannot end a stream released from its own callback: {}", error.what());
    std::lock_guard guard(registry_mutex);
    --teardowns;
  }
}

}  // namespace

GuardedStream::GuardedStream(py::object owner)
    : end(std::make_shared<StreamEnd>()), device(std::move(owner)) {
  register_exit_hook();
  add_to_registry(end);
}

GuardedStream::~GuardedStream() {
  // Ending the stream here would wait for this very thread.
  if (AsyncCallback::delivering(delivery)) {
    tear_down_elsewhere(std::move(end), std::move(device));
    return;
  }
  // An ended stream only joins a finished thread; at interpreter exit the lock must stay put.
  if (end->has_ended()) {
    end->destroy();
  } else {
    without_interpreter_lock([this] { end->destroy(); });
  }
  if (device) {
    py::gil_scoped_acquire lock;
    device = py::object();
  }
}

bool GuardedStream::adopt(std::unique_ptr<zeda::Device::DataStream>& stream,
                          std::uint64_t serial) noexcept {
  delivery = serial;
  return end->adopt(stream);
}

void GuardedStream::stop() {
  if (AsyncCallback::delivering(delivery)) {
    throw std::runtime_error("A stream cannot be stopped from its own callback");
  }
  without_interpreter_lock([this] { end->stop(); });
}

}  // namespace pyzeda
