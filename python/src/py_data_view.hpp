// DataView: a Python object that shows stream bytes owned elsewhere. It is valid only during the
// callback call that receives it; afterwards its buffer is empty.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace pyzeda {

struct DataView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

void register_data_view(pybind11::module_& module);

}  // namespace pyzeda
