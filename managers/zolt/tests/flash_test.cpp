// The configuration flash through the simulated SPI bridge: the commands on the wire, erase-unit
// choice, a program that reads back, the failure paths, and a new image that the unit boots.
#include "flash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zeda/sim.h"
#include "zolt_device.hpp"
#include "zolt_test_support.hpp"

namespace {

constexpr int unit_id = 1;  // the default world: a service without a unit, then the unit
using bytes = std::vector<std::uint8_t>;

// The SPI commands of the trace: the bytes sent between chip select 1 and chip select 0.
std::vector<bytes> spi_commands() {
  // Walks the trace until the simulator reports no further entry. A write of 1 to 0x804 opens a
  // new command and any other value closes it; writes to 0x80C append their low byte while one is
  // open. An exchange without data still leaves an empty command, which some tests below rely on.
  std::vector<bytes> commands;
  bool selected = false;
  zeda_sim_trace_entry entry{};
  for (std::size_t i = 0; zeda_sim_trace_get(i, &entry) == 0; ++i) {
    if (entry.op != ZEDA_SIM_OP_WRITE) continue;
    if (entry.address == 0x804) {
      selected = entry.value == 1;
      if (selected) commands.emplace_back();
    } else if (entry.address == 0x80C && selected) {
      commands.back().push_back(static_cast<std::uint8_t>(entry.value));
    }
  }
  return commands;
}

// Without the status polls that interleave with erases and programs.
std::vector<bytes> spi_commands_without_polls() {
  auto commands = spi_commands();
  // The number of polls depends on timing, so they can't be part of an exact comparison. The check
  // for an empty command guards c[0].
  std::erase_if(commands,
                [](const bytes& c) { return !c.empty() && (c[0] == 0x05 || c[0] == 0x70); });
  return commands;
}

// The address goes out as three bytes, highest first: 0x345678 becomes 34 56 78. Bits above 23
// have no place in the command and are lost.
bytes with_address(std::uint8_t command, std::uint32_t address) {
  return {command, static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes data(n);
  // i * 7 alone repeats after 256 bytes, which would make all full pages alike and hide a page
  // written to the wrong place. The i / 251 term shifts the sequence, so byte 256 is seed + 1
  // where byte 0 is seed.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return data;
}

// Goes through the simulator's test bench instead of read_flash, so a write is checked without
// relying on the read path.
bytes flash_contents(std::uint32_t address, std::size_t n) {
  bytes data(n);
  EXPECT_EQ(zeda_sim_tb_flash_read(unit_id, address, data.data(), n), 0);
  return data;
}

// A fresh default world and a bare connection to its unit.
class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zeda_sim_load_world(nullptr), 0) << zeda_sim_last_error();
    const auto paths = list_devices();
    ASSERT_EQ(paths.size(), 1u);
    auto opened = open(paths.front());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    h = std::move(*opened);
    // Done last, so that neither the trace nor the log holds anything from listing and opening the
    // device.
    zeda_sim_trace_clear();
    logs.clear();
  }

  // Declared ahead of the connection and therefore destroyed after it, so the log is still being
  // captured while the connection closes.
  zolt_test::log_capture logs;  // quiet, and the lines at hand
  handler_ptr h{nullptr, close_driver_connection};
};

struct EraseCase {
  const char* name;
  std::int32_t address;
  std::size_t length;
  std::uint8_t erase_command;
  std::uint32_t erase_unit;
};

void PrintTo(const EraseCase& c, std::ostream* out) { *out << c.name; }

class EraseUnitTest : public FlashTest, public ::testing::WithParamInterface<EraseCase> {};

// The exact commands: RESET MEMORY, each erase after WRITE ENABLE, each page after WRITE ENABLE.
TEST_P(EraseUnitTest, ErasesTheWholeUnitsThenProgramsPageByPage) {
  const auto& c = GetParam();
  const auto data = pattern(c.length, 3);
  xdma_flash::write_flash(*h, c.address, data);

  // The expected commands use the address cut to 24 bits, as the wire does: 0x1300000 becomes
  // 0x300000.
  const auto start = static_cast<std::uint32_t>(c.address) & 0xFFFFFF;
  std::vector<bytes> expected{{0x99}};
  // Erases are listed before the first page, one for each unit begun. 36 KiB in 32 KiB units gives
  // two, at 0x308000 and 0x310000. A length of 0 skips both loops and leaves just the reset.
  for (std::size_t offset = 0; offset < c.length; offset += c.erase_unit) {
    expected.push_back({0x06});
    expected.push_back(with_address(c.erase_command, start + static_cast<std::uint32_t>(offset)));
  }
  for (std::size_t offset = 0; offset < c.length; offset += 256) {
    expected.push_back({0x06});
    // The last page carries only what is left: 300 bytes go out as pages of 256 and 44, without
    // padding.
    const std::size_t length = std::min<std::size_t>(256, c.length - offset);
    auto page = with_address(0x02, start + static_cast<std::uint32_t>(offset));
    page.resize(4 + length);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), length, page.begin() + 4);
    expected.push_back(page);
  }
  EXPECT_EQ(spi_commands_without_polls(), expected);

  EXPECT_EQ(flash_contents(start, c.length), data);
  // The rest of the last erased unit is erased.
  const std::size_t units = (c.length + c.erase_unit - 1) / c.erase_unit;
  // Rounding up to whole units shows how far the erase reaches beyond the data. For 36 KiB that is
  // 2 * 32768 - 36864 = 28672 bytes, which must read as 0xFF.
  const std::size_t tail = units * c.erase_unit - c.length;
  EXPECT_EQ(flash_contents(start + static_cast<std::uint32_t>(c.length), tail), bytes(tail, 0xFF));
}

