// Loads a device-manager plug-in by path and owns its manager; the library stays loaded while it lives.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/dll/shared_library.hpp>

#include "zeda/manager.hpp"

namespace zeda {

// Deletes the manager, and only then releases the library that holds its code.
struct manager_deleter {
  std::shared_ptr<boost::dll::shared_library> library;
  void operator()(DeviceManager* manager) const noexcept { delete manager; }
};

// Throws std::runtime_error with the reason when the path is not a loadable plug-in.
std::shared_ptr<DeviceManager> get_device_manager(const std::filesystem::path& path);

}  // namespace zeda
