// FPGA bring-up over FrontPanel on the caller's thread: configuration from a bitfile, the ready
// wait, the start-up sequence, and the OkDevice members that own them.
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "handler.hpp"
#include "ok_device.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int accepted_model = 43;
constexpr int configuration_attempts = 6;

bool ready(Panel& panel) {
  panel.UpdateWireOuts();
  return (panel.GetWireOutValue(0x22) & 0x4) == 0;
}

void set_wire_in(Panel& panel, int endpoint, unsigned value, unsigned mask = 0xFFFFFFFF) {
  panel.SetWireInValue(endpoint, value, mask);
  panel.UpdateWireIns();
}

void throw_on_error(const std::expected<void, std::string>& result) {
  if (!result) throw std::runtime_error(result.error());
}

}  // namespace

bool wait_zeda(Panel& panel, int retries) {
  if (retries < 0) return false;
  for (;; --retries) {
    const auto start = std::chrono::steady_clock::now();
    if (ready(panel)) return true;
    while (std::chrono::steady_clock::now() - start <= 1s) {
      std::this_thread::sleep_for(50ms);
      if (ready(panel)) return true;
    }
    if (retries == 0) return false;
    panel.ActivateTriggerIn(0x48, 3);
    std::this_thread::sleep_for(100ms);
  }
}

std::expected<void, std::string> configure_device(Panel& panel, const std::string& bitfile) {
  panel.ResetFPGA();
  for (int attempt = 0; attempt < configuration_attempts; ++attempt) {
    if (auto code = panel.ConfigureFPGA(bitfile); code != Panel::NoError) {
      return std::unexpected(
          fmt::format("FPGA configuration failed with error : {}", static_cast<int>(code)));
    }
    if (!panel.IsFrontPanelEnabled()) return std::unexpected("FrontPanel is not enabled");
    if (wait_zeda(panel, 2)) return {};
  }
  return std::unexpected("ZEDA is not ready, please restart the device and try again");
}

std::expected<void, std::string> initialize_device(Panel& panel) {
  set_wire_in(panel, 0x00, 1);
  set_wire_in(panel, 0x00, 0);
  set_wire_in(panel, 0x1F, 0x100);
  panel.ActivateTriggerIn(0x40, 9);
  set_wire_in(panel, 0x1F, 0x20);
  panel.ActivateTriggerIn(0x40, 10);
  panel.UpdateWireOuts();
  switch (panel.GetWireOutValue(0x3E)) {
    case 700:
      panel.SetWireInValue(0x12, 4, 4);
      break;
    case 800:
      panel.SetWireInValue(0x0B, 4, 4);
      break;
    default:
      break;
  }
  panel.UpdateWireIns();
  panel.SetTimeout(50);
  return {};
}

OkDevice::OkDevice(const std::string& bitfile, const std::string& serial) {
  auto panel = std::make_unique<Panel>();
  // FrontPanel takes the serial as a C string: one with a NUL in it would name another board.
  if (serial.find('\0') != std::string::npos || panel->OpenBySerial(serial) != Panel::NoError) {
    throw std::runtime_error("Device could not be opened.  Is one connected?");
  }
  throw_on_error(::configure_device(*panel, bitfile));
  throw_on_error(initialize_device(*panel));
  handler_ = std::make_unique<handler>(std::move(panel));
}

OkDevice::~OkDevice() = default;

void OkDevice::configure_device(const std::string& bitfile) {
  if (!handler_) throw std::runtime_error("Device not initialized");
  auto panel = handler_->release_panel();
  handler_.reset();
  throw_on_error(::configure_device(*panel, bitfile));
  throw_on_error(initialize_device(*panel));
  handler_ = std::make_unique<handler>(std::move(panel));
}

std::vector<std::string> OkDevice::list_devices() {
  Panel panel;
  std::vector<std::string> serials;
  const int count = panel.GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    if (panel.GetDeviceListModel(i) != accepted_model) continue;
    char serial[11] = {};
    panel.GetDeviceListSerial(i, serial);
    serial[10] = '\0';
    serials.emplace_back(serial);
  }
  return serials;
}
