// Register windows, triggers and register pipes of a device opened through the plug-in.
#include <memory>

#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;
using zeda::BasicDeviceStatus;

// With this full mask set_register writes the value straight out; a narrower mask makes it read
// the register first and merge.
constexpr std::uint32_t all_bits = 0xFFFFFFFF;

// Each test gets a device opened through the plug-in on a simulated unit, calls it, then checks
// three things: the returned status or value, the register accesses in the simulator's trace, and
// the log lines. Trace, unit records and logs pile up across calls, so tests clear them before a
// step whose exact accesses they compare.
class zolt_register_ops : public sim_test {
 protected:
  void SetUp() override {
    load(world_with_unit(unit_with_status("Build: 1\nTarget: rhd\nGit: a\n")));
    device = plugin()->create_device(R"({"id": 0})");
    // Clearing comes after create_device so that whatever opening the device traced, recorded or
    // logged can't enter a test's expectations.
    zeda_sim_trace_clear();
    ASSERT_EQ(zeda_sim_tb_clear_records(unit_id), 0);
    logs.clear();
  }
  void TearDown() override { device.reset(); }

  // Returns the words the unit has recorded for one pipe since the records were last cleared,
  // fetching up to 64. A negative count fails the test and is clamped to 0, since casting it to
  // size_t would ask resize for a huge vector.
  std::vector<std::uint32_t> pipe_words(int pipe) {
    std::vector<std::uint32_t> words(64);
    int count = zeda_sim_tb_pipe_words(unit_id, pipe, words.data(), words.size());
    EXPECT_GE(count, 0);
    words.resize(static_cast<std::size_t>(std::max(count, 0)));
    return words;
  }

  zeda::DeviceHandle device;
};

// Small addresses map to 0x1404 + 4 * addr, so 0x05 gives 0x1404 + 0x14 = 0x1418, and even 0x400
// is mapped this way, to 0x2404. The cases from 0x1000 to 0x23FF go through unchanged.
TEST_F(zolt_register_ops, set_register_maps_endpoints_and_windows) {
  struct map_case {
    std::uint32_t addr;
    std::uint32_t reg;
  };
  const std::vector<map_case> cases{
      {0x05, 0x1418},   {0x00, 0x1404},       {0x1F, 0x1480},   {0x22, 0x148C},   {0x400, 0x2404},
      {0x1400, 0x1400}, {0x1000, 0x1000},     {0x13FF, 0x13FF}, {0x2004, 0x2004}, {0x23FF, 0x23FF},
      {0x1008, 0x1008}, {0x40000000, 0x1404},  // 0x1404 + 4 * addr wraps at 2^32
  };
  for (const auto& c : cases) {
    zeda_sim_trace_clear();
    // Register 0x1008 holds the chunk size as a power of two, and 0x10 stands for 2^16 = 65536
    // bytes.
    const std::uint32_t value = c.reg == 0x1008 ? 0x10 : 0x1234;  // keep the chunk size
    EXPECT_EQ(device->set_register(c.addr, value, all_bits), BasicDeviceStatus::Success);
    EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE), (std::vector<access_pair>{{c.reg, value}})) << c.addr;
    EXPECT_TRUE(reads().empty()) << c.addr;
  }
  // Logged by the first case, and still there because the loop clears only the trace. The numbers
  // are hexadecimal without a prefix.
  EXPECT_TRUE(logs.has(spdlog::level::debug, "ZoltDevice::set_register(5, 1234, FFFFFFFF)"));
  EXPECT_EQ(device->set_register_sync(0x06, 7, all_bits), BasicDeviceStatus::Success);
  EXPECT_EQ(device->send_registers(), BasicDeviceStatus::Success);
  EXPECT_EQ(device->read_registers(), BasicDeviceStatus::Success);
}

