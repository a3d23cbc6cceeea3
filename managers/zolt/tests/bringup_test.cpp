// Opening a unit through the plug-in's manager: the FPGA initialisation's register sequence, the
// model's configuration word, pipelines found running, overflowed or holding data.
#include <stdexcept>

#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;

// Opens simulated units through the manager and judges ZoltDevice's construction by the register
// accesses, log lines and exceptions it leaves. Each test describes a unit in JSON, loads it as
// the world, adds faults if it needs them, and only then opens, because initialisation runs
// entirely inside the open. Expected addresses are written as plain numbers, so a changed register
// constant shows up as a failure. The "Target" line of this status text is what becomes "Mode".
constexpr const char* rhd_status = "Build: 1\nTarget: rhd\nGit: a\n";

class zolt_bringup : public sim_test {
 protected:
  // The configuration has no "mode", so create_device neither asks for the status again nor
  // reboots, and the trace holds only the opening and fpga_init. Dropping the returned handle
  // destroys the device.
  zeda::DeviceHandle open_unit() { return plugin()->create_device(R"({"id": 0})"); }
  std::vector<access_pair> writes() { return accesses(ZEDA_SIM_OP_WRITE); }
};

// The writes of fpga_init after the configuration word, for a unit at rest.
std::vector<access_pair> rest_writes() {
  std::vector<access_pair> expected;
  // Together 58 writes: 33 here, 2 for the pulse, 22 for the block from 0x2000 and 1 that lowers
  // the overflow clear.
  for (std::uint32_t r = 0x1400; r <= 0x1480; r += 4) expected.emplace_back(r, 0);
  expected.emplace_back(0x1404, 1);
  expected.emplace_back(0x1404, 0);
  for (std::uint32_t r = 0x2000; r <= 0x2054; r += 4) expected.emplace_back(r, 0);
  expected.emplace_back(0x100C, 0);
  return expected;
}

TEST_F(zolt_bringup, a_unit_at_rest) {
  load(world_with_unit(unit_with_status(rhd_status)));
  auto device = open_unit();

  // The write to 0x1008 belongs to opening the connection, not to fpga_init; it also appears for
  // firmware that skips initialisation. 0x55 is the word for a "Brev" unit in mode rhd.
  std::vector<access_pair> expected{{0x1008, 0x10}, {0x1004, 0x55}};
  auto rest = rest_writes();
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(writes(), expected);
  // No buffer is prepared, since a unit without overflow, waiting words or a running pipeline
  // needs no receive.
  EXPECT_EQ(count_op(ZEDA_SIM_OP_PREPARE), 0u);

  // Firmware check, identity, status, the pipeline reads and the two status lines.
  std::vector<std::uint32_t> expected_reads{0x208};
  for (std::uint32_t r = 0x1800; r <= 0x187C; r += 4) expected_reads.push_back(r);
  for (std::uint32_t r = 0x000; r <= 0x3FC; r += 4) expected_reads.push_back(r);
  // In order: the running check, the three reads of the first status line, the overflow check, the
  // waiting check, and the three reads of the last status line.
  for (std::uint32_t r :
       {0x148Cu, 0x1010u, 0x148Cu, 0x1484u, 0x1010u, 0x1484u, 0x1010u, 0x148Cu, 0x1484u}) {
    expected_reads.push_back(r);
  }
  EXPECT_EQ(reads(), expected_reads);
  EXPECT_EQ(logs.count("Pipeline status 0 running 0 buffer 0"), 2u);
  EXPECT_TRUE(logs.at_least(spdlog::level::warn).empty());
}

TEST_F(zolt_bringup, the_model_chooses_the_configuration_word) {
  struct model_case {
    std::string model;
    std::string target;
    // nullopt expects no write to 0x1004 at all, as opposed to a write of 0x00.
    std::optional<std::uint32_t> word;
  };
  // The near misses pin down the comparison: longer names match by prefix, while a shorter name or
  // another letter case falls through to 0x00.
  const std::vector<model_case> cases{
      {"Brev", "rhd", 0x55},    {"Brev", "rhs", 0xFF}, {"Brev", "bootloader", std::nullopt},
      {"Brevity", "rhd", 0x55}, {"Nol", "rhd", 0xFF},  {"Nolx", "bootloader", 0xFF},
      {"Qiv9", "rhs", 0xFF},    {"", "rhd", 0x00},     {"Bre", "rhd", 0x00},
      {"brev", "rhd", 0x00},
  };
  // Each round loads a new world and must see only its own writes; otherwise the "bootloader" case
  // would pick up the word of the round before.
  for (const auto& c : cases) {
    json unit = unit_with_status("Build: 1\nTarget: " + c.target + "\nGit: a\n");
    unit["identity"] = {{"model", c.model}};
    load(world_with_unit(unit));
    auto device = open_unit();
    std::optional<std::uint32_t> word;
    for (auto& [address, value] : writes()) {
      if (address == 0x1004) word = static_cast<std::uint32_t>(value);
    }
    EXPECT_EQ(word, c.word) << c.model << " " << c.target;
  }
}

