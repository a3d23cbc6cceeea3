// FPGA bring-up over FrontPanel on the caller's thread: configuration from a bitfile, the ready
// wait, the start-up sequence, and the OkDevice members that own them.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "handler.hpp"
#include "ok_device.hpp"

namespace {

using namespace std::chrono_literals;
using outcome = std::expected<void, std::string>;

constexpr int accepted_model = 43;
constexpr int configuration_attempts = 6;

std::unexpected<std::string> disconnected(std::string_view function, Panel::ErrorCode code) {
  return std::unexpected(
      fmt::format("Device was disconnected during start-up: {} failed with error : {}", function,
                  static_cast<int>(code)));
}

// A result saying that the board has gone away ends the bring-up; other failures of a call that
// stages or pulses are tolerated.
outcome reached(std::string_view function, Panel::ErrorCode code) {
  if (code == Panel::DeviceNotOpen || code == Panel::CommunicationError) {
    return disconnected(function, code);
  }
  return {};
}

// A wire update is the transfer to or from the board: any failure ends the bring-up, as a
// disconnect only when the result says that the board is gone.
outcome transferred(std::string_view function, Panel::ErrorCode code) {
  if (auto gone = reached(function, code); !gone) return gone;
  if (code != Panel::NoError) {
    return std::unexpected(fmt::format("Device start-up failed: {} failed with error : {}",
                                       function, static_cast<int>(code)));
  }
  return {};
}

// A failed update is never read as ready: the wire-outs of a board that is gone read 0.
std::expected<bool, std::string> ready(Panel& panel) {
  if (auto update = transferred("UpdateWireOuts", panel.UpdateWireOuts()); !update) {
    return std::unexpected(std::move(update).error());
  }
  return (panel.GetWireOutValue(0x22) & 0x4) == 0;
}

outcome set_wire_in(Panel& panel, int endpoint, unsigned value, unsigned mask = 0xFFFFFFFF) {
  if (auto staged = reached("SetWireInValue", panel.SetWireInValue(endpoint, value, mask));
      !staged) {
    return staged;
  }
  return transferred("UpdateWireIns", panel.UpdateWireIns());
}

outcome trigger(Panel& panel, int endpoint, int bit) {
  return reached("ActivateTriggerIn", panel.ActivateTriggerIn(endpoint, bit));
}

void throw_on_error(const outcome& result) {
  if (!result) throw std::runtime_error(result.error());
}

}  // namespace

std::expected<bool, std::string> wait_zeda(Panel& panel, int retries) {
  if (retries < 0) return false;
  for (;; --retries) {
    const auto start = std::chrono::steady_clock::now();
    if (auto now = ready(panel); !now || *now) return now;
    while (std::chrono::steady_clock::now() - start <= 1s) {
      std::this_thread::sleep_for(50ms);
      if (auto now = ready(panel); !now || *now) return now;
    }
    if (retries == 0) return false;
    if (auto pulse = trigger(panel, 0x48, 3); !pulse) {
      return std::unexpected(std::move(pulse).error());
    }
    std::this_thread::sleep_for(100ms);
  }
}

outcome configure_device(Panel& panel, const std::string& bitfile) {
  if (auto reset = reached("ResetFPGA", panel.ResetFPGA()); !reset) return reset;
  for (int attempt = 0; attempt < configuration_attempts; ++attempt) {
    if (auto code = panel.ConfigureFPGA(bitfile); code != Panel::NoError) {
      return std::unexpected(
          fmt::format("FPGA configuration failed with error : {}", static_cast<int>(code)));
    }
    if (!panel.IsFrontPanelEnabled()) return std::unexpected("FrontPanel is not enabled");
    auto waited = wait_zeda(panel, 2);
    if (!waited) return std::unexpected(std::move(waited).error());
    if (*waited) return {};
  }
  return std::unexpected("ZEDA is not ready, please restart the device and try again");
}

outcome initialize_device(Panel& panel) {
  if (auto done = set_wire_in(panel, 0x00, 1); !done) return done;
  if (auto done = set_wire_in(panel, 0x00, 0); !done) return done;
  if (auto done = set_wire_in(panel, 0x1F, 0x100); !done) return done;
  if (auto done = trigger(panel, 0x40, 9); !done) return done;
  if (auto done = set_wire_in(panel, 0x1F, 0x20); !done) return done;
  if (auto done = trigger(panel, 0x40, 10); !done) return done;
  if (auto done = transferred("UpdateWireOuts", panel.UpdateWireOuts()); !done) return done;
  outcome staged;
  switch (panel.GetWireOutValue(0x3E)) {
    case 700:
      staged = reached("SetWireInValue", panel.SetWireInValue(0x12, 4, 4));
      break;
    case 800:
      staged = reached("SetWireInValue", panel.SetWireInValue(0x0B, 4, 4));
      break;
    default:
      break;
  }
  if (!staged) return staged;
  if (auto done = transferred("UpdateWireIns", panel.UpdateWireIns()); !done) return done;
  // No result: a board that goes away from here on fails the device's operations instead.
  panel.SetTimeout(50);
  return {};
}

OkDevice::OkDevice(const std::string& bitfile, const std::string& serial,
                   zeda::released_threads& released)
    : released_(released) {
  auto panel = std::make_unique<Panel>();
  // FrontPanel takes the serial as a C string: one with a NUL in it would name another board.
  if (serial.find('\0') != std::string::npos || panel->OpenBySerial(serial) != Panel::NoError) {
    throw std::runtime_error("Device could not be opened.  Is one connected?");
  }
  throw_on_error(::configure_device(*panel, bitfile));
  throw_on_error(initialize_device(*panel));
  handler_ = std::make_unique<handler>(std::move(panel));
}

OkDevice::~OkDevice() {
  if (handler_ && handler_->on_worker()) handler::let_go(std::move(handler_), released_);
}

void OkDevice::configure_device(const std::string& bitfile) {
  if (const char* reason = refusal()) throw std::runtime_error(reason);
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
    // Opening by an empty serial would open the first free board, not this one.
    if (serial[0] == '\0') {
      spdlog::warn("Board {} of the device list has no readable serial: it is not listed", i);
      continue;
    }
    serials.emplace_back(serial);
  }
  return serials;
}
