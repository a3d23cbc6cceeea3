// zolt_device_manager: lists the Thunderbolt units by position and opens one as a ZoltDevice,
// rebooting it into the configured mode. The plug-in's factory and its export.
#include <fmt/format.h>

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

class zolt_device_manager final : public zeda::DeviceManager {
 public:
  ~zolt_device_manager() override = default;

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
    auto id = configuration["id"].get<std::uint64_t>();
    if (id >= paths.size()) throw std::out_of_range("vector");
    auto device = std::make_unique<ZoltDevice>(paths[id]);

    if (configuration.contains("mode")) {
      auto status_text = device->get_status();
      if (!status_text) throw std::runtime_error("Cannot get device status");
      auto status = nlohmann::json::parse(*status_text);
      const nlohmann::json& wanted = configuration.at("mode");
      // A status without "Mode" (null here) never matches.
      if (status.value("Mode", nlohmann::json()) != wanted) {
        if (device->reboot(wanted.get<std::string>()) == 1) {
          throw std::runtime_error("ZEDA Reboot Failed");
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
