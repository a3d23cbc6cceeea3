// The stream starters of the Python Device: start_read_stream delivers ManagedBuffer objects,
// start_aligned_read_stream DataView objects re-chunked to an alignment. Both put the module's
// delivery thread (AsyncCallback) between the device's stream thread and Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "py_data_stream.hpp"  // the conversion of a device's stream into a DataStream
#include "py_stream_callbacks.hpp"
#include "zeda/device.hpp"

namespace pyzeda {

using StreamResult = std::optional<std::unique_ptr<zeda::Device::DataStream>>;

StreamResult start_read_stream(zeda::Device& device, std::uint32_t addr,
                               ManagedBufferFunction callback, std::size_t chunk_size);

// Refuses an alignment of 0 with ValueError before anything starts.
StreamResult start_aligned_read_stream(zeda::Device& device, std::uint32_t addr,
                                       std::size_t alignment, DataViewFunction callback,
                                       std::size_t chunk_size);

// Adds both starters to the registered Device class.
template <typename DeviceClass>
void def_read_streams(DeviceClass& device_class) {
  namespace py = pybind11;
  device_class
      .def("start_read_stream", &start_read_stream, py::arg("addr"), py::arg("callback"),
           py::arg("chunk_size") = 0)
      .def("start_aligned_read_stream", &start_aligned_read_stream, py::arg("addr"),
           py::arg("alignment"), py::arg("callback"), py::arg("chunk_size") = 0);
}

}  // namespace pyzeda