// The new value is (old & ~mask) | (value & mask): 0xF0F0000F with bit 4 set becomes 0xF0F0001F,
// at the cost of one read before the write.
TEST_F(zolt_register_ops, a_masked_set_register_keeps_the_other_bits) {
  device->set_register(0x05, 0xF0F0000F, all_bits);
  zeda_sim_trace_clear();
  EXPECT_EQ(device->set_register(0x05, 0x10, 0x10), BasicDeviceStatus::Success);
  EXPECT_EQ(reads(), std::vector<std::uint32_t>{0x1418});
  EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE), (std::vector<access_pair>{{0x1418, 0xF0F0001F}}));

  // Value bits outside the mask do not count.
  EXPECT_EQ(device->set_register(0x05, 0xFFFF00FF, 0x0000FF00), BasicDeviceStatus::Success);
  // The masked part of the value is 0 and bits 8 to 15 were already 0, so the register stays as it
  // was.
  EXPECT_EQ(peek(0x1418), 0xF0F0001Fu);
  EXPECT_EQ(device->set_register(0x2008, 0xAB00, 0xFF00), BasicDeviceStatus::Success);
  EXPECT_EQ(peek(0x2008), 0xAB00u);
}

// Without the old value the other bits can't be kept, so a refused read must end the call before
// anything is written.
TEST_F(zolt_register_ops, a_refused_read_in_the_masked_set_register_fails_cleanly) {
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x1418"}});
  EXPECT_EQ(device->set_register(0x05, 0x10, 0x10), BasicDeviceStatus::Failure);
  EXPECT_TRUE(accesses(ZEDA_SIM_OP_WRITE).empty());
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "ZoltDevice::set_register(5, 10, 10) failed: register read refused: "
                       "-536870212"));
}

// Readable are 0x20 to 0x3F, mapped as in set_register, and addresses such as 0x1400 and 0x2010
// taken as they are. Some writable addresses, 0x00 and 0x1008 among them, are refused here with 0,
// an error line and no access.
TEST_F(zolt_register_ops, get_register_reads_wire_outs_and_its_windows) {
  struct get_case {
    std::uint32_t addr;
    std::optional<std::uint32_t> reg;  // empty: out of range
  };
  const std::vector<get_case> cases{
      {0x22, 0x148C},         {0x20, 0x1484},         {0x3F, 0x1500},         {0x2010, 0x2010},
      {0x1400, 0x1400},       {0x00, std::nullopt},   {0x1F, std::nullopt},   {0x40, std::nullopt},
      {0x1008, std::nullopt}, {0x1FFF, std::nullopt}, {0x2400, std::nullopt},
  };
  for (const auto& c : cases) {
    zeda_sim_trace_clear();
    logs.clear();
    // Gives the register a nonzero value, so that a read returning a plain 0 would be noticed.
    if (c.reg && *c.reg >= 0x2000) device->set_register(c.addr, 0x5A5A, all_bits);
    zeda_sim_trace_clear();
    const std::uint32_t value = device->get_register(c.addr);
    if (c.reg) {
      EXPECT_EQ(reads(), std::vector<std::uint32_t>{*c.reg}) << c.addr;
      EXPECT_EQ(value, peek(*c.reg)) << c.addr;
      // A successful read logs the mapped register, whereas the out-of-range line shows the
      // address the caller passed.
      EXPECT_TRUE(logs.has(spdlog::level::trace,
                           fmt::format("ZoltDevice::get_register({:02x}) = {:X}", *c.reg, value)));
    } else {
      EXPECT_EQ(value, 0u);
      EXPECT_TRUE(reads().empty()) << c.addr;
      EXPECT_TRUE(logs.has(spdlog::level::err,
                           fmt::format("ZoltDevice::get_register({:02x}) out of range", c.addr)));
    }
  }

  // The register behind 0x20 counts 16-bit words waiting, so 1000 bytes read as 500.
  ASSERT_EQ(zeda_sim_tb_fill(unit_id, 1000), 0);
  EXPECT_EQ(device->get_register_sync(0x20), std::optional<std::uint32_t>(500));
}

