// zeda_test_stream: running streams for the DataStream tests, with the one trait of the module's
// own streams that matters when they end: their delivery thread takes the interpreter lock to make
// the last Python call and to drop the callable, and stop() waits for that thread.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include "py_data_stream.hpp"

namespace py = pybind11;

namespace {

// Stops whose delivery thread could not get the interpreter lock: the caller of stop() held it.
std::atomic<int> stuck_stops = 0;

class FakeStream final : public pyzeda::DataStream {
 public:
  FakeStream(py::function on_stop, bool fails) : fail_stop(fails) {
    auto callable = std::make_unique<py::function>(std::move(on_stop));
    thread = std::thread([requested = stop_request.get_future(), done = std::move(done_promise),
                          callable = std::move(callable)]() mutable {
      requested.wait();
      {
        py::gil_scoped_acquire lock;
        try {
          (*callable)();
        } catch (py::error_already_set& error) {
          error.discard_as_unraisable("zeda_test_stream on_stop");
        }
        callable.reset();
      }
      done.set_value();
    });
  }
  ~FakeStream() override {
    fail_stop = false;
    stop();
  }

  void stop() override {
    if (!thread.joinable()) return;
    stop_request.set_value();
    // A deadline instead of a hang, so that a caller holding the lock fails the test.
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      thread.join();
    } else {
      ++stuck_stops;
      thread.detach();
    }
    if (std::exchange(fail_stop, false)) throw std::runtime_error("stop failed");
  }

 private:
  bool fail_stop;
  std::promise<void> stop_request;
  std::promise<void> done_promise;
  std::future<void> done = done_promise.get_future();
  std::thread thread;
};

}  // namespace

PYBIND11_MODULE(zeda_test_stream, module) {
  // DataStream is pyzeda_device's class; it must be registered before a stream is handed out.
  py::module_::import("pyzeda_device");
  module.def(
      "start",
      [](py::function on_stop, bool fail_stop) -> std::unique_ptr<pyzeda::DataStream> {
        return std::make_unique<FakeStream>(std::move(on_stop), fail_stop);
      },
      py::arg("on_stop"), py::arg("fail_stop") = false);
  module.def("stuck_stops", [] { return stuck_stops.load(); });
}