TEST_F(zolt_bringup, a_brev_unit_without_a_mode_cannot_be_opened) {
  // Neither text has a "Target" line, so the mode lookup fails both times, although parsing
  // succeeds.
  for (const char* status : {"Build: 1\nGit: a\n", ""}) {
    load(world_with_unit(unit_with_status(status)));
    try {
      open_unit();
      ADD_FAILURE() << "opened with status " << status;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
    }
    // The constructor threw after taking the connection, so this checks that its member closed it.
    EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
  }
  // Other models do not need the mode; an empty status still parses.
  json unit = unit_with_status("");
  unit["identity"] = {{"model", "Nol"}};
  load(world_with_unit(unit));
  auto device = open_unit();
  // Opening succeeds, but get_status still gives nothing because the build, mode and version are
  // missing.
  EXPECT_FALSE(device->get_status());
}

TEST_F(zolt_bringup, an_unreadable_status_cannot_be_opened) {
  load(world_with_unit(unit_with_status(rhd_status)));
  // 0x100 lies inside the status text, which is read from 0x000 to 0x3FC, so the read breaks off
  // partway.
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x100"}});
  try {
    open_unit();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot Get Status");
  }
  // The cause is found only in the log; the exception carries just the short text.
  EXPECT_TRUE(logs.has(spdlog::level::err, "Cannot Get Status: bad access to std::expected"));
}

TEST_F(zolt_bringup, an_open_error_is_the_exception_text) {
  load(world_with_unit());
  add_fault({{"op", "IOServiceOpen"}});
  try {
    open_unit();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    // The constructor passes the error text of the open on unchanged, with the code as a signed
    // decimal.
    EXPECT_STREQ(e.what(), "driver connection couldn't be established: -536870212");
  }
}

TEST_F(zolt_bringup, the_neuropixels_firmware_is_left_alone) {
  load(world_with_unit(np_unit()));
  auto device = open_unit();
  EXPECT_EQ(writes(), (std::vector<access_pair>{{0x1008, 0x10}}));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Found NeuroPixel 2024-12-17 13:45:30, skipping initialization."));
}

TEST_F(zolt_bringup, data_waiting_is_flushed) {
  json unit = unit_with_status(rhd_status);
  unit["waiting_bytes_at_power_up"] = 3 * 65536;
  load(world_with_unit(unit));
  auto device = open_unit();
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Pipeline Clearing"));
  // Three chunks are received, but the first is taken before flush starts counting, which leaves 2
  // * 65536 = 131072.
  EXPECT_TRUE(logs.has(spdlog::level::trace, "Flushed Total 131072"));
  EXPECT_EQ(count_op(ZEDA_SIM_OP_PREPARE), 3u);
  EXPECT_EQ(peek(0x1484), 0u);
  // Logged before the flush: the register counts 98304 words, shown as twice that in bytes.
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Pipeline status 0 running 0 buffer 196608"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Pipeline status 0 running 0 buffer 0"));
}

TEST_F(zolt_bringup, an_overflow_is_cleared) {
  json unit = unit_with_status(rhd_status);
  unit["overflow_at_power_up"] = true;
  load(world_with_unit(unit));
  auto device = open_unit();
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Pipeline overflow detected, clearing..."));
  auto all = writes();
  ASSERT_GE(all.size(), 3u);
  // The first 0 is the routine write of every initialisation; the 1 and the final 0 come from the
  // overflow branch.
  EXPECT_EQ(std::vector<access_pair>(all.end() - 3, all.end()),
            (std::vector<access_pair>{{0x100C, 0}, {0x100C, 1}, {0x100C, 0}}));
  EXPECT_EQ(peek(0x1010) & 1, 0u);
}

TEST_F(zolt_bringup, a_running_pipeline_is_stopped_and_flushed) {
  json unit = unit_with_status(rhd_status);
  unit["running_at_power_up"] = true;
  // Long enough for the 1 ms polling loop to go round, and far below its 5 s bound.
  unit["stop_delay_ms"] = 20;
  load(world_with_unit(unit));
  auto device = open_unit();
  EXPECT_TRUE(logs.has(spdlog::level::warn, "pipeline was running"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Pipeline Clearing"));
  EXPECT_EQ(peek(0x148C) & 1, 0u);
}

// The firmware is relied upon to clear these bits; a unit that does not is given up on.
TEST_F(zolt_bringup, a_pipeline_that_never_stops_fails_the_open) {
  json unit = unit_with_status(rhd_status);
  unit["running_at_power_up"] = true;
  // Ten minutes, well past the 5 s bound, so the test itself takes about 5 s of real time.
  unit["stop_delay_ms"] = 600000;
  load(world_with_unit(unit));
  try {
    open_unit();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Pipeline did not stop");
  }
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

TEST_F(zolt_bringup, an_overflow_that_never_clears_fails_the_open) {
  load(world_with_unit(unit_with_status(rhd_status)));
  // Every read of the status register returns 1, whatever is written to the clear register, so the
  // wait can only time out.
  add_fault({{"op", "read_value"}, {"address", "0x1010"}, {"value", 1}, {"count", "always"}});
  try {
    open_unit();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Pipeline overflow did not clear");
  }
  // Even on the failing path, the clear bit is lowered before the exception leaves.
  EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE).back(), (access_pair{0x100C, 0}));
}

}  // namespace
