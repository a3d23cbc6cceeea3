#include "py_data_view.hpp"

namespace py = pybind11;

namespace pyzeda {

namespace {

// What an invalidated view shows: no bytes. An exception cannot leave the buffer hook as a
// Python error, so the hook answers with an empty buffer instead.
std::uint8_t no_bytes;

}  // namespace

void register_data_view(py::module_& module) {
  py::class_<DataView>(module, "DataView", py::buffer_protocol()).def_buffer([](DataView& view) {
    // The bytes are a stream block or the carry buffer, both writable like a ManagedBuffer.
    auto* data = view.data ? const_cast<std::uint8_t*>(view.data) : &no_bytes;
    return py::buffer_info(data, static_cast<py::ssize_t>(view.size), /*readonly=*/false);
  });
}

}  // namespace pyzeda
