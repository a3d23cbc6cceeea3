// The Python-facing ends of a stream: each turns a StreamEvent into one call of the user's Python
// callable with (buffer or None, message or None). They run on a stream's delivery thread and take
// the interpreter lock for each call; a failure of the call is logged and delivery goes on.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "py_data_view.hpp"
#include "py_managed_buffer.hpp"
#include "zeda/device.hpp"
#include "zeda/manager.hpp"

namespace pyzeda {

using ManagedBufferFunction =
    std::function<void(std::optional<ManagedBuffer>, std::optional<std::string>)>;

// A Python callable (or None) kept as the Python object itself, so that the caller can do more
// under one interpreter lock than the call. Signatures show it as the std::function it stands for.
template <typename Signature>
struct PythonCallable {
  pybind11::object function;
};

using DataViewFunction = PythonCallable<void(std::optional<DataView>, std::optional<std::string>)>;

// Keeps the delivery thread's Python thread state from its first call until the adaptor goes, so
// that each call only takes the lock instead of creating and deleting a thread state.
class DeliveryThreadState {
 public:
  DeliveryThreadState() = default;
  DeliveryThreadState(DeliveryThreadState&& other) noexcept;
  DeliveryThreadState& operator=(DeliveryThreadState&&) = delete;
  ~DeliveryThreadState();

  // Runs `call` under the interpreter lock; a failure is logged as "Error in callback: ..." and
  // delivery goes on.
  template <typename Call>
  void run(Call&& call) {
    pybind11::gil_scoped_acquire lock;
    keep(lock);
    try {
      std::forward<Call>(call)();
    } catch (const std::exception& error) {
      log_callback_error(error);
    }
  }

 private:
  void keep(pybind11::gil_scoped_acquire& lock);
  static void log_callback_error(const std::exception& error);

  std::thread::id owner;
};

// Data blocks become ManagedBuffer objects that take over the block; no bytes are copied.
class ManagedBufferCallback {
 public:
  // `manager` keeps the plug-in that made the blocks loaded while a buffer lives.
  ManagedBufferCallback(ManagedBufferFunction&& function,
                        std::shared_ptr<zeda::DeviceManager> manager);

  void operator()(zeda::StreamEvent&& event);

 private:
  void dispatch(zeda::StreamEvent& event);

  DeliveryThreadState thread_state;
  ManagedBufferFunction callback;
  std::shared_ptr<zeda::DeviceManager> plugin;
};

// Data becomes a DataView of the bytes that is emptied as soon as the call returns: a DataView kept
// by Python shows no bytes afterwards, but a memoryview taken from it during the call still points
// at the bytes, which are freed or reused once the call has returned.
class DataViewCallback {
 public:
  explicit DataViewCallback(DataViewFunction&& function);
  DataViewCallback(DataViewCallback&&) noexcept = default;
  DataViewCallback& operator=(DataViewCallback&&) = delete;
  ~DataViewCallback();

  void operator()(zeda::StreamEvent&& event);

 private:
  void dispatch(zeda::StreamEvent& event);
  void call_with_view(const std::uint8_t* data, std::size_t size);
  void call(pybind11::handle view, pybind11::handle message);

  DeliveryThreadState thread_state;
  pybind11::object callable;
};

}  // namespace pyzeda

namespace pybind11::detail {

template <typename Signature>
struct type_caster<pyzeda::PythonCallable<Signature>> {
  PYBIND11_TYPE_CASTER(pyzeda::PythonCallable<Signature>,
                       make_caster<std::function<Signature>>::name);

  bool load(handle source, bool convert) {
    // As for std::function: None (an empty callable) only in the converting pass.
    if (source.is_none()) return convert;
    if (!PyCallable_Check(source.ptr())) return false;
    value.function = reinterpret_borrow<object>(source);
    return true;
  }

  static handle cast(const pyzeda::PythonCallable<Signature>& source, return_value_policy, handle) {
    return source.function ? source.function.inc_ref() : none().release();
  }
};

}  // namespace pybind11::detail
