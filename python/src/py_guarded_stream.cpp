#include "py_guarded_stream.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "interpreter_lock.hpp"

namespace py = pybind11;

namespace pyzeda {

// Shared between the owning GuardedStream and the exit hook. The mutex is never waited for with
// the interpreter lock held: its holder may be waiting for a delivery thread that needs the lock.
class StreamEnd {
 public:
  void adopt(std::unique_ptr<zeda::Device::DataStream> running) noexcept {
    std::lock_guard guard(mutex);
    stream = std::move(running);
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

std::mutex registry_mutex;
std::vector<std::weak_ptr<StreamEnd>> registry;
bool exit_hook_registered = false;  // guarded by the interpreter lock

// At interpreter exit the delivery threads could no longer take the lock, and objects are freed
// in no useful order: end every stream still running while the interpreter is whole.
void stop_running_streams() {
  std::vector<std::shared_ptr<StreamEnd>> running;
  {
    std::lock_guard guard(registry_mutex);
    for (auto& entry : registry) {
      if (auto end = entry.lock()) running.push_back(std::move(end));
    }
    registry.clear();
  }
  without_interpreter_lock([&] {
    for (auto& end : running) end->stop();
  });
}

void register_exit_hook() {
  if (exit_hook_registered) return;
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_running_streams));
  exit_hook_registered = true;
}

void add_to_registry(const std::shared_ptr<StreamEnd>& end) {
  std::lock_guard guard(registry_mutex);
  std::erase_if(registry, [](const auto& entry) { return entry.expired(); });
  registry.push_back(end);
}

}  // namespace

GuardedStream::GuardedStream(py::object owner)
    : end(std::make_shared<StreamEnd>()), device(std::move(owner)) {
  register_exit_hook();
  add_to_registry(end);
}

GuardedStream::~GuardedStream() {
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

void GuardedStream::adopt(std::unique_ptr<zeda::Device::DataStream> stream) noexcept {
  end->adopt(std::move(stream));
}

void GuardedStream::stop() {
  without_interpreter_lock([this] { end->stop(); });
}

}  // namespace pyzeda
