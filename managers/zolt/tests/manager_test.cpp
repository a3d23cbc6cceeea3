// The plug-in's manager, loaded by path as a host loads it: its texts, its device list, opening
// units from configurations, and the whole host flow on the default simulated world.
#include <boost/dll/shared_library.hpp>
#include <filesystem>
#include <stdexcept>

#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;
using zeda::BasicDeviceStatus;

// Shares the simulated world of sim_test between the tests below. Each one loads its world first,
// since the manager lists and opens whatever units that world holds at the time of the call.
class zolt_manager : public sim_test {};

// Passing nullptr gives the entry a null property, while the empty unit object leaves the unit's
// details to the simulator's defaults.
json unit_service(const json& property = "0x903410ee") {
  return {{"property", property}, {"unit", json::object()}};
}

TEST_F(zolt_manager, describes_itself) {
  auto m = plugin();
  const std::string info = m->info();
  // The length pins the exact text, layout included. The parsed comparison checks the content, and
  // the prefix check further down pins the four-space indent and the missing space after each
  // colon.
  EXPECT_EQ(info.size(), 202u);
  EXPECT_EQ(
      json::parse(info),
      (json{{"name", "ZEDA Thunderbolt"},
            {"description",
             "The manager supports the latest Thunderbolt interfaces, ensuring low-latency and "
             "high-performance data transfer for advanced neuroscience research."}}));
  EXPECT_TRUE(info.starts_with("{\n    \"name\":\"ZEDA Thunderbolt\",\n    \"description\":"));

  const std::string schema = m->get_device_options();
  EXPECT_EQ(schema.size(), 265u);
  auto parsed = json::parse(schema);
  EXPECT_EQ(parsed["required"], json::array({"id"}));
  EXPECT_EQ(parsed["properties"]["mode"]["enum"], json::array({"bootloader", "rhd", "rhs"}));
  EXPECT_EQ(parsed["properties"]["id"], (json{{"type", "integer"}, {"default", 0}}));

  // equivalent() compares the files themselves, so a symbolic link or another spelling of the same
  // path still passes.
  EXPECT_TRUE(std::filesystem::equivalent(m->location(), ZOLT_PLUGIN_PATH));
}

TEST_F(zolt_manager, lists_units_by_position) {
  load_default();
  EXPECT_EQ(plugin()->list_devices(), R"([{"id": 0}])");
  // Three services give ids 0 and 1 and the single service further down gives none, because the
  // first entry takes no id. A null property does not keep a later entry out: the third service is
  // id 1 here.
  load({{"thunderbolt",
         {{"services",
           json::array({unit_service(nullptr), unit_service(), unit_service(nullptr)})}}}});
  EXPECT_EQ(plugin()->list_devices(), R"([{"id": 0},{"id": 1}])");
  // Every element opens its unit.
  for (auto& element : json::parse(plugin()->list_devices())) {
    // An element is a complete configuration as it stands. The returned handle is dropped at once,
    // so no unit stays open into the next round.
    EXPECT_NO_THROW(plugin()->create_device(element.dump()));
  }
  load({{"thunderbolt", {{"services", json::array({unit_service()})}}}});
  EXPECT_EQ(plugin()->list_devices(), "[]");
}

TEST_F(zolt_manager, positions_that_name_no_unit) {
  // With no services the list is empty, so even id 0 is out of range. The caller sees
  // std::out_of_range with the text libc++ gives for a vector's checked access.
  load({{"thunderbolt", {{"services", json::array()}}}});
  for (const char* config : {R"({"id": 0})", R"({"id": -1})"}) {
    try {
      plugin()->create_device(config);
      ADD_FAILURE() << config;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "vector");
    }
  }
  // The numbers sit where a conversion could wrap or overflow. 4294967296 is 2^32 and would become
  // 0, the one existing unit, if cut to 32 bits; 18446744073709551615 is 2^64 - 1 and would read
  // as -1 when taken as signed; one more no longer fits 64 bits and is parsed as a floating-point
  // number.
  load_default();
  // Beyond the list, however the number is written: never another unit.
  for (const char* config :
       {R"({"id": 1})", R"({"id": -1})", R"({"id": 1.0})", R"({"id": 1e30})", R"({"id": -1e30})",
        R"({"id": 18446744073709551615})", R"({"id": 18446744073709551616})", R"({"id": 1e19})",
        R"({"id": 4294967296})", R"({"id": -4294967296})"}) {
    try {
      plugin()->create_device(config);
      ADD_FAILURE() << config;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "vector") << config;
    }
  }
  // The id is checked against the list before a connection is made, so a wrong id leaves no open
  // in the trace.
  EXPECT_EQ(count_op(ZEDA_SIM_OP_OPEN), 0u);
  // An integral float in range names its unit.
  EXPECT_NO_THROW(plugin()->create_device(R"({"id": 0.0})"));
  // 0e5 is zero times 10^5: written as a float, but integral and equal to 0.
  EXPECT_NO_THROW(plugin()->create_device(R"({"id": 0e5})"));
}

