// zeda_test_scripted: a device implemented in C++ whose stream plays a script of events, for what
// the plug-ins never produce (DataView events, messages that are not UTF-8) and for the ways a
// device can leave the callback it was given.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zeda/manager.hpp"

namespace py = pybind11;

namespace {

namespace Events = zeda::DataStream::Events;
using Status = zeda::BasicDeviceStatus;

// ("data", bytes) an OwnedData block, ("view", bytes) a DataView of the script's own bytes,
// ("error", bytes) an Error with that message.
using Script = std::vector<std::pair<std::string, std::string>>;

std::atomic<int> blocks_freed = 0;

void free_block(std::uint8_t* block) {
  delete[] block;
  ++blocks_freed;
}

// Plays the script on a thread of its own, then waits for stop(), which delivers Stop.
class ScriptedStream final : public zeda::Device::DataStream {
 public:
  ScriptedStream(zeda::StreamCallback&& callback, Script steps)
      : deliver(std::move(callback)), script(std::move(steps)), thread([this] { play(); }) {}
  ~ScriptedStream() override { stop(); }

  void stop() override {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }

 private:
  void play() {
    for (const auto& [kind, bytes] : script) {
      if (kind == "data") {
        auto* block = new std::uint8_t[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), block);
        deliver(Events::OwnedData{{block, &free_block}, bytes.size()});
      } else if (kind == "view") {
        deliver(
            Events::DataView{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      } else {
        deliver(Events::Error{bytes});
      }
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping; });
    deliver(Events::Stop{});
    deliver = nullptr;
  }

  zeda::StreamCallback deliver;
  Script script;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::thread thread;
};

// `start` chooses what start_read_stream does: "stream" plays the script; "refuse" returns no
// stream and leaves the callback; "drop" destroys the callback on the caller's thread and returns
// no stream; "throw" throws without taking it; "drop_and_throw" destroys it, then throws.
class ScriptedDevice final : public zeda::Device {
 public:
  ScriptedDevice(Script steps, std::string how) : script(std::move(steps)), start(std::move(how)) {}

  Status set_register(std::uint32_t, std::uint32_t, std::uint32_t) noexcept override {
    return Status::Failure;
  }
  Status send_registers() noexcept override { return Status::Failure; }
  std::uint32_t get_register(std::uint32_t) noexcept override { return 0; }
  Status read_registers() noexcept override { return Status::Failure; }
  Status trigger(std::uint32_t, int) noexcept override { return Status::Failure; }
  std::size_t write(std::uint32_t, std::size_t, const std::uint8_t*) override { return 0; }
  std::size_t read(std::uint32_t, std::size_t, std::uint8_t*) override { return 0; }

  std::optional<std::unique_ptr<DataStream>> start_read_stream(std::uint32_t,
                                                               zeda::StreamCallback&& callback,
                                                               std::size_t) override {
    if (start == "refuse") return std::nullopt;
    if (start == "throw") throw std::runtime_error("no stream today");
    if (start == "drop" || start == "drop_and_throw") {
      zeda::StreamCallback dropped = std::move(callback);
      dropped = nullptr;
      if (start == "drop") return std::nullopt;
      throw std::runtime_error("no stream today");
    }
    return std::make_unique<ScriptedStream>(std::move(callback), script);
  }

 private:
  Script script;
  std::string start;
};

}  // namespace

PYBIND11_MODULE(zeda_test_scripted, module) {
  // Device is pyzeda_device's class; it must be registered before a device is handed out.
  py::module_::import("pyzeda_device");
  module.def(
      "device",
      [](Script script, std::string start) {
        return zeda::DeviceHandle(new ScriptedDevice(std::move(script), std::move(start)));
      },
      py::arg("script"), py::arg("start") = "stream");
  module.def("blocks_freed", [] { return blocks_freed.load(); });
}
