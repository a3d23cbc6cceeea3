// The shared device model: the device interface, its read stream and events, and the status code.
// Every deliverable compiles these declarations and exchanges these types across library
// boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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

class StreamCallback;

namespace stream_callback_detail {

template <typename T>
concept target =
    std::is_invocable_r_v<void, T, StreamEvent&&> && std::is_invocable_r_v<void, T&, StreamEvent&&>;

template <typename T>
inline constexpr bool in_place_tag = false;
template <typename T>
inline constexpr bool in_place_tag<std::in_place_type_t<T>> = true;

template <typename T>
inline constexpr bool standard_wrapper = false;
template <typename Signature>
inline constexpr bool standard_wrapper<std::move_only_function<Signature>> = true;

// What a callback is built from: a callable whose decayed type is the target. (That the target
// is made from it is checked in the constructor: as a constraint it would depend on itself for a
// target that is constructible from a callback.)
template <typename F>
concept source = !std::is_same_v<std::decay_t<F>, StreamCallback> &&
                 !in_place_tag<std::decay_t<F>> && target<std::decay_t<F>>;

template <typename T, typename... Args>
concept emplaceable = target<T> && std::is_constructible_v<T, Args...>;

// The formatter reads these template arguments as comparisons.
// clang-format off
template <typename T, typename U, typename... Args>
concept list_emplaceable = emplaceable<T, std::initializer_list<U>&, Args...>;
// clang-format on

}  // namespace stream_callback_detail

// A move-only callable for stream events, with the standard move-only wrapper's semantics. Its
// empty and moved-from states hold no pointer at all, so a host may keep, reassign or destroy a
// callback it moved into a plug-in after that plug-in was unloaded. Calling an empty one is
// undefined.
class StreamCallback {
 public:
  StreamCallback() noexcept = default;
  StreamCallback(std::nullptr_t) noexcept {}
  StreamCallback(StreamCallback&& other) noexcept
      : target_(std::exchange(other.target_, nullptr)),
        operations_(std::exchange(other.operations_, nullptr)) {}

  // A null function pointer, or an empty standard wrapper, gives an empty callback.
  template <stream_callback_detail::source F>
  StreamCallback(F&& f) {
    using T = std::decay_t<F>;
    static_assert(std::is_constructible_v<T, F>);
    constexpr bool nullable = !std::is_function_v<std::remove_reference_t<F>> &&
                              (std::is_pointer_v<T> || std::is_member_pointer_v<T> ||
                               stream_callback_detail::standard_wrapper<T>);
    if constexpr (nullable) {
      if (f == nullptr) return;
    }
    emplace<T>(std::forward<F>(f));
  }

  template <typename T, typename... Args>
  requires stream_callback_detail::emplaceable<T, Args...>
  explicit StreamCallback(std::in_place_type_t<T>, Args&&... args) {
    static_assert(std::is_same_v<std::decay_t<T>, T>);
    emplace<T>(std::forward<Args>(args)...);
  }

  template <typename T, typename U, typename... Args>
  requires stream_callback_detail::list_emplaceable<T, U, Args...>
  explicit StreamCallback(std::in_place_type_t<T>, std::initializer_list<U> list, Args&&... args) {
    static_assert(std::is_same_v<std::decay_t<T>, T>);
    emplace<T>(list, std::forward<Args>(args)...);
  }

  StreamCallback& operator=(StreamCallback&& other) noexcept {
    StreamCallback(std::move(other)).swap(*this);
    return *this;
  }
  StreamCallback& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  template <stream_callback_detail::source F>
  StreamCallback& operator=(F&& f) {
    StreamCallback(std::forward<F>(f)).swap(*this);
    return *this;
  }

  ~StreamCallback() { reset(); }

  void swap(StreamCallback& other) noexcept {
    std::swap(target_, other.target_);
    std::swap(operations_, other.operations_);
  }
  friend void swap(StreamCallback& a, StreamCallback& b) noexcept { a.swap(b); }

  explicit operator bool() const noexcept { return target_ != nullptr; }
  friend bool operator==(const StreamCallback& f, std::nullptr_t) noexcept { return !f; }

  void operator()(StreamEvent&& event) { operations_->invoke(target_, std::move(event)); }

 private:
  struct operations {
    void (*invoke)(void*, StreamEvent&&);
    void (*destroy)(void*) noexcept;
  };

  template <typename T>
  static constexpr operations operations_of{
      [](void* target, StreamEvent&& event) {
        std::invoke_r<void>(*static_cast<T*>(target), std::move(event));
      },
      [](void* target) noexcept { delete static_cast<T*>(target); }};

  template <typename T, typename... Args>
  void emplace(Args&&... args) {
    target_ = new T(std::forward<Args>(args)...);
    operations_ = &operations_of<T>;
  }

  void reset() noexcept {
    if (!target_) return;
    auto* target = std::exchange(target_, nullptr);
    std::exchange(operations_, nullptr)->destroy(target);
  }

  // The target lives on the heap: a move hands the pointer over and leaves both members null.
  void* target_ = nullptr;
  const operations* operations_ = nullptr;
};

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
