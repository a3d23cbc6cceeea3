// A manager whose devices record every call they get, for the host-side tests.
//
// The configuration chooses the results: {"results": {"<operation>": 0|1}, "register_value": n,
// "status": bool, "info": bool, "stream_blocks": n, "open_error": "text", "open_error_type":
// "runtime_error" | "invalid_argument" | "domain_error" | "length_error" | "range_error" |
// "out_of_range" | "overflow_error" | "bad_alloc" | "not_std", "open_gate": true}. get_info() lists
// the recorded calls under "calls". With "open_gate", create_device waits until another thread
// calls zeda_test_open_gate() (at most 10 s), so a host can show that it runs meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "observer.h"
#include "zeda/plugin.hpp"

namespace {

// Atomic because a test sets it on its own thread while blocks may be freed on another.
std::atomic<zeda_test_observer> observer{nullptr};

// Loads the pointer once, so the check and the call see the same observer even if it is replaced
// in between. The observer runs on the thread that caused the event.
void notify(const char* event) {
  if (auto function = observer.load()) function(event);
}

using zeda::BasicDeviceStatus;
namespace Events = zeda::DataStream::Events;

// The gate that an "open_gate" create_device waits at.
std::mutex gate_mutex;
std::condition_variable gate_changed;
// Both flags are guarded by gate_mutex. This one is true only while a create_device waits, which
// lets zeda_test_open_gate() tell its caller whether there was anything to open.
bool gate_waiting = false;
bool gate_open = false;

// Closes the gate anew on each wait, so an earlier opening does not let a later create_device
// through.
void wait_at_gate() {
  std::unique_lock lock(gate_mutex);
  gate_waiting = true;
  gate_open = false;
  // The wait releases the mutex, so the gate can be opened meanwhile. The predicate ignores
  // spurious wake-ups, and its last value is returned: false after 10 s without an opening.
  const bool opened =
      gate_changed.wait_for(lock, std::chrono::seconds(10), [] { return gate_open; });
  gate_waiting = false;
  if (!opened) throw std::runtime_error("gate not opened");
}

// Each path throws. An unknown type ends as a runtime_error, bad_alloc drops the message, and
// not_std throws an int, which a handler for std::exception does not catch.
[[noreturn]] void throw_open_error(const std::string& type, const std::string& message) {
  if (type == "invalid_argument") throw std::invalid_argument(message);
  if (type == "domain_error") throw std::domain_error(message);
  if (type == "length_error") throw std::length_error(message);
  if (type == "range_error") throw std::range_error(message);
  if (type == "out_of_range") throw std::out_of_range(message);
  if (type == "overflow_error") throw std::overflow_error(message);
  if (type == "bad_alloc") throw std::bad_alloc();
  if (type == "not_std") throw 42;
  throw std::runtime_error(message);
}

// Matches the new[] in RecordingStream. The event is sent after the delete, so an observer hears
// of it once the memory is gone.
void free_block(std::uint8_t* block) {
  delete[] block;
  notify("block freed");
}

// Delivers `blocks` data events of `chunk_size` bytes (byte i holds i), then waits for stop().
class RecordingStream final : public zeda::Device::DataStream {
 public:
  // The worker starts inside the constructor, so the first events may arrive before the caller has
  // the stream in hand.
  RecordingStream(zeda::StreamCallback&& callback, std::size_t chunk_size, int blocks)
      : callback_(std::move(callback)), thread_([this, chunk_size, blocks] {
          for (int n = 0; n < blocks; ++n) {
            Events::OwnedData event{{new std::uint8_t[chunk_size], free_block}, chunk_size};
            for (std::size_t i = 0; i < chunk_size; ++i) {
              // The value wraps at 256: byte 300 holds 44.
              event.data[i] = static_cast<std::uint8_t>(i);
            }
            callback_(std::move(event));
          }
          // Sent after the last block, or at once when `blocks` is 0. The worker then sends
          // nothing more; Stop comes from stop().
          callback_(Events::Error{"test error"});
          std::unique_lock lock(mutex_);
          stopping_.wait(lock, [this] { return stop_requested_; });
        }) {}

  ~RecordingStream() override { stop(); }

  // Joins the worker before sending Stop, so Stop is the last event and arrives on the caller's
  // thread. Clearing the callback then destroys what it captured. A second call, such as the
  // destructor's, finds no joinable thread and returns. A thread cannot join itself, so the worker
  // must not call this.
  void stop() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the worker cannot test the flag, miss the change and then sleep
      // through the notification.
      stop_requested_ = true;
    }
    stopping_.notify_one();
    thread_.join();
    callback_(Events::Stop{});
    callback_ = nullptr;
    notify("stream stopped");
  }

 private:
  zeda::StreamCallback callback_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_requested_ = false;
  // Declared last: members are initialized in this order, so the callback, mutex, condition and
  // flag exist before the worker uses them.
  std::thread thread_;
};

class RecordingDevice final : public zeda::Device {
 public:
  explicit RecordingDevice(nlohmann::json config) : config_(std::move(config)) {}
  ~RecordingDevice() override { notify("device deleted"); }

