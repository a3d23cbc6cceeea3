/*
 * Gives Python the device status values as enumeration members.
 */
#include "py_return_code.hpp"

#include "zeda/device.hpp"

namespace py = pybind11;

namespace pyzeda {

// Must run before a binding takes a status as default argument.
void register_return_code(py::module_& module) {
  py::enum_<zeda::BasicDeviceStatus>(module, "ReturnCode")
      .value("Success", zeda::BasicDeviceStatus::Success)
      .value("Failure", zeda::BasicDeviceStatus::Failure);
}

}  // namespace pyzeda
