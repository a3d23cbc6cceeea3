// The driver link's listing, opening, closing and register access against simulated services.
#include "driver_link.hpp"

#include <stdexcept>

#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;

constexpr int io_error = static_cast<int>(0xE00002BC);  // kIOReturnError

// Wraps the list as the world the simulator loads: an object "thunderbolt" whose "services" array
// keeps the order given. The position in that array is the number used in device paths.
json services(const std::vector<json>& list) { return {{"thunderbolt", {{"services", list}}}}; }
// A null property is what makes a service list as "Mock device". The empty unit object is enough
// for it to be opened, while a null unit is not.
const json mock_unit = {{"property", nullptr}, {"unit", json::object()}};

class zolt_driver_link : public sim_test {};

// The number in a path is the position in the full service list, not in the result: the first
// service is skipped and the second gets 1. A world with one service therefore lists nothing.
TEST_F(zolt_driver_link, lists_every_service_but_the_first) {
  struct world_case {
    json world;
    std::vector<std::string> paths;
  };
  const std::vector<world_case> cases{
      {services({}), {}},
      {services({mock_unit}), {}},
      {services({mock_unit, {{"property", "0x903410ee"}, {"unit", json::object()}}, mock_unit}),
       {"ID : 0x903410ee:1", "Mock device:2"}},
      // A property that holds ':' and digits itself.
      {services({mock_unit, {{"property", "7:8"}, {"unit", json::object()}}}), {"ID : 7:8:1"}},
  };
  for (const auto& c : cases) {
    load(c.world);
    // Core Foundation objects may exist before the call, so the count is compared with this
    // starting value and not with 0.
    const int cf_objects = zeda_sim_live_objects("cf");
    EXPECT_EQ(list_devices(), c.paths) << c.world.dump();
    EXPECT_EQ(zeda_sim_live_objects("cf"), cf_objects);
  }
  EXPECT_EQ(zeda_sim_live_objects("service"), 0);
  EXPECT_EQ(zeda_sim_live_objects("iterator"), 0);
}

TEST_F(zolt_driver_link, a_property_that_does_not_convert_lists_as_unknown_vendor) {
  load(services({mock_unit, {{"property", "0x903410ee"}, {"unit", json::object()}}}));
  // The fault sits on a library call and not on a unit, hence -1 in place of a unit number.
  add_fault({{"op", "CFStringGetCString"}}, -1);
  const int cf_objects = zeda_sim_live_objects("cf");
  EXPECT_EQ(list_devices(), std::vector<std::string>{"Unknown vendor:1"});
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Failed to retrieve vendor name as a C string."));
  EXPECT_EQ(zeda_sim_live_objects("cf"), cf_objects);
}

TEST_F(zolt_driver_link, failed_matching_gives_an_empty_list) {
  load_default();
  add_fault({{"op", "IOServiceNameMatching"}}, -1);
  EXPECT_TRUE(list_devices().empty());
  EXPECT_TRUE(
      logs.has(spdlog::level::err, "Failed to create matching dictionary for ZEDA_Dext_Driver"));

  // Clears the line from the first failure, since the next check demands that the second one logs
  // nothing at all.
  logs.clear();
  add_fault({{"op", "IOServiceGetMatchingServices"}}, -1);
  EXPECT_TRUE(list_devices().empty());
  EXPECT_TRUE(logs.lines().empty());

  add_fault({{"op", "IOServiceGetMatchingServices"}}, -1);
  // The same failure that gives list_devices a silent empty list comes back here as an error text
  // with its code.
  auto service = find_driver_service("ZEDA_Dext_Driver", 1);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error(), "IOServiceGetMatchingServices failed: -536870212");
}