// The alignment of the start address picks the unit: 0x300000 fits 64 KiB, 0x308000 only 32 KiB
// and 0x301000 only 4 KiB. The choice holds for the whole write, so the 100 KiB case uses 25 small
// sectors even after it passes the 64 KiB boundary at 0x310000.
INSTANTIATE_TEST_SUITE_P(
    Units, EraseUnitTest,
    ::testing::Values(EraseCase{"Block64KiB", 0x300000, 100, 0xD8, 0x10000},
                      EraseCase{"TwoBlocks32KiB", 0x308000, 36 * 1024, 0x52, 0x8000},
                      EraseCase{"Sectors4KiBThroughout", 0x301000, 100 * 1024, 0x20, 0x1000},
                      EraseCase{"LastPageShort", 0x3F0000, 300, 0xD8, 0x10000},
                      EraseCase{"Nothing", 0x300000, 0, 0xD8, 0x10000},
                      EraseCase{"AddressAbove16MiBLosesHighBits", 0x1300000, 300, 0xD8, 0x10000}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FlashTest, EmptyWriteSendsOnlyTheResetAndLogsTheThreeLines) {
  xdma_flash::write_flash(*h, 0x300000, {});
  // Compared with the polls left in, so this also shows that no status is polled when there is
  // nothing to erase or program. The log lines print the address in hex without a prefix.
  EXPECT_EQ(spi_commands(), std::vector<bytes>{{0x99}});
  EXPECT_EQ(logs.lines().size(), 3u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Erasing 0 bytes to flash at address 300000"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Writing 0 bytes to flash at address 300000"));
  EXPECT_TRUE(
      logs.has(spdlog::level::debug, "Finished writing 0 bytes to flash at address 300000"));
}

class MisalignedTest : public FlashTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(MisalignedTest, ThrowsAfterTheResetBeforeAnyOtherCommand) {
  const auto before = flash_contents(0x300000, 0x2000);
  try {
    // 0x300100 is not a multiple of 4 KiB, the smallest erase unit. The exception comes for length
    // 0 as well as 100, so the address is checked even when no byte would be written.
    xdma_flash::write_flash(*h, 0x300100, pattern(GetParam(), 9));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid address for erase");
  }
  EXPECT_EQ(spi_commands(), std::vector<bytes>{{0x99}});
  EXPECT_EQ(flash_contents(0x300000, 0x2000), before);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MisalignedTest, ::testing::Values(0, 100));

TEST_F(FlashTest, ReadSendsTheAddressAndReturnsTheBytes) {
  const auto data = pattern(1000, 5);
  ASSERT_EQ(zeda_sim_tb_flash_write(unit_id, 0x345678, data.data(), data.size()), 0);
  zeda_sim_trace_clear();
  EXPECT_EQ(xdma_flash::read_flash(*h, 0x12345678, 1000), data);  // bits above 23 are dropped
  const auto commands = spi_commands();
  ASSERT_EQ(commands.size(), 1u);
  // Each byte read needs one byte sent to clock it in: 4 for the command and address plus 1000
  // zeros.
  ASSERT_EQ(commands[0].size(), 1004u);
  EXPECT_EQ(bytes(commands[0].begin(), commands[0].begin() + 4), with_address(0x03, 0x345678));
  EXPECT_TRUE(
      std::all_of(commands[0].begin() + 4, commands[0].end(), [](auto b) { return b == 0; }));
}

TEST_F(FlashTest, ReadOfNothingSendsOnlyTheCommand) {
  EXPECT_TRUE(xdma_flash::read_flash(*h, 0x300000, 0).empty());
  EXPECT_EQ(spi_commands(), std::vector<bytes>{with_address(0x03, 0x300000)});
}

TEST_F(FlashTest, NegativeReadLengthIsRefusedBeforeAnythingIsSent) {
  EXPECT_THROW(xdma_flash::read_flash(*h, 0x300000, -1), std::invalid_argument);
  // The length is checked before the chip is selected, so a refused read leaves no access behind.
  EXPECT_EQ(zeda_sim_trace_count(), 0u);
}

