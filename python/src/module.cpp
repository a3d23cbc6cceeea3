// The entry of the pyzeda_device module. Each class is registered before the first signature that
// names it, so that signatures show the module's class names.
#include <pybind11/pybind11.h>

#include "py_data_stream.hpp"
#include "py_data_view.hpp"
#include "py_device.hpp"
#include "py_device_manager.hpp"
#include "py_managed_buffer.hpp"
#include "py_return_code.hpp"

PYBIND11_MODULE(pyzeda_device, module) {
  module.doc() = "Python binding for ZEDA Device";
  pyzeda::register_return_code(module);
  pyzeda::register_data_stream(module);
  pyzeda::register_managed_buffer(module);
  pyzeda::register_data_view(module);
  pyzeda::register_device(module);
  pyzeda::register_device_manager(module);
}