TEST_F(zolt_driver_link, open_errors) {
  // Three services take the numbers 0 to 2, so 3 is just past the end and -1 just before the
  // start. Service 2 has no unit and is there to be found but refuse its connection.
  load(services({mock_unit, mock_unit, {{"property", nullptr}, {"unit", nullptr}}}));
  struct open_case {
    std::string path;
    std::string error;
  };
  const std::vector<open_case> cases{
      {"", "device_base_path should contain card id"},
      {"Mock device", "device_base_path should contain card id"},
      {"Mock device:3", "io_service couldn't be found: no service found for the given id"},
      {"Mock device:-1", "io_service couldn't be found: no service found for the given id"},
      // A service without a unit refuses its user client.
      {"Mock device:2", "driver connection couldn't be established: "},
  };
  for (const auto& c : cases) {
    auto opened = open(c.path);
    ASSERT_FALSE(opened) << c.path;
    // Only the beginning is compared, because the refused connection adds a code that this table
    // does not pin.
    EXPECT_TRUE(opened.error().starts_with(c.error)) << c.path << ": " << opened.error();
  }
  // A colon without a usable number after it throws instead of returning an error: no digits gives
  // invalid_argument, and 99999999999, too large for a 32-bit int, gives out_of_range.
  EXPECT_THROW((void)open("Mock device:"), std::invalid_argument);
  EXPECT_THROW((void)open("Mock device: x"), std::invalid_argument);
  EXPECT_THROW((void)open("Mock device:99999999999"), std::out_of_range);

  add_fault({{"op", "IOServiceOpen"}}, 1);
  auto refused = open("Mock device:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "driver connection couldn't be established: -536870212");
  // The service was found before the open was refused, so it must be released on this path as
  // well.
  EXPECT_EQ(zeda_sim_live_objects("service"), 0);
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

TEST_F(zolt_driver_link, open_takes_the_number_after_the_last_colon) {
  // Each path must reach the service at its number. "ID : 7:8:1" would open the wrong one if
  // parsing stopped at an earlier colon, and "anything: 2 trailing" shows that the name is
  // ignored, as are a space before the number and text after it.
  load(services({mock_unit, {{"property", "7:8"}, {"unit", json::object()}}, mock_unit}));
  for (const auto& [path, service] : std::vector<std::pair<std::string, int>>{
           {"ID : 7:8:1", 1}, {"Mock device:2", 2}, {"anything: 2 trailing", 2}}) {
    zeda_sim_trace_clear();
    auto opened = open(path);
    ASSERT_TRUE(opened) << path << ": " << opened.error();
    auto entries = trace();
    auto open_entry =
        std::ranges::find_if(entries, [](auto& e) { return e.op == ZEDA_SIM_OP_OPEN; });
    ASSERT_NE(open_entry, entries.end());
    EXPECT_EQ(open_entry->service, service) << path;
  }
}

TEST_F(zolt_driver_link, open_rests_the_channel_and_sets_65536_byte_chunks) {
  load_default();
  auto opened = open("ID : 0x903410ee:1");
  ASSERT_TRUE(opened) << opened.error();
  std::vector<std::tuple<int, std::uint32_t, std::uint64_t>> after_open;
  for (auto& e : trace()) {
    if (e.op != ZEDA_SIM_OP_MATCH && e.op != ZEDA_SIM_OP_OPEN) {
      // The value seen by the engine read is replaced with 0 because only the access itself is
      // being checked. Written values are compared in full.
      after_open.emplace_back(e.op, e.address, e.op == ZEDA_SIM_OP_XDMA_READ ? 0 : e.value);
    }
  }
  // Opening reads 0x1044, clears the three registers that a receive sets, and then writes the
  // chunk exponent: 0x10 is 16, and 2^16 = 65536.
  const std::vector<std::tuple<int, std::uint32_t, std::uint64_t>> expected{
      {ZEDA_SIM_OP_XDMA_READ, 0x1044, 0},
      {ZEDA_SIM_OP_XDMA_WRITE, 0x1004, 0},
      {ZEDA_SIM_OP_XDMA_WRITE, 0x1090, 0},
      {ZEDA_SIM_OP_XDMA_WRITE, 0x2010, 0},
      {ZEDA_SIM_OP_WRITE, 0x1008, 0x10}};
  EXPECT_EQ(after_open, expected);
  EXPECT_EQ((*opened)->async_result, 0);
  EXPECT_TRUE((*opened)->notification_ports.empty());
  EXPECT_EQ(set_chunk_size(**opened, 0, 14, 20), 65536u);

  opened->reset();
  EXPECT_EQ(count_op(ZEDA_SIM_OP_CLOSE), 1u);
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

TEST_F(zolt_driver_link, a_refused_close_is_logged_and_the_ports_still_go) {
  load_default();
  auto opened = open("ID : 0x903410ee:1");
  ASSERT_TRUE(opened);
  (void)get_async_notification_mach_port_for_current_thread(**opened);
  // Asking for the port creates one that belongs to the connection, so there is something left to
  // clean up when the close is refused.
  EXPECT_EQ(zeda_sim_live_objects("port"), 1);
  add_fault({{"op", "IOServiceClose"}});
  // The close runs inside the pointer's deleter, which has no way to return an error, so the
  // failure can only be seen in the log.
  opened->reset();
  EXPECT_TRUE(logs.has(spdlog::level::err, "IOServiceClose failed: -536870212"));
  EXPECT_EQ(zeda_sim_live_objects("port"), 0);
}

TEST_F(zolt_driver_link, set_chunk_size_rounds_down_and_clamps) {
  load_default();
  auto h = open("ID : 0x903410ee:1");
  ASSERT_TRUE(h);
  struct chunk_case {
    unsigned long size;
    unsigned long chunk;
    std::uint32_t exponent;
  };
  // The size goes down to a power of two and the exponent is then held between 14 and 20. 65537
  // gives 16; 3000000 gives 21, cut to 20; 1000 gives 9, raised to 14.
  for (const auto& c : std::vector<chunk_case>{
           {1000, 16384, 14}, {65537, 65536, 16}, {3000000, 1048576, 20}, {1048576, 1048576, 20}}) {
    zeda_sim_trace_clear();
    EXPECT_EQ(set_chunk_size(**h, c.size, 14, 20), c.chunk) << c.size;
    EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE), (std::vector<access_pair>{{0x1008, c.exponent}}))
        << c.size;
  }
  // Size 0 reads the exponent, unclamped, and writes nothing.
  ASSERT_EQ(zeda_sim_tb_poke(unit_id, 0x1008, 3), 0) << zeda_sim_last_error();
  zeda_sim_trace_clear();
  // The stored exponent 3 gives 2^3 = 8, although the lower limit of 14 would give 16384. A caller
  // that passes 0 gets whatever the register holds.
  EXPECT_EQ(set_chunk_size(**h, 0, 14, 20), 8u);
  EXPECT_TRUE(accesses(ZEDA_SIM_OP_WRITE).empty());
}

// Failures surface in three ways: a plain read throws, a write logs and returns, and a read
// through selector 2 hands back an expected. The template argument picks the selector.
TEST_F(zolt_driver_link, register_failures) {
  load_default();
  auto h = open("ID : 0x903410ee:1");
  ASSERT_TRUE(h);

  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x1418"}, {"code", io_error}});
  // Caught by hand because EXPECT_THROW checks the type alone, and the error code inside the
  // exception matters here.
  try {
    (void)read_register(**h, 0x1418);
    ADD_FAILURE() << "a refused read returned";
  } catch (const std::bad_expected_access<int>& e) {
    EXPECT_EQ(e.error(), io_error);
    EXPECT_STREQ(e.what(), "bad access to std::expected");
  }
  EXPECT_TRUE(logs.lines().empty());

  add_fault({{"op", "selector"}, {"selector", 1}, {"code", io_error}});
  write_register(**h, 0x1418, 5);
  EXPECT_TRUE(logs.has(spdlog::level::err, "write_register failed: -536870212"));

  add_fault({{"op", "selector"}, {"selector", 2}, {"code", io_error}});
  auto engine = read_register<2>(**h, 0x1048);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), io_error);

  // The earlier faults have been used up by now, so this write and the read after it go through
  // and agree.
  write_register(**h, 0x1418, 0xABCD);
  EXPECT_EQ(read_register(**h, 0x1418), 0xABCDu);
  write_register<3>(**h, 0x1090, 0x12);
  EXPECT_EQ(accesses(ZEDA_SIM_OP_XDMA_WRITE).back(), (access_pair{0x1090, 0x12}));
}

TEST_F(zolt_driver_link, send_is_unimplemented) {
  load_default();
  auto h = open("ID : 0x903410ee:1");
  ASSERT_TRUE(h);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  zeda_sim_trace_clear();
  auto sent = send(**h, bytes);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Unimplemented");
  // The refusal comes before the driver is called at all, so the trace stays empty.
  EXPECT_EQ(zeda_sim_trace_count(), 0u);
}

}  // namespace
