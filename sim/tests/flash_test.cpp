// The SPI NOR flash behind the bridge registers, driven byte by byte as the host does.
#include <span>

#include "sim_test_support.hpp"

namespace zeda::sim::test {
namespace {

class flash_test : public ::testing::Test {
 protected:
  // One exchange with chip select around it: every byte waits for the transmitter, then for the
  // received byte.
  std::vector<uint8_t> exchange(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> received;
    link_.write(0x804, 1);
    for (uint8_t byte : bytes) {
      EXPECT_TRUE(wait_until([&] { return (link_.read(0x810).value() & 1) != 0; }));
      link_.write(0x80C, byte);
      EXPECT_TRUE(wait_until([&] { return (link_.read(0x810).value() & 2) != 0; }));
      received.push_back(static_cast<uint8_t>(link_.read(0x80C).value()));
    }
    link_.write(0x804, 0);
    return received;
  }
  std::vector<uint8_t> exchange(std::initializer_list<uint8_t> bytes) {
    return exchange(std::span<const uint8_t>(bytes.begin(), bytes.size()));
  }

  std::vector<uint8_t> read(uint32_t address, size_t length) {
    std::vector<uint8_t> command{0x03, static_cast<uint8_t>(address >> 16),
                                 static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    command.resize(4 + length);
    auto received = exchange(command);
    return {received.begin() + 4, received.end()};
  }
  uint8_t status() { return exchange({0x05, 0, 0, 0})[3]; }
  bool wait_idle() {
    return wait_until([&] { return (status() & 1) == 0; });
  }

  world_guard world_{R"({"thunderbolt": {"services": [{"unit": {}}]}})"};
  connection link_;
};

TEST_F(flash_test, reads_the_image_written_at_power_up) {
  ASSERT_TRUE(link_.open());
  auto header = read(0x300000, 4);
  EXPECT_EQ(std::string(header.begin(), header.end()), "ZSIM");
  EXPECT_EQ(read(0x310000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(exchange({0x9F, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0x01, 0x02, 0x19}));
}

TEST_F(flash_test, erase_needs_write_enable_and_erases_the_whole_unit) {
  ASSERT_TRUE(link_.open());
  exchange({0x20, 0x30, 0x00, 0x00});  // no WRITE ENABLE: ignored
  EXPECT_EQ(status() & 1, 0);
  EXPECT_EQ(read(0x300000, 1)[0], 'Z');

  exchange({0x06});
  EXPECT_EQ(status() & 2, 2);          // write enable latch
  exchange({0xD8, 0x30, 0x12, 0x34});  // any address in the 64 KiB block
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status() & 2, 0);
  EXPECT_EQ(read(0x300000, 4), (std::vector<uint8_t>(4, 0xFF)));
}

TEST_F(flash_test, page_program_ands_and_wraps_inside_the_page) {
  ASSERT_TRUE(link_.open());
  exchange({0x06});
  exchange({0x02, 0x12, 0x00, 0xFE, 0xF0, 0x3C, 0x55});  // 0x1200FE, 0x1200FF, then 0x120000
  ASSERT_TRUE(wait_idle());
  exchange({0x06});
  exchange({0x02, 0x12, 0x00, 0xFE, 0x0F});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read(0x1200FE, 2), (std::vector<uint8_t>{0x00, 0x3C}));
  EXPECT_EQ(read(0x120000, 1)[0], 0x55);
}

TEST_F(flash_test, slow_erase_keeps_write_in_progress) {
  ASSERT_TRUE(link_.open());
  ASSERT_GE(zeda_sim_add_fault(0, R"({"op": "slow_erase", "ms": 400})"), 0);
  exchange({0x06});
  exchange({0x20, 0x00, 0x10, 0x00});
  EXPECT_EQ(status() & 1, 1);
  EXPECT_EQ(exchange({0x70, 0, 0, 0})[3] & 0x80, 0);  // flag status: not ready
  // A command other than a status read is ignored while the erase runs.
  exchange({0x06});
  EXPECT_EQ(status() & 2, 0);
  ASSERT_TRUE(wait_idle());
}

}  // namespace
}  // namespace zeda::sim::test
