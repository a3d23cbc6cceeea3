#include "py_stream_callbacks.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <variant>

namespace py = pybind11;

namespace pyzeda {

namespace Events = zeda::DataStream::Events;

DeliveryThreadState::DeliveryThreadState(DeliveryThreadState&& other) noexcept
    : owner(std::exchange(other.owner, {})) {}

DeliveryThreadState::~DeliveryThreadState() {
  // Only the thread that kept the state can give it up; the adaptors are destroyed on it.
  if (owner != std::this_thread::get_id() || !Py_IsInitialized()) return;
  py::gil_scoped_acquire lock;
  lock.dec_ref();
}

void DeliveryThreadState::log_callback_error(const std::exception& error) {
  spdlog::error("Error in callback: {}", error.what());
}

void DeliveryThreadState::keep(py::gil_scoped_acquire& lock) {
  if (owner != std::thread::id{}) return;
  lock.inc_ref();
  owner = std::this_thread::get_id();
}

ManagedBufferCallback::ManagedBufferCallback(ManagedBufferFunction&& function,
                                             std::shared_ptr<zeda::DeviceManager> manager)
    : callback(std::move(function)), plugin(std::move(manager)) {}

void ManagedBufferCallback::operator()(zeda::StreamEvent&& event) {
  // The stream must go on: a failure on any event, not only on data, is logged.
  thread_state.run([&] { dispatch(event); });
}

void ManagedBufferCallback::dispatch(zeda::StreamEvent& event) {
  if (auto* owned = std::get_if<Events::OwnedData>(&event)) {
    // Until it becomes a Python object the buffer frees the block itself, also on failure.
    callback(ManagedBuffer{plugin, std::move(owned->data), owned->size}, std::nullopt);
  } else if (auto* error = std::get_if<Events::Error>(&event)) {
    callback(std::nullopt, error->message);
  } else if (std::holds_alternative<Events::DataView>(event)) {
    callback(std::nullopt, "Unsupported data type: DataView");
  } else {
    callback(std::nullopt, std::nullopt);
  }
}

DataViewCallback::DataViewCallback(DataViewFunction&& function)
    : callable(std::move(function.function)) {}

DataViewCallback::~DataViewCallback() {
  if (!callable) return;
  py::gil_scoped_acquire lock;
  callable = py::object();
}

void DataViewCallback::operator()(zeda::StreamEvent&& event) {
  thread_state.run([&] { dispatch(event); });
}

void DataViewCallback::dispatch(zeda::StreamEvent& event) {
  if (auto* owned = std::get_if<Events::OwnedData>(&event)) {
    call_with_view(owned->data.get(), owned->size);
  } else if (auto* view = std::get_if<Events::DataView>(&event)) {
    call_with_view(view->data, view->size);
  } else if (auto* error = std::get_if<Events::Error>(&event)) {
    call(py::none(), py::str(error->message));
  } else {
    call(py::none(), py::none());
  }
}

void DataViewCallback::call_with_view(const std::uint8_t* data, std::size_t size) {
  auto owned = std::make_unique<DataView>(DataView{data, size});
  DataView& view = *owned;
  py::object object = py::cast(std::move(owned));
  // Empties the view however the call ends; the object itself may live on in Python.
  struct Invalidate {
    DataView& view;
    ~Invalidate() { view = DataView{}; }
  } invalidate{view};
  call(object, py::none());
}

void DataViewCallback::call(py::handle view, py::handle message) {
  if (!callable) throw std::bad_function_call();
  callable(view, message);
}

}  // namespace pyzeda
