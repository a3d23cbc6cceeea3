// Rebooting a unit into another FPGA image: both firmware paths, leaving and coming back, and
// the ways a reboot fails.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "zolt_device.hpp"
#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;
using zeda::BasicDeviceStatus;

class zolt_reboot : public sim_test {
 protected:
  // Gives bracketed placeholders for a missing status or a missing "Mode", so a failed comparison
  // shows which of the two was absent. An exception from get_status still passes through.
  std::string mode_of(zeda::Device& device) {
    auto status = device.get_status();
    if (!status) return "(no status)";
    return json::parse(*status).value("Mode", "(no mode)");
  }
  // Keeps the writes to 0x400 to 0x40C in trace order, repeats included, so the tests can compare
  // the exact handshake. It sees what the trace holds since the last clear.
  std::vector<access_pair> request_writes() {
    std::vector<access_pair> found;
    for (auto& a : accesses(ZEDA_SIM_OP_WRITE)) {
      if (a.first >= 0x400 && a.first <= 0x40C) found.push_back(a);
    }
    return found;
  }
};

// The default unit runs "bootloader", so asking for "rhd" makes the manager's comparison fail and
// forces a real reboot.
TEST_F(zolt_reboot, the_manager_reboots_into_the_configured_mode) {
  load_default();
  auto device = plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
  EXPECT_EQ(mode_of(*device), "rhd");
  // Each step is a number in 0x400, a value in 0x404 and a 1 in 0x408. The 1 is taken back to 0
  // before the second step is loaded; after the last step it stays, as the unit reconfigures then.
  EXPECT_EQ(request_writes(), (std::vector<access_pair>{{0x400, 0x10},
                                                        {0x404, 0x300000},
                                                        {0x408, 1},
                                                        {0x408, 0},
                                                        {0x400, 4},
                                                        {0x404, 0xF},
                                                        {0x408, 1}}));
  // Exactly one reconfiguration, at the address that the first step wrote to 0x404.
  auto iprog = accesses(ZEDA_SIM_OP_IPROG);
  ASSERT_EQ(iprog.size(), 1u);
  EXPECT_EQ(iprog.front().first, 0x300000u);
  // The manager opens the unit to read its mode, and the reboot closes that connection and opens a
  // second one. The device still holds the second, hence two opens against one close.
  EXPECT_EQ(count_op(ZEDA_SIM_OP_CLOSE), 1u);
  EXPECT_EQ(count_op(ZEDA_SIM_OP_OPEN), 2u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Start reboot\n"));
  EXPECT_TRUE(logs.has(spdlog::level::trace, "Waiting for icap_done\n"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Device closed"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Reboot finished\n"));
  // The new image was initialised: rhd on a "Brev" unit writes 0x55.
  EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE).back(), (access_pair{0x100C, 0}));
  EXPECT_EQ(peek(0x1004), 0x55u);

  // Asked again, the unit already runs that mode.
  device.reset();
  // Clearing after the old device has gone limits the counts below to the second create_device:
  // one open and no reconfiguration, because the reported mode already matches.
  zeda_sim_trace_clear();
  device = plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
  EXPECT_TRUE(accesses(ZEDA_SIM_OP_IPROG).empty());
  EXPECT_EQ(count_op(ZEDA_SIM_OP_OPEN), 1u);
}

// Paths hold the position in the listing, so a leaving unit hands its path to the next one.
TEST_F(zolt_reboot, two_identical_units_each_reboot) {
  // The two units are the same in every property, so only their position tells them apart. The
  // service without a unit comes first, which makes id 0 service 1 and id 1 service 2.
  const json unit = {{"property", "0x903410ee"}, {"unit", json::object()}};
  load({{"thunderbolt",
         {{"services", json::array({{{"property", nullptr}, {"unit", nullptr}}, unit, unit})}}}});
  // Each row asks for a mode its unit does not run at that moment, otherwise no reboot would
  // happen and the count of 1 would fail. Unit 0 goes to rhd and later to rhs, unit 1 to rhs and
  // then to bootloader; the images last from one open to the next.
  for (const auto& [id, service, mode] : std::vector<std::tuple<int, int, std::string>>{
           {0, 1, "rhd"}, {1, 2, "rhs"}, {1, 2, "bootloader"}, {0, 1, "rhs"}}) {
    zeda_sim_trace_clear();
    auto device = plugin()->create_device(json{{"id", id}, {"mode", mode}}.dump());
    EXPECT_EQ(mode_of(*device), mode) << id;
    auto iprog = trace();
    // Must be an ASSERT: the next statement dereferences the found entry, which would be the end
    // iterator without a reconfiguration.
    ASSERT_EQ(std::ranges::count_if(iprog, [](auto& e) { return e.op == ZEDA_SIM_OP_IPROG; }), 1);
    EXPECT_EQ(std::ranges::find(iprog, ZEDA_SIM_OP_IPROG, &zeda_sim_trace_entry::op)->service,
              service);
  }
  // While one unit is away its twin can sit at the same path. A wait that looked only at the path
  // would take the twin for a unit that never left and log this timeout.
  EXPECT_FALSE(logs.has(spdlog::level::err, "Timeout closing device"));
}

