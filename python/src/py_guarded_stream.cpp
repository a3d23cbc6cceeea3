#include "py_guarded_stream.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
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

  // Stops the stream and destroys it, also when its stop() throws.
  void finish() {
    std::lock_guard guard(mutex);
    ended = true;
    if (auto running = std::move(stream)) running->stop();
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

// A thread that ends a stream released on its own delivery thread. Joined once done, so that
// none is still exiting when the process ends.
struct TeardownThread {
  std::thread thread;
  bool done = false;
};

// Guarded by registry_mutex: the streams that may run, whether the exit hook has run, and the
// threads ending streams released on their own delivery thread.
std::mutex registry_mutex;
std::vector<std::weak_ptr<StreamEnd>> registry;
bool closing = false;
std::list<TeardownThread> teardown_threads;
std::condition_variable teardowns_done;

bool all_teardowns_done() { return std::ranges::all_of(teardown_threads, &TeardownThread::done); }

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
    for (auto& end : running) end->finish();
    // Their delivery threads are gone now, so no further teardown can begin.
    std::unique_lock lock(registry_mutex);
    teardowns_done.wait(lock, all_teardowns_done);
    for (auto& teardown : teardown_threads) teardown.thread.join();
    teardown_threads.clear();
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
  bool* done;
};

void run_teardown(Teardown work) noexcept {
  // Waits for the delivery thread, which has left the callback meanwhile.
  work.end->destroy();
  work.end.reset();
  if (work.device) {
    py::gil_scoped_acquire lock;
    Py_DECREF(work.device);
  }
  std::lock_guard guard(registry_mutex);
  *work.done = true;
  teardowns_done.notify_all();
}

void tear_down_elsewhere(std::shared_ptr<StreamEnd> end, py::object device) noexcept {
  std::lock_guard guard(registry_mutex);
  // The finished ones only have to return, without this lock.
  std::erase_if(teardown_threads, [](TeardownThread& teardown) {
    if (teardown.done) teardown.thread.join();
    return teardown.done;
  });
  auto& slot = teardown_threads.emplace_back();
  try {
    // A copy: a thread that cannot start must not take the last reference with it.
    slot.thread = std::thread(run_teardown, Teardown{end, device.ptr(), &slot.done});
  } catch (const std::exception& error) {
    spdlog::error("Cannot end a stream released from its own callback: {}", error.what());
    teardown_threads.pop_back();
    // Kept as they are, since ending them here would wait for this thread: the stream runs on
    // until the exit hook ends it.
    new std::shared_ptr<StreamEnd>(std::move(end));
  }
  device.release();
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
  if (device) let_go_of_device();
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
  try {
    without_interpreter_lock([this] { end->finish(); });
  } catch (const std::exception&) {
    // The stream is gone all the same.
    let_go_of_device();
    throw;
  }
  let_go_of_device();
}

void GuardedStream::let_go_of_device() noexcept {
  if (holds_interpreter_lock()) {
    device = py::object();
    return;
  }
  py::gil_scoped_acquire lock;
  device = py::object();
}

}  // namespace pyzeda
