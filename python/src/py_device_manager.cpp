/*
 * Python obtains a manager from get_device_manager, since the class binds no constructor, then
 * queries it or opens devices through it.
 */
#include "py_device_manager.hpp"

#include <memory>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "py_device.hpp"
#include "zeda/loader.hpp"
#include "zeda/manager.hpp"

namespace py = pybind11;

namespace pyzeda {

void register_device_manager(py::module_& module) {
  // For create_device, arguments are converted before the interpreter lock is released and the
  // result after it is retaken; the other methods run with it held.
  py::class_<zeda::DeviceManager, std::shared_ptr<zeda::DeviceManager>>(module, "DeviceManager")
      .def("info", &zeda::DeviceManager::info)
      .def("location", &zeda::DeviceManager::location)
      .def("list_devices", &zeda::DeviceManager::list_devices)
      .def("get_device_options", &zeda::DeviceManager::get_device_options)
      // Opening a unit takes a while; other Python threads run meanwhile.
      .def("create_device", &zeda::DeviceManager::create_device,
           py::call_guard<py::gil_scoped_release>());
  module.def("get_device_manager", &zeda::get_device_manager);
}

}  // namespace pyzeda
