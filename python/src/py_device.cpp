#include "py_device.hpp"

#include <span>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "py_data_stream.hpp"
#include "py_read_stream.hpp"
#include "zeda/manager.hpp"

namespace py = pybind11;

namespace pyzeda {

namespace {

// The caller's buffer seen as a single row of unsigned bytes; the view is released on every way
// out, also when a check or the device call throws.
class ByteRow {
 public:
  ByteRow(const py::buffer& buffer, bool writable) {
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      throw py::error_already_set();
    }
    try {
      check(writable);
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
  }
  ByteRow(const ByteRow&) = delete;
  ByteRow& operator=(const ByteRow&) = delete;
  ~ByteRow() { PyBuffer_Release(&view); }

  std::span<std::uint8_t> bytes() const {
    return {static_cast<std::uint8_t*>(view.buf), static_cast<std::size_t>(view.shape[0])};
  }

 private:
  void check(bool writable) const {
    if (writable && view.readonly) throw std::runtime_error("buffer is readonly");
    if (view.ndim != 1) throw std::runtime_error("ndim != 1");
    // An exporter that gives no format offers unsigned bytes.
    if (std::string_view(view.format ? view.format : "B") != "B") {
      throw std::runtime_error("Unsupported buffer format!");
    }
    // Some exporters (ctypes) leave the strides out for contiguous data.
    if ((view.strides ? view.strides[0] : view.itemsize) != 1) {
      throw std::runtime_error("strides[0] != 1");
    }
  }

  Py_buffer view{};
};

std::size_t write(zeda::Device& device, std::uint32_t addr, const py::buffer& buffer) {
  ByteRow row(buffer, false);
  return device.write(addr, row.bytes().size(), row.bytes().data());
}

std::size_t read(zeda::Device& device, std::uint32_t addr, const py::buffer& buffer) {
  ByteRow row(buffer, true);
  return device.read(addr, row.bytes().size(), row.bytes().data());
}

// The address of the device object itself, not the id of the Python object.
std::string repr(zeda::Device& device) {
  return fmt::format("<pyzeda_device.Device at {}>", fmt::ptr(&device));
}

}  // namespace

void register_device(py::module_& module) {
  py::class_<zeda::Device, PyDevice, zeda::DeviceHandle> device(module, "Device");
  device.def(py::init<>())
      .def("__repr__", &repr)
      .def("set_register_sync", &zeda::Device::set_register_sync)
      .def("set_register", &zeda::Device::set_register)
      .def("send_registers", &zeda::Device::send_registers)
      .def("get_register_sync", &zeda::Device::get_register_sync)
      .def("get_register", &zeda::Device::get_register)
      .def("read_registers", &zeda::Device::read_registers)
      .def("trigger", &zeda::Device::trigger)
      .def("write", &write)
      .def("read", &read);
  def_read_streams(device);
  device.def("get_status", &zeda::Device::get_status).def("get_info", &zeda::Device::get_info);
}

}  // namespace pyzeda