// Here the reboot itself succeeds, since the unit leaves, returns and is reopened. Only the
// manager's second look at the mode notices the wrong image.
TEST_F(zolt_reboot, a_unit_that_comes_back_in_another_mode_is_not_handed_out) {
  // No valid image for rhd: the unit falls back to the one at 0.
  load(world_with_unit(
      {{"images", {{"0x000000", status_image("Build: 1\nTarget: bootloader\nGit: a\n")}}}}));
  try {
    plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    // The quotes around the modes come from dump(), which writes the JSON form of a string.
    EXPECT_STREQ(e.what(),
                 "ZEDA Reboot Failed: the unit runs mode \"bootloader\" instead of \"rhd\"");
  }
  // One reconfiguration shows that the manager does not try again. No live connection shows that
  // the exception destroyed the device before a handle was made.
  EXPECT_EQ(accesses(ZEDA_SIM_OP_IPROG).size(), 1u);
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

// "mode" is optional and has no default in the schema, so the validated configuration lacks it and
// the manager skips both the comparison and the reboot.
TEST_F(zolt_reboot, without_a_mode_nothing_is_rebooted) {
  load_default();
  auto device = plugin()->create_device(R"({"id": 0})");
  EXPECT_TRUE(accesses(ZEDA_SIM_OP_IPROG).empty());
  EXPECT_EQ(mode_of(*device), "bootloader");
}

// Mode names must match exactly, in case and without extra blanks or line ends. The device is
// built directly because the manager's schema would reject these names before reboot saw them.
TEST_F(zolt_reboot, unknown_modes_touch_nothing) {
  load_default();
  ZoltDevice device(ZoltDevice::list_devices().at(0));
  for (const char* mode : {"RHD", "rhd ", "", "Bootloader", "np\n"}) {
    zeda_sim_trace_clear();
    try {
      device.reboot(mode);
      ADD_FAILURE() << "rebooted into " << mode;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown Boot Mode\n");
    }
    // An empty trace shows that the name is checked before the unit is accessed at all, even for
    // the firmware check.
    EXPECT_EQ(zeda_sim_trace_count(), 0u) << mode;
  }
  EXPECT_EQ(mode_of(device), "bootloader");
}

// The device accepts "np" although the manager's schema does not list it. The rows run on one
// device, so each reboot starts from the image the previous row left; rhd at 0x300000 is covered
// by the first test.
TEST_F(zolt_reboot, every_mode_has_its_image) {
  load_default();
  ZoltDevice device(ZoltDevice::list_devices().at(0));
  for (auto [mode, address] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"rhs", 0x700000}, {"np", 0xB00000}, {"bootloader", 0x000000}}) {
    zeda_sim_trace_clear();
    // An ASSERT, because a failed reboot can leave the device without a connection, and mode_of
    // would then throw.
    ASSERT_EQ(device.reboot(mode), 0) << mode;
    auto iprog = accesses(ZEDA_SIM_OP_IPROG);
    ASSERT_EQ(iprog.size(), 1u);
    EXPECT_EQ(iprog.front().first, address) << mode;
    EXPECT_EQ(mode_of(device), mode);
  }
}

TEST_F(zolt_reboot, the_neuropixels_firmware_reboots_through_its_configuration_port) {
  load(world_with_unit(np_unit()));
  ZoltDevice device(ZoltDevice::list_devices().at(0));
  ASSERT_EQ(mode_of(device), "np");
  // The unit already runs np and reboots all the same: only the manager compares modes, the device
  // does what it is told.
  ASSERT_EQ(device.reboot("np"), 0);
  EXPECT_TRUE(request_writes().empty());
  std::vector<access_pair> port_writes;
  for (auto& a : accesses(ZEDA_SIM_OP_WRITE)) {
    if (a.first == 0x1500 || a.first == 0x150C) port_writes.push_back(a);
  }
  // Eight words go to 0x1500 in this order before the single 1 in 0x150C. The fifth is the address
  // of the np image, 0xB00000.
  EXPECT_EQ(port_writes, (std::vector<access_pair>{{0x1500, 0xFFFFFFFF},
                                                   {0x1500, 0xAA995566},
                                                   {0x1500, 0x20000000},
                                                   {0x1500, 0x30020001},
                                                   {0x1500, 0xB00000},
                                                   {0x1500, 0x30008001},
                                                   {0x1500, 0x0000000F},
                                                   {0x1500, 0x20000000},
                                                   {0x150C, 1}}));
  EXPECT_EQ(mode_of(device), "np");

  // The running firmware decides the path, not the mode asked for: on the way from np to rhd the
  // request registers stay untouched as well.
  zeda_sim_trace_clear();
  ASSERT_EQ(device.reboot("rhd"), 0);
  EXPECT_TRUE(request_writes().empty());
  EXPECT_EQ(mode_of(device), "rhd");
}

