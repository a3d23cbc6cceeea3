// OkDevice: a USB unit behind FrontPanel. Opened and brought up on the caller's thread; from then
// on its FrontPanel calls run on the worker of its handler (handler.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"
#include "zeda/device.hpp"
#include "zeda/released_threads.hpp"

// The bring-up ends with "Device was disconnected during start-up: <function> failed with error :
// <code>" when a call reports the board gone (ok_DeviceNotOpen, ok_CommunicationError), with
// "Device start-up failed: <function> failed with error : <code>" when a wire update fails
// otherwise; ConfigureFPGA and IsFrontPanelEnabled keep their own messages.

// Waits for the unit's ready bit in windows of about 1 s, at most retries + 1 windows: true when
// ready, false when not, the message at once when the board is gone.
std::expected<bool, std::string> wait_zeda(OpalKellyLegacy::okCFrontPanel& panel, int retries);
// Loads the FPGA from the bitfile and waits until the unit is ready; up to 6 attempts.
std::expected<void, std::string> configure_device(OpalKellyLegacy::okCFrontPanel& panel,
                                                  const std::string& bitfile);
// The start-up sequence of wire-ins and triggers.
std::expected<void, std::string> initialize_device(OpalKellyLegacy::okCFrontPanel& panel);

// The rule that an operation called on the device's own worker (from its stream callback) breaks:
// it would wait for the worker it runs on. Such a call fails at once with this text.
inline constexpr const char* own_worker_rule =
    "A USB device's operations cannot be called from its own stream callback";

class OkDevice final : public zeda::Device {
 public:
  class handler;

  // A device destroyed on its own worker (from its stream callback) leaves the worker's thread to
  // `released`, which must outlive the device.
  OkDevice(const std::string& bitfile, const std::string& serial, zeda::released_threads& released);
  ~OkDevice() override;
  OkDevice(const OkDevice&) = delete;
  OkDevice& operator=(const OkDevice&) = delete;

  zeda::BasicDeviceStatus set_register_sync(std::uint32_t addr, std::uint32_t value,
                                            std::uint32_t mask) noexcept override;
  zeda::BasicDeviceStatus set_register(std::uint32_t addr, std::uint32_t value,
                                       std::uint32_t mask) noexcept override;
  zeda::BasicDeviceStatus send_registers() noexcept override;
  std::optional<std::uint32_t> get_register_sync(std::uint32_t addr) noexcept override;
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

  // Loads another bitfile and brings the unit up again; without a handler afterwards on failure.
  void configure_device(const std::string& bitfile);
  // Serials of the attached units of board model 43.
  static std::vector<std::string> list_devices();

 private:
  std::size_t read_block_pipe(std::size_t length, std::uint8_t* data);
  std::size_t flush_block_pipe();
  // Why an operation cannot be carried out now, or nullptr.
  const char* refusal() const;

  zeda::released_threads& released_;
  std::unique_ptr<handler> handler_;
};