// Two stages refuse a configuration, each with its own prefix: text that is not JSON fails in
// parsing, and JSON that breaks the schema fails in validation. 0.5 stops at the schema, whereas
// 1.0 counts as an integer and gets as far as the list. "np" is refused here although
// ZoltDevice::reboot accepts it.
TEST_F(zolt_manager, refuses_invalid_configurations) {
  load_default();
  struct config_case {
    std::string config;
    std::string prefix;
  };
  const std::vector<config_case> cases{
      {"{}", "Invalid configuration: "},
      {R"({"id": "0"})", "Invalid configuration: "},
      {R"({"id": 0, "mode": "np"})", "Invalid configuration: "},
      {R"({"id": 0, "mode": 1})", "Invalid configuration: "},
      {R"({"id": 0.5})", "Invalid configuration: "},
      {"", "Failed to parse configuration: "},
      {"{", "Failed to parse configuration: "},
  };
  for (const auto& c : cases) expect_refused(*plugin(), c.config, c.prefix);
  EXPECT_EQ(count_op(ZEDA_SIM_OP_OPEN), 0u);
  // Members the schema does not list are kept and ignored.
  EXPECT_NO_THROW(plugin()->create_device(R"({"id": 0, "serial": "x"})"));
}

TEST_F(zolt_manager, a_unit_without_a_status_cannot_take_a_mode) {
  // Without a Git line the unit reports no status. That does not matter for a plain open, but a
  // requested mode has to be compared with the running one, so the second open throws.
  json unit = unit_with_status("Build: 1\nTarget: rhd\n");
  unit["identity"] = {{"model", "Qiv"}};
  load(world_with_unit(unit));
  EXPECT_NO_THROW(plugin()->create_device(R"({"id": 0})"));
  try {
    plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot get device status");
  }
  // The exception leaves after the unit was opened, so the connection has to be released on the
  // way out.
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

TEST_F(zolt_manager, a_manager_without_a_shared_owner) {
  load_default();
  // Declared before the manager so that it is destroyed after it: the manager's code, its
  // destructor included, lives in this library.
  boost::dll::shared_library library(ZOLT_PLUGIN_PATH);
  auto& create = library.get_alias<zeda::DeviceManager*()>("create_manager");
  std::unique_ptr<zeda::DeviceManager> raw(create());
  // A device takes a shared reference to its manager. Here a unique_ptr owns the manager, so there
  // is no shared owner to join and std::bad_weak_ptr results.
  EXPECT_THROW(raw->create_device(R"({"id": 0})"), std::bad_weak_ptr);
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

TEST_F(zolt_manager, the_handle_keeps_the_manager) {
  load_default();
  auto own = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
  auto device = own->create_device(R"({"id": 0})");
  // The weak pointer watches the manager without owning it. Once own is reset, the device handle
  // holds the last reference, so the manager survives until the handle goes.
  std::weak_ptr<zeda::DeviceManager> weak = own;
  own.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(device->get_info());
  device.reset();
  EXPECT_TRUE(weak.expired());
}

// What a host does with the default world, end to end.
TEST_F(zolt_manager, host_flow_on_the_default_world) {
  load_default();
  auto m = plugin();
  auto list = json::parse(m->list_devices());
  ASSERT_EQ(list, json::parse(R"([{"id": 0}])"));

  { auto plain = m->create_device(list[0].dump()); }

  // The plain handle above sits in its own block so that its connection is closed before this
  // open, which reboots the unit into rhd.
  auto device = m->create_device(R"({"id": 0, "mode": "rhd"})");
  auto status = json::parse(device->get_status().value());
  EXPECT_EQ(status["Mode"], "rhd");
  EXPECT_EQ(status["Expander"], false);
  auto info = json::parse(device->get_info().value());
  EXPECT_EQ(info["ZEDA Model"], "Brev");
  EXPECT_EQ(info["Serial Number"], "00001234");

  EXPECT_EQ(device->set_register_sync(0x05, 0xCAFE, 0xFFFFFFFF), BasicDeviceStatus::Success);
  // peek looks into the simulated unit itself, which shows that register 0x05 lands at address
  // 0x1418.
  EXPECT_EQ(peek(0x1418), 0xCAFEu);
  EXPECT_EQ(device->get_register_sync(0x22), std::optional<std::uint32_t>(0));
  EXPECT_EQ(device->trigger(0x41, 3), BasicDeviceStatus::Success);
  const std::uint8_t words[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(device->write(0x81, sizeof words, words), sizeof words);

  // Acquire a little, read it, and discard the rest.
  ASSERT_EQ(zeda_sim_tb_fill(unit_id, 2 * 65536), 0);
  std::vector<std::uint8_t> data(1000);
  EXPECT_EQ(device->read(0xA0, data.size(), data.data()), data.size());
  // A read of length 0 discards and returns how much it dropped: 131072 - 1000 = 130072 bytes,
  // made up of 64536 left over from the first 65536-byte chunk and 65536 still in the unit.
  EXPECT_EQ(device->read(0xA0, 0, nullptr), 2 * 65536u - data.size());
}

}  // namespace