// The caller gets the same 0 as for a register that holds 0; the log line alone tells them apart.
TEST_F(zolt_register_ops, a_refused_read_in_get_register_gives_0) {
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x148C"}});
  EXPECT_EQ(device->get_register(0x22), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "ZoltDevice::get_register(22) failed: register read refused: -536870212"));
}

// A trigger writes 1 << bit to 0x1404 + 4 * addr: 0x41 with bit 3 writes 8 to 0x1508. Addresses
// 0x40 to 0x45 and bits 0 to 31 are accepted. Bit 11 is ordinary at 0x41 but not at 0x40, which
// has its own test.
TEST_F(zolt_register_ops, triggers_pulse_their_bit) {
  struct trigger_case {
    std::uint32_t addr;
    int bit;
    BasicDeviceStatus result;
    std::vector<access_pair> written;
  };
  const std::vector<trigger_case> cases{
      {0x41, 3, BasicDeviceStatus::Success, {{0x1508, 8}}},
      {0x40, 10, BasicDeviceStatus::Success, {{0x1504, 0x400}}},
      {0x45, 31, BasicDeviceStatus::Success, {{0x1518, 0x80000000}}},
      {0x41, 11, BasicDeviceStatus::Success, {{0x1508, 0x800}}},
      {0x46, 0, BasicDeviceStatus::Failure, {}},
      {0x3F, 0, BasicDeviceStatus::Failure, {}},
      {0x41, 32, BasicDeviceStatus::Failure, {}},
      {0x41, -1, BasicDeviceStatus::Failure, {}},
  };
  for (const auto& c : cases) {
    zeda_sim_trace_clear();
    logs.clear();
    EXPECT_EQ(device->trigger(c.addr, c.bit), c.result) << c.addr << " " << c.bit;
    EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE), c.written) << c.addr << " " << c.bit;
    // Expected for refused calls too, so the trace line can't depend on the range check passing.
    EXPECT_TRUE(logs.has(spdlog::level::trace,
                         fmt::format("ZoltDevice::trigger({:X}, {:X})", c.addr, c.bit)));
    if (c.result == BasicDeviceStatus::Failure) {
      EXPECT_TRUE(
          logs.has(spdlog::level::err,
                   fmt::format("ZoltDevice::trigger({:X}, {:X}) out of range", c.addr, c.bit)));
    }
  }
  std::uint32_t addresses[2];
  std::uint32_t values[2];
  // The four accepted triggers are counted although the arrays have room for two; the refused ones
  // leave no pulse.
  ASSERT_EQ(zeda_sim_tb_pulses(unit_id, addresses, values, 2), 4);
  EXPECT_EQ(addresses[0], 0x1508u);
  EXPECT_EQ(values[0], 8u);
}

// This trigger reads the value set at 0x1F and writes a derived one to 0x1018 instead of pulsing a
// bit. The results fit wire_in / 2 - 1 in integer arithmetic: 3 gives 0, 10 and 11 both give 4.
// Values below 3 are refused.
TEST_F(zolt_register_ops, trigger_40_bit_11_sets_0x1018_from_wire_in_1f) {
  struct special_case {
    std::uint32_t wire_in;
    BasicDeviceStatus result;
    std::vector<access_pair> written;
  };
  const std::vector<special_case> cases{
      {0, BasicDeviceStatus::Failure, {}},
      {2, BasicDeviceStatus::Failure, {}},
      {3, BasicDeviceStatus::Success, {{0x1018, 0}}},
      {10, BasicDeviceStatus::Success, {{0x1018, 4}}},
      {11, BasicDeviceStatus::Success, {{0x1018, 4}}},
  };
  for (const auto& c : cases) {
    device->set_register(0x1F, c.wire_in, all_bits);
    zeda_sim_trace_clear();
    logs.clear();
    EXPECT_EQ(device->trigger(0x40, 11), c.result) << c.wire_in;
    EXPECT_EQ(reads(), std::vector<std::uint32_t>{0x1480});
    EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE), c.written) << c.wire_in;
    // A value that is too small fails without a warning or error, unlike the refused read below.
    EXPECT_TRUE(logs.at_least(spdlog::level::warn).empty()) << c.wire_in;
  }
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x1480"}});
  EXPECT_EQ(device->trigger(0x40, 11), BasicDeviceStatus::Failure);
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "ZoltDevice::trigger(40, B) failed: register read refused: -536870212"));
}

