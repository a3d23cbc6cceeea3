// The shared device model: the device interface, its read stream and events, and the status code.
// Every deliverable compiles these declarations and exchanges these types across library boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zeda {

enum class BasicDeviceStatus : int { Success = 0, Failure = 1 };

namespace DataStream::Events {

// Ends the stream; always the last event, delivered once.
struct Stop {};

// A read failed; the stream goes on.
struct Error {
  std::string message;
};

// A chunk of sample data whose ownership passes with the event; freed by the producer's function.
struct OwnedData {
  using Deleter = void (*)(std::uint8_t*);
  std::unique_ptr<std::uint8_t[], Deleter> data;
  std::size_t size;
};

// A chunk owned elsewhere, readable only during the call that delivers it.
struct DataView {
  const std::uint8_t* data;
  std::size_t size;
};

}  // namespace DataStream::Events

using StreamEvent = std::variant<DataStream::Events::Stop, DataStream::Events::Error,
                                 DataStream::Events::OwnedData, DataStream::Events::DataView>;

using StreamCallback = std::move_only_function<void(StreamEvent&&)>;

template <typename Address, typename Value, typename Status>
class BasicDevice {
 public:
  // A running read stream. stop() may be called repeatedly; once it returns, Stop has been
  // delivered, the callback is destroyed and nothing more is delivered. Destruction stops.
  // The plug-ins' streams may also be stopped or destroyed from their own callback: that only
  // asks for the end, and Stop follows once that callback has returned.
  class DataStream {
   public:
    virtual ~DataStream() = default;
    virtual void stop() = 0;
  };

  virtual ~BasicDevice() = default;

  virtual Status set_register_sync(Address addr, Value value, Value mask) noexcept {
    set_register(addr, value, mask);
    return send_registers();
  }
  virtual Status set_register(Address addr, Value value, Value mask) noexcept = 0;
  virtual Status send_registers() noexcept = 0;

  virtual std::optional<Value> get_register_sync(Address addr) noexcept {
    if (read_registers() != Status::Success) return std::nullopt;
    return get_register(addr);
  }
  virtual Value get_register(Address addr) noexcept = 0;
  virtual Status read_registers() noexcept = 0;
  virtual Status trigger(Address addr, int bit) noexcept = 0;

  virtual std::size_t write(Address addr, std::size_t length, const std::uint8_t* data) = 0;
  virtual std::size_t read(Address addr, std::size_t length, std::uint8_t* data) = 0;

  // An empty result means the device does not stream; the callback then stays with the caller.
  virtual std::optional<std::unique_ptr<DataStream>> start_read_stream(
      Address /*addr*/, StreamCallback&& /*callback*/, std::size_t /*chunk_size*/) {
    return std::nullopt;
  }
  virtual std::optional<std::string> get_status() { return std::nullopt; }
  virtual std::optional<std::string> get_info() { return std::nullopt; }
};

using Device = BasicDevice<std::uint32_t, std::uint32_t, BasicDeviceStatus>;

}  // namespace zeda
