// fp_device_manager: lists the FrontPanel units of board model 43 by serial and opens one as an
// OkDevice configured from the bitfile of its mode. The plug-in's factory and its export.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "device_list.hpp"
#include "ok_device.hpp"
#include "zeda/config.hpp"
#include "zeda/plugin.hpp"

namespace {

constexpr const char* manager_info =
    "{\n    \"name\":\"ZEDA OpalKelly USB\",\n    \"description\":\"The manager supports the "
    "classic OpalKelly USB interfaces.\"\n}";

// create_device validates against this same text and then reads serial, mode and bitfile_dir
// without testing for them, so a key renamed or retyped here has to change there too. The mode
// values double as file names: rhd selects rhd.bit.
constexpr const char* options_schema =
    "{\n    \"type\": \"object\",\n    \"properties\": {\n        \"serial\": {\n            "
    "\"type\": \"string\"\n        },\n        \"mode\": {\n            \"type\": \"string\",\n  "
    "          \"enum\": [\"rhd\", \"rhs\"],\n            \"default\": \"rhd\"\n        },\n    "
    "    \"bitfile_dir\": {\n            \"type\": \"string\",\n            \"default\": "
    "\"bitfiles\"\n        }\n    },\n    \"required\": [\"serial\"]\n}";

class fp_device_manager final : public zeda::DeviceManager {
 public:
  // The workers of devices destroyed from their own stream callback end before the plug-in can
  // be unloaded.
  ~fp_device_manager() override { zeda::join_at_manager_end(released); }

  std::string info() const override { return manager_info; }

  std::filesystem::path location() const override { return zeda::plugin_location(); }

  std::string list_devices() const override { return device_list(OkDevice::list_devices()); }

  std::string get_device_options() const override { return options_schema; }

  zeda::DeviceHandle create_device(const std::string& config) override {
    auto configuration = validate_and_set_default(config, options_schema);
    const auto bitfile_dir = configuration["bitfile_dir"].get<std::string>();
    // The file system and FrontPanel take the path as a C string: cut at a NUL it would name
    // another file.
    if (bitfile_dir.find('\0') != std::string::npos) {
      throw std::runtime_error("Invalid configuration: bitfile_dir holds a NUL character");
    }
    const std::filesystem::path configured = bitfile_dir;
    const std::filesystem::path directories[] = {
        configured, location().parent_path().parent_path() / "resources",
        location().parent_path().parent_path().parent_path().parent_path() / "lib" / "zeda" /
            "resources"};
    for (const auto& directory : directories) {
      auto bitfile = directory / fmt::format("{}.bit", configuration["mode"].get<std::string>());
      if (!std::filesystem::exists(bitfile)) continue;
      auto device = std::make_unique<OkDevice>(
          bitfile.string(), configuration["serial"].get<std::string>(), released);
      zeda::device_deleter deleter{shared_from_this()};
      return zeda::DeviceHandle(device.release(), std::move(deleter));
    }
    throw std::runtime_error(fmt::format("No bitfile found, searched in: \"{}\" and \"{}\"",
                                         directories[0].string(), directories[1].string()));
  }

 private:
  zeda::released_threads released;
};

zeda::DeviceManager* create() { return new fp_device_manager; }

}  // namespace

std::string device_list(const std::vector<std::string>& serials) {
  // Without this return the closing step below would overwrite the opening bracket and yield "]".
  if (serials.empty()) return "[]";
  std::string list = "[";
  for (const auto& serial : serials) {
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw and lose the whole list for one odd serial.
    const auto text =
        nlohmann::json(serial).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    list += fmt::format("{{\"serial\": {}}},", text);
  }
  // Each entry ends in a comma, and the last one becomes the closing bracket: A and B give
  // [{"serial": "A"},{"serial": "B"}].
  list.back() = ']';
  return list;
}

ZEDA_EXPORT_MANAGER(create)