struct TimeoutCase {
  const char* name;
  const char* fault;
  const char* exception;
  const char* log_line;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class FlashTimeoutTest : public FlashTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(FlashTimeoutTest, GivesUpWithTheErrorLine) {
  const auto& c = GetParam();
  // The fault stretches one kind of operation so that its wait runs out. The write covers 600
  // bytes, so both an erase and a page program are needed to finish it.
  ASSERT_GE(zeda_sim_add_fault(unit_id, c.fault), 0) << zeda_sim_last_error();
  try {
    xdma_flash::write_flash(*h, 0x300000, pattern(600, 2));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.exception);
  }
  EXPECT_TRUE(logs.has(spdlog::level::err, c.log_line));
}

// For a page program the exception speaks of a write while the log names the page program, which
// is why each case holds two texts.
INSTANTIATE_TEST_SUITE_P(
    Waits, FlashTimeoutTest,
    ::testing::Values(TimeoutCase{"Erase", R"({"op": "slow_erase", "ms": 3000})",
                                  "Timeout waiting for erase", "Timeout waiting for erase"},
                      TimeoutCase{"PageProgram", R"({"op": "slow_program", "us": 1000000})",
                                  "Timeout waiting for write", "Timeout waiting for page program"}),
    [](const auto& test) { return std::string(test.param.name); });

// A bridge whose status bits never come: the exchange gives up and leaves the chip deselected.
TEST_F(FlashTest, SilentBridgeFailsAndDeselects) {
  ASSERT_GE(zeda_sim_add_fault(unit_id, R"({"op": "read_value", "address": "0x810", "value": 0,
                                           "count": "always"})"),
            0)
      << zeda_sim_last_error();
  const bytes command{0x9F};
  // The inner handler checks the message and rethrows, so EXPECT_THROW still sees the type and
  // also fails when nothing is thrown.
  EXPECT_THROW(
      {
        try {
          transfer_cmd(*h, command);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "SPI bridge timed out waiting for the transmitter");
          throw;
        }
      },
      std::runtime_error);
  // Starts as selected, so the final check can pass only on a value the simulator has written.
  std::uint32_t chip_select = 1;
  ASSERT_EQ(zeda_sim_tb_peek(unit_id, 0x804, &chip_select), 0);
  EXPECT_EQ(chip_select, 0u);
}

TEST_F(FlashTest, EmptyExchangeOnlySelectsAndDeselects) {
  EXPECT_TRUE(transfer_cmd(*h, {}).empty());
  // One command with no bytes: the chip was selected and released, and nothing was sent between.
  EXPECT_EQ(spi_commands(), std::vector<bytes>{bytes{}});
}

// Through the device: a program over old contents reads back, and a new image in the rhs slot is
// what the unit runs after a reboot into "rhs".
class DeviceFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zeda_sim_load_world(nullptr), 0) << zeda_sim_last_error();
    const auto paths = ZoltDevice::list_devices();
    ASSERT_EQ(paths.size(), 1u);
    device = std::make_unique<ZoltDevice>(paths.front());
  }
  zolt_test::log_capture logs;
  std::unique_ptr<ZoltDevice> device;
};

TEST_F(DeviceFlashTest, ProgramReadsBack) {
  const bytes old(8192, 0x00);  // programming alone could not turn these bits back on
  ASSERT_EQ(zeda_sim_tb_flash_write(unit_id, 0xE00000, old.data(), old.size()), 0);
  const auto data = pattern(5000, 11);
  device->write_flash(0xE00000, data);
  EXPECT_EQ(device->read_flash(0xE00000, 5000), data);
  // These 64 bytes lie past the new data but inside the 8192 old zeros. They read 0xFF because the
  // erase covers whole units, so whatever shares a unit with the written data is lost.
  EXPECT_EQ(device->read_flash(0xE00000 + 5000, 64), bytes(64, 0xFF));
  EXPECT_THROW(device->read_flash(0xE00000, -5), std::invalid_argument);
}

TEST_F(DeviceFlashTest, RebootRunsTheNewlyProgrammedImage) {
  const std::string descriptor =
      R"({"kind": "normal", "status_text": "Build: 2025-06-30\nTarget: rhs\nGit: zolt-7 -1-gfeed\n"})";
  // The image is the four letters, the descriptor's length in four bytes with the lowest first,
  // and then the descriptor text. The length must match the text exactly, as it is taken from
  // descriptor.size().
  bytes image{'Z', 'S', 'I', 'M'};
  const auto n = static_cast<std::uint32_t>(descriptor.size());
  for (int shift = 0; shift < 32; shift += 8)
    image.push_back(static_cast<std::uint8_t>(n >> shift));
  image.insert(image.end(), descriptor.begin(), descriptor.end());

  device->write_flash(0x700000, image);
  EXPECT_EQ(device->read_flash(0x700000, static_cast<std::int32_t>(image.size())), image);
  // The image is picked up by the reboot into "rhs", so it has to be written to that slot
  // beforehand.
  ASSERT_EQ(device->reboot("rhs"), 0);
  // The status is built from the new image's text: its Target line appears as Mode, and the Git
  // line "zolt-7 -1-gfeed" is cut at the space to give Version "zolt-7".
  EXPECT_EQ(device->get_status(),
            R"({"Build": "2025-06-30","Mode": "rhs","Version": "zolt-7","Expander": false})");
}

}  // namespace
