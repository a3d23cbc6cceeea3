#include "py_read_stream.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "aligned_callback.hpp"
#include "async_callback.hpp"
#include "interpreter_lock.hpp"
#include "py_device.hpp"
#include "py_guarded_stream.hpp"
#include "zeda/manager.hpp"

namespace py = pybind11;

namespace pyzeda {

namespace {

// Holds the AsyncCallback given to a device so that whoever destroys it (the binding when the
// device did not take it, or a device that drops it on the caller's thread) does so without the
// interpreter lock: the destruction joins the delivery thread, which needs the lock.
class UnlockedCallback {
 public:
  explicit UnlockedCallback(zeda::StreamCallback&& async) : callback(std::move(async)) {}
  UnlockedCallback(UnlockedCallback&&) noexcept = default;
  UnlockedCallback& operator=(UnlockedCallback&&) = delete;
  ~UnlockedCallback() {
    if (callback) without_interpreter_lock([this] { callback = nullptr; });
  }

  void operator()(zeda::StreamEvent&& event) { callback(std::move(event)); }

 private:
  zeda::StreamCallback callback;
};

// The Python object of a bound Device and the manager reference its handle holds (none for a
// device implemented in Python).
struct DeviceOwner {
  py::object object;
  std::shared_ptr<zeda::DeviceManager> plugin;
};

DeviceOwner device_owner(zeda::Device& device) {
  // Finds the existing Python object: the device is only reached through one.
  py::object object = py::cast(&device, py::return_value_policy::reference);
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  auto holder = instance->get_value_and_holder(py::detail::get_type_info(typeid(zeda::Device)));
  std::shared_ptr<zeda::DeviceManager> plugin;
  if (holder.holder_constructed()) {
    plugin = holder.holder<zeda::DeviceHandle>().get_deleter().manager;
  }
  return {std::move(object), std::move(plugin)};
}

StreamResult start(zeda::Device& device, py::object owner, std::uint32_t addr,
                   zeda::StreamCallback&& inner, std::size_t chunk_size) {
  // A device implemented in Python has no stream of its own: nothing starts, also at exit.
  if (dynamic_cast<PyDevice*>(&device) != nullptr) return std::nullopt;
  // Made before the stream starts, so that nothing can fail once the stream runs.
  auto guarded = std::make_unique<GuardedStream>(std::move(owner));
  std::uint64_t delivery = 0;
  zeda::StreamCallback callback(std::in_place_type<UnlockedCallback>,
                                make_async_callback(std::move(inner), delivery));
  auto stream = device.start_read_stream(addr, std::move(callback), chunk_size);
  if (!stream || !*stream) return std::nullopt;
  if (!guarded->adopt(*stream, delivery)) {
    // The interpreter began to exit while the device started the stream.
    without_interpreter_lock([&stream] { stream->reset(); });
    throw std::runtime_error(shutting_down);
  }
  return StreamResult(std::move(guarded));
}

}  // namespace

StreamResult start_read_stream(zeda::Device& device, std::uint32_t addr,
                               ManagedBufferFunction callback, std::size_t chunk_size) {
  DeviceOwner owner = device_owner(device);
  zeda::StreamCallback inner(std::in_place_type<ManagedBufferCallback>, std::move(callback),
                             std::move(owner.plugin));
  return start(device, std::move(owner.object), addr, std::move(inner), chunk_size);
}

StreamResult start_aligned_read_stream(zeda::Device& device, std::uint32_t addr,
                                       std::size_t alignment, DataViewFunction callback,
                                       std::size_t chunk_size) {
  if (alignment == 0) throw py::value_error("alignment must be at least 1");
  DeviceOwner owner = device_owner(device);
  zeda::StreamCallback views(std::in_place_type<DataViewCallback>, std::move(callback));
  zeda::StreamCallback aligned(std::in_place_type<AlignedCallback>, alignment, std::move(views));
  return start(device, std::move(owner.object), addr, std::move(aligned), chunk_size);
}

}  // namespace pyzeda
