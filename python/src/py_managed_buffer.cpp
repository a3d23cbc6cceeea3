/*
 * Exposes stream blocks to Python as writable, one-dimensional byte buffers without copying.
 */
#include "py_managed_buffer.hpp"

namespace py = pybind11;

namespace pyzeda {

void register_managed_buffer(py::module_& module) {
  // With no init defined, Python code cannot construct one itself.
  py::class_<ManagedBuffer>(module, "ManagedBuffer", py::buffer_protocol())
      .def_buffer([](ManagedBuffer& buffer) {
        return py::buffer_info(buffer.data.get(), static_cast<py::ssize_t>(buffer.size),
                               /*readonly=*/false);
      });
}

}  // namespace pyzeda
