// zolt_device_manager: lists the Thunderbolt units by position and opens one as a ZoltDevice,
// rebooting it into the configured mode. The plug-in's factory and its export.
#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "zeda/config.hpp"
#include "zeda/plugin.hpp"
#include "zolt_device.hpp"

namespace {

constexpr const char* manager_info =
    "{\n    \"name\":\"ZEDA Thunderbolt\",\n    \"description\":\"The manager supports the latest "
    "Thunderbolt interfaces, ensuring low-latency and high-performance data transfer for advanced "
    "neuroscience research.\"\n}";

constexpr const char* options_schema =
    "{\n    \"type\": \"object\",\n    \"properties\": {\n        \"id\": {\n            \"type\": "
    "\"integer\",\n            \"default\": 0\n        },\n        \"mode\": {\n            "
    "\"type\": \"string\",\n            \"enum\": [\"bootloader\", \"rhd\", \"rhs\"]\n        "
    "}\n    },\n    \"required\": [\"id\"]\n}";

// The unit position that "id" names among `count` units. The schema lets integral floats pass as
// integers, so only a value that is exactly an integer below `count` names a unit.
std::size_t unit_position(const nlohmann::json& id, std::size_t count) {
  if (id.is_number_unsigned() || id.is_number_integer()) {
    // A negative value wraps to a very large number.
    const auto position = id.get<std::uint64_t>();
    if (position < count) return static_cast<std::size_t>(position);
  } else if (id.is_number_float()) {
    const double value = id.get<double>();
    if (value >= 0 && value < static_cast<double>(count) && value == std::floor(value)) {
      return static_cast<std::size_t>(value);
    }
  }
  throw std::out_of_range("vector");
}

// The "Mode" of the unit's status, null when the status has none.
nlohmann::json reported_mode(ZoltDevice& device) {
  auto status_text = device.get_status();
  if (!status_text) throw std::runtime_error("Cannot get device status");
  return nlohmann::json::parse(*status_text).value("Mode", nlohmann::json());
}

class zolt_device_manager final : public zeda::DeviceManager {
 public:
  ~zolt_device_manager() override { zeda::join_at_manager_end(orphaned_threads()); }

  std::string info() const override { return manager_info; }

  std::filesystem::path location() const override { return zeda::plugin_location(); }

  std::string list_devices() const override {
    auto paths = ZoltDevice::list_devices();
    if (paths.empty()) return "[]";
    std::string list = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) list += fmt::format("{{\"id\": {}}},", i);
    list.back() = ']';
    return list;
  }

  std::string get_device_options() const override { return options_schema; }

  zeda::DeviceHandle create_device(const std::string& config) override {
    auto configuration = validate_and_set_default(config, options_schema);
    auto paths = ZoltDevice::list_devices();
    const std::size_t id = unit_position(configuration["id"], paths.size());
    auto device = std::make_unique<ZoltDevice>(paths[id]);

    if (configuration.contains("mode")) {
      const nlohmann::json& wanted = configuration.at("mode");
      // A status without "Mode" (null here) never matches.
      if (reported_mode(*device) != wanted) {
        if (device->reboot(wanted.get<std::string>()) == 1) {
          throw std::runtime_error("ZEDA Reboot Failed");
        }
        // A unit without a valid image for the mode boots another one.
        if (const auto running = reported_mode(*device); running != wanted) {
          throw std::runtime_error(
              fmt::format("ZEDA Reboot Failed: the unit runs mode {} instead of {}", running.dump(),
                          wanted.dump()));
        }
      }
    }

    zeda::device_deleter deleter{shared_from_this()};
    return zeda::DeviceHandle(device.release(), std::move(deleter));
  }
};

zeda::DeviceManager* create() { return new zolt_device_manager; }

}  // namespace

ZEDA_EXPORT_MANAGER(create)