// Bytes are packed little-endian into 32-bit words. Each word goes to the pipe's data register
// first, then the pipe's bit is written to 0x151C, and this pair repeats for every word. The
// strobe register lies just past the last address trigger accepts.
TEST_F(zolt_register_ops, register_pipes_send_words_with_a_strobe_each) {
  const std::uint8_t data[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(device->write(0x81, 8, data), 8u);
  EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE),
            (std::vector<access_pair>{
                {0x1520, 0x04030201}, {0x151C, 0x02}, {0x1520, 0x08070605}, {0x151C, 0x02}}));
  EXPECT_EQ(pipe_words(0x81), (std::vector<std::uint32_t>{0x04030201, 0x08070605}));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "ZoltDevice::write(81, 8)"));

  struct pipe_case {
    std::uint32_t pipe;
    std::uint32_t data_register;
    std::uint32_t strobe;
  };
  for (const auto& c :
       std::vector<pipe_case>{{0x83, 0x1524, 0x04}, {0x85, 0x1528, 0x08}, {0x87, 0x152C, 0x10}}) {
    zeda_sim_trace_clear();
    EXPECT_EQ(device->write(c.pipe, 4, data), 4u);
    EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE),
              (std::vector<access_pair>{{c.data_register, 0x04030201}, {0x151C, c.strobe}}));
    EXPECT_EQ(pipe_words(static_cast<int>(c.pipe)), std::vector<std::uint32_t>{0x04030201});
  }

  zeda_sim_trace_clear();
  // A zero length returns before the unit is touched at all, strobe included.
  EXPECT_EQ(device->write(0x83, 0, data), 0u);
  EXPECT_EQ(zeda_sim_trace_count(), 0u);
}

TEST_F(zolt_register_ops, a_partial_last_word_is_padded_with_zero_bytes) {
  // Exactly six bytes on the heap: reading past them is caught by the address sanitizer.
  auto data = std::make_unique<std::uint8_t[]>(6);
  for (std::uint8_t i = 0; i < 6; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  // The result counts the caller's bytes, 6, and not the 8 sent after padding.
  EXPECT_EQ(device->write(0x85, 6, data.get()), 6u);
  EXPECT_EQ(pipe_words(0x85), (std::vector<std::uint32_t>{0x04030201, 0x00000605}));
  // Otherwise the two words of the first write would still come ahead of the new one.
  ASSERT_EQ(zeda_sim_tb_clear_records(unit_id), 0);
  EXPECT_EQ(device->write(0x85, 1, data.get()), 1u);
  EXPECT_EQ(pipe_words(0x85), std::vector<std::uint32_t>{0x01});
}

TEST_F(zolt_register_ops, other_pipes_are_not_implemented) {
  const std::uint8_t data[4] = {1, 2, 3, 4};
  for (std::uint32_t pipe : {0x80u, 0x82u, 0x88u}) {
    zeda_sim_trace_clear();
    EXPECT_EQ(device->write(pipe, 4, data), 0u);
    EXPECT_EQ(zeda_sim_trace_count(), 0u);
    EXPECT_TRUE(logs.has(spdlog::level::err,
                         fmt::format("ZoltDevice::write({:X}, 4) failed: Unimplemented", pipe)));
  }
  // A null buffer on a supported pipe also returns 0, but is logged as a warning rather than an
  // error.
  EXPECT_EQ(device->write(0x81, 4, nullptr), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "ZoltDevice::write(81, 4) null input buffer"));
}

}  // namespace
