// ReturnCode: zeda::BasicDeviceStatus as a strict Python enumeration (no arithmetic, members not
// exported to the module).
#pragma once

#include <pybind11/pybind11.h>

namespace pyzeda {

void register_return_code(pybind11::module_& module);

}  // namespace pyzeda