  BasicDeviceStatus set_register(std::uint32_t addr, std::uint32_t value,
                                 std::uint32_t mask) noexcept override {
    // Numbers are in upper-case hex without a prefix: address 0xA0, value 1 and a full mask give
    // "set_register(A0, 1, FFFFFFFF)". Lengths and bit numbers in the other calls are decimal.
    return record(fmt::format("set_register({:X}, {:X}, {:X})", addr, value, mask),
                  "set_register");
  }
  BasicDeviceStatus send_registers() noexcept override {
    return record("send_registers()", "send_registers");
  }
  std::uint32_t get_register(std::uint32_t addr) noexcept override {
    // The result set for this operation is dropped, as it is for read and write; only the call's
    // text matters here.
    record(fmt::format("get_register({:X})", addr), "get_register");
    return config_.value("register_value", 0u);
  }
  BasicDeviceStatus read_registers() noexcept override {
    return record("read_registers()", "read_registers");
  }
  BasicDeviceStatus trigger(std::uint32_t addr, int bit) noexcept override {
    return record(fmt::format("trigger({:X}, {})", addr, bit), "trigger");
  }
  std::size_t write(std::uint32_t addr, std::size_t length, const std::uint8_t*) override {
    record(fmt::format("write({:X}, {})", addr, length), "write");
    return length;
  }
  std::size_t read(std::uint32_t addr, std::size_t length, std::uint8_t* data) override {
    record(fmt::format("read({:X}, {})", addr, length), "read");
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i);
    return length;
  }

  std::optional<std::unique_ptr<DataStream>> start_read_stream(std::uint32_t addr,
                                                               zeda::StreamCallback&& callback,
                                                               std::size_t chunk_size) override {
    // Recorded before the decision, so refused starts are listed too. A chunk size of 0 is
    // recorded as 0, though the stream then uses 16.
    record(fmt::format("start_read_stream({:X}, {})", addr, chunk_size), "start_read_stream");
    if (!config_.contains("stream_blocks")) return std::nullopt;
    return std::make_unique<RecordingStream>(std::move(callback), chunk_size ? chunk_size : 16,
                                             config_["stream_blocks"].get<int>());
  }

  std::optional<std::string> get_status() override {
    if (!config_.value("status", true)) return std::nullopt;
    return R"({"Build": "test", "Mode": "test", "Version": "0", "Expander": false})";
  }
  std::optional<std::string> get_info() override {
    if (!config_.value("info", true)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return nlohmann::json{{"ZEDA Model", "Recorder"}, {"Serial Number", "0"}, {"RHD", 0},
                          {"calls", calls_}}
        .dump();
  }

 private:
  // Appends the call, then looks up its result: {"results": {"trigger": 1}} makes trigger() fail,
  // and an operation not listed succeeds. Being noexcept, it ends the process if a result is given
  // as text.
  BasicDeviceStatus record(std::string call, const char* operation) noexcept {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    const auto& results = config_.value("results", nlohmann::json::object());
    return results.value(operation, 0) == 0 ? BasicDeviceStatus::Success
                                            : BasicDeviceStatus::Failure;
  }

  // Not changed after construction, so it may be read without the mutex, which guards calls_.
  nlohmann::json config_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class recording_manager final : public zeda::DeviceManager {
 public:
  ~recording_manager() override { notify("manager deleted"); }

  std::string info() const override {
    return R"({"name": "Recording test manager", "description": "Devices that record their calls"})";
  }
  std::filesystem::path location() const override { return zeda::plugin_location(); }
  std::string list_devices() const override { return R"([{"id": 0}])"; }
  std::string get_device_options() const override {
    return R"({"type": "object", "properties": {"id": {"type": "integer", "default": 0}}})";
  }

  // The gate comes before the error, so a configuration with both waits first and then fails.
  zeda::DeviceHandle create_device(const std::string& config) override {
    auto parsed = nlohmann::json::parse(config);
    if (parsed.value("open_gate", false)) wait_at_gate();
    if (parsed.contains("open_error")) {
      throw_open_error(parsed.value("open_error_type", "runtime_error"),
                       parsed["open_error"].get<std::string>());
    }
    auto device = std::make_unique<RecordingDevice>(std::move(parsed));
    // The deleter shares ownership of the manager, which therefore outlives its devices.
    // shared_from_this() throws unless a shared_ptr owns the manager; until it has succeeded, the
    // unique_ptr keeps the device from leaking.
    zeda::device_deleter deleter{shared_from_this()};
    return zeda::DeviceHandle(device.release(), std::move(deleter));
  }
};

zeda::DeviceManager* create() { return new recording_manager; }

}  // namespace

extern "C" BOOST_SYMBOL_EXPORT void zeda_test_set_observer(zeda_test_observer function) {
  observer = function;
}

// Lets a create_device waiting at the gate go on; 1 when one was waiting, else 0.
extern "C" BOOST_SYMBOL_EXPORT int zeda_test_open_gate() {
  {
    std::lock_guard lock(gate_mutex);
    // Nothing is opened ahead of time, so a caller can repeat the call until it returns 1.
    if (!gate_waiting) return 0;
    gate_open = true;
  }
  gate_changed.notify_all();
  return 1;
}

ZEDA_EXPORT_MANAGER(create)
