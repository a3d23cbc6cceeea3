// DeviceManager: the Python face of a loaded plug-in's manager, and get_device_manager, which
// loads one. The Python object shares the loader's owner, which keeps the plug-in loaded.
#pragma once

#include <pybind11/pybind11.h>

namespace pyzeda {

// Registers the class DeviceManager, then the module function get_device_manager.
void register_device_manager(pybind11::module_& module);

}  // namespace pyzeda
