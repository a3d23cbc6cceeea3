// ZoltDevice: the zeda::Device of a Thunderbolt unit. It owns the unit's driver connection and the
// host buffer of pipe-out 0xA0, and maps the endpoint numbering onto the FPGA's registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver_link.hpp"
#include "zeda/device.hpp"

// The host read buffer of pipe-out 0xA0: the last `kept` bytes of `bytes` are received from the
// unit and not yet delivered, in stream order.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  std::size_t kept = 0;

  // Replaces the storage by n zero bytes holding the kept bytes at its end; false (and nothing
  // changed) when n cannot hold them.
  bool set_buffer_size(std::size_t n);
};

class ZoltDevice : public zeda::Device {
 public:
  // Opens the unit and initialises its FPGA; throws on failure.
  explicit ZoltDevice(std::string path);
  ~ZoltDevice() override;

  ZoltDevice(const ZoltDevice&) = delete;
  ZoltDevice& operator=(const ZoltDevice&) = delete;

  zeda::BasicDeviceStatus set_register(std::uint32_t addr, std::uint32_t value,
                                       std::uint32_t mask) noexcept override;
  zeda::BasicDeviceStatus send_registers() noexcept override;
  std::uint32_t get_register(std::uint32_t addr) noexcept override;
  zeda::BasicDeviceStatus read_registers() noexcept override;
  zeda::BasicDeviceStatus trigger(std::uint32_t addr, int bit) noexcept override;
  std::size_t write(std::uint32_t addr, std::size_t length, const std::uint8_t* data) override;
  std::size_t read(std::uint32_t addr, std::size_t length, std::uint8_t* data) override;
  std::optional<std::unique_ptr<DataStream>> start_read_stream(std::uint32_t addr,
                                                               zeda::StreamCallback&& callback,
                                                               std::size_t chunk_size) override;
  std::optional<std::string> get_status() override;
  std::optional<std::string> get_info() override;

  // The device paths of the attached units.
  static std::vector<std::string> list_devices();

  // Brings the FPGA into a known state; run at construction and after a reboot.
  void fpga_init();

  // Receives and drops chunks until the unit has none; drops the kept bytes.
  void flush(std::size_t chunk);

  // Reboots the FPGA into the image of `mode` and reopens the unit: 0 on success, 1 on failure.
  int reboot(std::string mode);

  // The configuration flash.
  std::vector<std::uint8_t> read_flash(std::uint32_t address, std::int32_t length);
  void write_flash(std::int32_t address, std::span<const std::uint8_t> data);

 private:
  // The open connection; throws std::runtime_error after a reboot that could not reopen it.
  handler& connection();

  std::unique_ptr<Buffer> buffer;
  handler_ptr driver{nullptr, close_driver_connection};
  std::string device_path;
};
