// The device-manager interface of a plug-in and the handle that ties a device to its manager.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zeda/device.hpp"

namespace zeda {

class DeviceManager;

// Deletes the device, and only then drops the reference that keeps its manager (and plug-in) alive.
struct device_deleter {
  std::shared_ptr<DeviceManager> manager;
  void operator()(Device* device) noexcept {
    delete device;
    manager.reset();
  }
};

using DeviceHandle = std::unique_ptr<Device, device_deleter>;

class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
 public:
  virtual ~DeviceManager() = default;
  virtual std::string info() const = 0;
  virtual std::filesystem::path location() const = 0;
  virtual std::string list_devices() const = 0;
  virtual std::string get_device_options() const = 0;
  virtual DeviceHandle create_device(const std::string& config) = 0;
};

}  // namespace zeda