// The reboot gives up waiting for the unit to go away and returns 1, which the manager turns into
// its exception. The connection must be gone even though the unit never left.
TEST_F(zolt_reboot, a_unit_that_does_not_leave) {
  load_default();
  add_fault({{"op", "no_leave"}});
  try {
    plugin()->create_device(R"({"id": 0, "mode": "rhs"})");
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ZEDA Reboot Failed");
  }
  EXPECT_TRUE(logs.has(spdlog::level::err, "Timeout closing device"));
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

TEST_F(zolt_reboot, a_unit_that_cannot_be_reopened_is_left_without_a_connection) {
  load_default();
  ZoltDevice device(ZoltDevice::list_devices().at(0));
  // Added after the constructor has opened the unit, so the fault hits the reopening. The logged
  // -536870212 is 0xE00002BC read as a signed 32-bit number.
  add_fault({{"op", "IOServiceOpen"}});
  EXPECT_EQ(device.reboot("rhd"), 1);
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "Failed to open device after reboot driver connection couldn't be "
                       "established: -536870212"));
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);

  // Such a device may only be destroyed; its operations still must not crash.
  EXPECT_EQ(device.set_register(0x05, 1, 1), BasicDeviceStatus::Failure);
  // The register calls are noexcept, so they cannot pass on the exception of the missing
  // connection. They return Failure or, here, 0, which a caller cannot tell from a register that
  // holds 0.
  EXPECT_EQ(device.get_register(0x22), 0u);
  EXPECT_EQ(device.trigger(0x41, 1), BasicDeviceStatus::Failure);
  EXPECT_THROW(device.get_status(), std::runtime_error);
  std::uint8_t data[4] = {};
  EXPECT_THROW(device.read(0xA0, 4, data), std::runtime_error);
  // "rhd" is a valid name, so this exception comes from the missing connection and not from the
  // mode check.
  EXPECT_THROW(device.reboot("rhd"), std::runtime_error);
}

// A reboot that fails returns 1 with the reason in the log, and the manager then refuses the open
// with "ZEDA Reboot Failed". A request never carried out fails before the unit was asked to
// reconfigure: the connection stays open and the unit runs its image as before.
TEST_F(zolt_reboot, a_failed_reboot_returns_failure_and_the_manager_refuses_the_open) {
  struct failure_case {
    const char* name;
    json fault;              // while the device reboots
    // The two differ where opens are counted: create_device opens the unit once before the reboot,
    // so the refusal has to skip that open to reach the second.
    json fault_when_opened;  // the same, added before the manager opens the unit
    const char* log_line;
    bool connection_kept;
  };
  const json stuck = {{"op", "icap_stuck"}, {"count", "always"}};
  const std::vector<failure_case> cases{
      {"request never done", stuck, stuck, "Timeout waiting for icap_done", true},
      {"reopen refused",
       {{"op", "IOServiceOpen"}},
       {{"op", "IOServiceOpen"}, {"skip", 1}},
       "Failed to open device after reboot driver connection couldn't be established: "
       "-536870212",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load_default();
    {
      // The inner scope destroys this device before the world is loaded again for the manager's
      // half of the case.
      ZoltDevice device(ZoltDevice::list_devices().at(0));
      add_fault(c.fault);
      EXPECT_EQ(device.reboot("rhd"), 1);
      EXPECT_TRUE(logs.has(spdlog::level::err, c.log_line));
      EXPECT_EQ(zeda_sim_live_objects("connection"), c.connection_kept ? 1 : 0);
      if (c.connection_kept) {
        // Giving up takes the 1 in 0x408 back, so no request is left standing on a unit that keeps
        // running.
        EXPECT_EQ(request_writes().back(), (access_pair{0x408, 0}));
        EXPECT_TRUE(accesses(ZEDA_SIM_OP_IPROG).empty());
        EXPECT_EQ(mode_of(device), "bootloader");
      }
    }

    load_default();
    add_fault(c.fault_when_opened);
    try {
      plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ZEDA Reboot Failed");
    }
    // Zero in both cases: a connection that the reboot kept open closes with the device when the
    // manager throws.
    EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
  }
}

TEST_F(zolt_reboot, a_refused_firmware_check_passes_to_the_caller) {
  load(world_with_unit(np_unit()));
  ZoltDevice device(ZoltDevice::list_devices().at(0));
  // 0x208 is the register that tells the firmware apart, read before a path is chosen. Its refusal
  // leaves as an exception rather than as the return value 1, so callers of reboot have to expect
  // both. The unit is still usable afterwards, as the next status shows.
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x208"}});
  EXPECT_THROW(device.reboot("rhd"), std::bad_expected_access<int>);
  EXPECT_EQ(mode_of(device), "np");
}

}  // namespace
