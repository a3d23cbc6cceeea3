// ManagedBuffer: a block of stream data owned by a Python object and handed back to the deleter of
// the plug-in that produced it when Python releases it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zeda/manager.hpp"

namespace pyzeda {

struct ManagedBuffer {
  // Keeps the producing plug-in loaded while the block lives: its deleter is code of that plug-in.
  // Declared first so that it goes after the block.
  std::shared_ptr<zeda::DeviceManager> plugin;
  std::unique_ptr<std::uint8_t[], zeda::DataStream::Events::OwnedData::Deleter> data;
  std::size_t size;
};

void register_managed_buffer(pybind11::module_& module);

}  // namespace pyzeda
