// pyzeda::PyDevice: the trampoline behind Device() and its Python subclasses. Each operation calls
// the Python method of the same name when the object's class defines one, and otherwise does what
// the interface does. The register, trigger and pipe operations are noexcept: a missing override,
// an override that raises or a result that does not convert is logged and reported as Failure,
// 0 or an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <spdlog/spdlog.h>

#include "zeda/device.hpp"

namespace pyzeda {

class PyDevice : public zeda::Device {
 public:
  using Status = zeda::BasicDeviceStatus;

  Status set_register_sync(std::uint32_t addr, std::uint32_t value,
                           std::uint32_t mask) noexcept override {
    return guarded("set_register_sync", Status::Failure, [&] {
      if (auto result = call_override<Status>("set_register_sync", addr, value, mask)) {
        return *result;
      }
      return zeda::Device::set_register_sync(addr, value, mask);
    });
  }
  Status set_register(std::uint32_t addr, std::uint32_t value,
                      std::uint32_t mask) noexcept override {
    return pure("set_register", Status::Failure, addr, value, mask);
  }
  Status send_registers() noexcept override { return pure("send_registers", Status::Failure); }

  std::optional<std::uint32_t> get_register_sync(std::uint32_t addr) noexcept override {
    return guarded("get_register_sync", std::optional<std::uint32_t>(), [&] {
      if (auto result = call_override<std::optional<std::uint32_t>>("get_register_sync", addr)) {
        return *result;
      }
      return zeda::Device::get_register_sync(addr);
    });
  }
  std::uint32_t get_register(std::uint32_t addr) noexcept override {
    return pure("get_register", std::uint32_t{0}, addr);
  }
  Status read_registers() noexcept override { return pure("read_registers", Status::Failure); }
  Status trigger(std::uint32_t addr, int bit) noexcept override {
    return pure("trigger", Status::Failure, addr, bit);
  }

  // Python sees only the first byte of the data; it cannot store into the caller's buffer.
  std::size_t write(std::uint32_t addr, std::size_t length,
                    const std::uint8_t* data) noexcept override {
    return pure("write", std::size_t{0}, addr, length, first_byte(length, data));
  }
  std::size_t read(std::uint32_t addr, std::size_t length, std::uint8_t* data) noexcept override {
    return pure("read", std::size_t{0}, addr, length, first_byte(length, data));
  }

  std::optional<std::string> get_status() override {
    if (auto result = call_override<std::optional<std::string>>("get_status")) {
      return *std::move(result);
    }
    return zeda::Device::get_status();
  }
  std::optional<std::string> get_info() override {
    if (auto result = call_override<std::optional<std::string>>("get_info")) {
      return *std::move(result);
    }
    return zeda::Device::get_info();
  }

 private:
  // Calls the Python override of `name` under the interpreter lock and converts its result; an
  // empty optional when the object's class has no override. The lock is released on return, so
  // the caller's fallback runs without it.
  template <typename Result, typename... Args>
  std::optional<Result> call_override(const char* name, Args&&... args) const {
    pybind11::gil_scoped_acquire lock;
    pybind11::function override =
        pybind11::get_override(static_cast<const zeda::Device*>(this), name);
    if (!override) return std::nullopt;
    pybind11::object result = override(std::forward<Args>(args)...);
    try {
      return std::optional<Result>(std::in_place, result.cast<Result>());
    } catch (const pybind11::reference_cast_error&) {
      // None for a ReturnCode: pybind11 says nothing about it, so say what every other
      // conversion failure says.
      throw pybind11::cast_error(
          "Unable to cast Python instance of type " +
          pybind11::str(pybind11::type::handle_of(result)).cast<std::string>() + " to C++ type '" +
          pybind11::type_id<Result>() + "'");
    }
  }

  // An operation that the interface leaves to implementations: without an override there is
  // nothing to fall back on.
  template <typename Result, typename... Args>
  Result pure(const char* name, Result failure, Args&&... args) const noexcept {
    return guarded(name, failure, [&] {
      if (auto result = call_override<Result>(name, std::forward<Args>(args)...)) {
        return *std::move(result);
      }
      spdlog::error("Tried to call pure virtual function \"Device::{}\"", name);
      return failure;
    });
  }

  // No exception may leave a noexcept operation; the Python error is logged instead.
  template <typename Result, typename Work>
  static Result guarded(const char* name, Result failure, Work&& work) noexcept {
    try {
      return std::forward<Work>(work)();
    } catch (const std::exception& error) {
      spdlog::error("Device::{} implemented in Python failed: {}", name, error.what());
    } catch (...) {
      spdlog::error("Device::{} implemented in Python failed: unknown exception", name);
    }
    return failure;
  }

  // With length 0 there is no byte that may be read.
  static std::optional<std::uint8_t> first_byte(std::size_t length, const std::uint8_t* data) {
    if (data == nullptr || length == 0) return std::nullopt;
    return data[0];
  }
};

void register_device(pybind11::module_& module);

}  // namespace pyzeda
