// Transfers against the data generator: waiting for data at a finite rate, overflow showing as
// a gap, and the faults that change how a transfer ends.
#include <fmt/format.h>

#include <ostream>

#include "sim_test_support.hpp"

namespace zeda::sim::test {
namespace {

constexpr size_t block_size = 16384;

struct transfer_result {
  CFRunLoopRunResult run = kCFRunLoopRunFinished;
  completion_record completion;
};

transfer_result transfer(const connection& link, uint8_t* data, double timeout = 5) {
  transfer_result result;
  thread_port port;
  EXPECT_EQ(link.prepare(data, block_size), kIOReturnSuccess);
  EXPECT_EQ(link.arm(port.name(), &completion_record::callout, &result.completion),
            kIOReturnSuccess);
  link.start();
  result.run = CFRunLoopRunInMode(kCFRunLoopDefaultMode, timeout, true);
  link.stop();
  EXPECT_EQ(link.release(), kIOReturnSuccess);
  return result;
}

TEST(transfer, waits_for_the_generator_at_a_finite_rate) {
  // 16384 bytes at 160 KB/s: the block is complete about 0.1 s after acquisition starts.
  world_guard world(R"({"thunderbolt": {"services": [{"unit": {"data": {"rate": 160000}}}]}})");
  connection link;
  ASSERT_TRUE(link.open());
  EXPECT_EQ(link.read(0x1484), 0u);
  ASSERT_EQ(link.write(0x1404, 0x2), kIOReturnSuccess);  // wire-in 0x00 bit 1: acquisition on
  EXPECT_EQ(link.read(0x148C).value() & 1, 1u);

  auto data = make_block(block_size);
  auto result = transfer(link, data.get());
  EXPECT_EQ(result.run, kCFRunLoopRunHandledSource);
  EXPECT_EQ(result.completion.result, kIOReturnSuccess);
  for (size_t i = 0; i < block_size / 8; ++i) ASSERT_EQ(word_at(data.get(), i), i) << i;

  // The next block goes on where this one ended.
  result = transfer(link, data.get());
  EXPECT_EQ(result.run, kCFRunLoopRunHandledSource);
  EXPECT_EQ(word_at(data.get(), 0), block_size / 8);

  ASSERT_EQ(link.write(0x1404, 0), kIOReturnSuccess);
  EXPECT_TRUE(wait_until([&] { return (link.read(0x148C).value() & 1) == 0; }));
}

TEST(transfer, words_lost_to_a_full_fifo_show_as_a_gap_and_set_the_overflow) {
  world_guard world(
      R"({"thunderbolt": {"services": [{"unit": {"data": {"fifo_bytes": 16384}}}]}})");
  connection link;
  ASSERT_TRUE(link.open());
  ASSERT_EQ(zeda_sim_tb_fill(0, 16384 + 800), 0);  // 100 words more than the FIFO holds
  EXPECT_EQ(link.read(0x1010), 1u);
  EXPECT_EQ(link.read(0x1484), 16384u / 2);

  auto data = make_block(block_size);
  ASSERT_EQ(transfer(link, data.get()).completion.result, kIOReturnSuccess);
  EXPECT_EQ(word_at(data.get(), block_size / 8 - 1), block_size / 8 - 1);

  ASSERT_EQ(zeda_sim_tb_fill(0, block_size), 0);
  ASSERT_EQ(transfer(link, data.get()).completion.result, kIOReturnSuccess);
  EXPECT_EQ(word_at(data.get(), 0), block_size / 8 + 100);  // the lost words are missing

  // Clearing the overflow through 0x100C empties the FIFO.
  ASSERT_EQ(link.write(0x100C, 1), kIOReturnSuccess);
  EXPECT_EQ(link.read(0x1010), 0u);
  ASSERT_EQ(link.write(0x100C, 0), kIOReturnSuccess);
  EXPECT_EQ(link.read(0x1484), 0u);
}

// Faults on how a transfer ends and on what the channel's registers read afterwards.
struct ending_case {
  const char* name;
  const char* fault;
  IOReturn completion;
  uint32_t status;       // 0x1044 after the transfer
  uint32_t descriptors;  // 0x1048
};

// A case prints as its name, which keeps pointer bytes out of the listed test names.
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class transfer_ending : public ::testing::TestWithParam<ending_case> {};

TEST_P(transfer_ending, reports_as_injected) {
  world_guard world(fmt::format(R"({{"thunderbolt": {{"services": [{{"unit": {{
      "data": {{"rate": "max"}}, "running_at_power_up": true, "faults": [{}]}}}}]}}}})",
                                GetParam().fault));
  connection link;
  ASSERT_TRUE(link.open());
  auto data = make_block(block_size);
  auto result = transfer(link, data.get());
  EXPECT_EQ(result.run, kCFRunLoopRunHandledSource);
  EXPECT_EQ(result.completion.result, GetParam().completion);
  EXPECT_EQ(link.xdma_read(0x1044), GetParam().status);
  EXPECT_EQ(link.xdma_read(0x1048), GetParam().descriptors);
}

INSTANTIATE_TEST_SUITE_P(
    cases, transfer_ending,
    ::testing::Values(ending_case{"timeout", R"({"op": "completion"})", kIOReturnTimeout, 0, 0},
                      ending_case{"other_code", R"({"op": "completion", "code": "0xE00002BC"})",
                                  kIOReturnError, 0, 0},
                      ending_case{"status_2",
                                  R"({"op": "read_value", "selector": 2, "address": "0x1044",
                                    "value": 2})",
                                  kIOReturnSuccess, 2, 1},
                      ending_case{"no_descriptor",
                                  R"({"op": "read_value", "selector": 2, "address": 4168,
                                         "value": 0})",
                                  kIOReturnSuccess, 6, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(transfer, refused_selectors_and_an_unplugged_unit_fail_their_calls) {
  world_guard world(R"({"thunderbolt": {"services": [{"unit": {"faults": [
      {"op": "selector", "selector": 5, "code": "0xE00002BD"},
      {"op": "selector", "selector": 0, "address": "0x1484", "skip": 1, "count": 2}]}}]}})");
  connection link;
  ASSERT_TRUE(link.open());
  auto data = make_block(block_size);
  EXPECT_EQ(link.prepare(data.get(), block_size), kIOReturnNoMemory);
  EXPECT_EQ(link.prepare(data.get(), block_size), kIOReturnSuccess);  // once only
  EXPECT_EQ(link.release(), kIOReturnSuccess);

  EXPECT_TRUE(link.read(0x1484).has_value());
  EXPECT_EQ(link.read(0x1484).error(), kIOReturnError);
  EXPECT_EQ(link.read(0x1484).error(), kIOReturnError);
  EXPECT_TRUE(link.read(0x1484).has_value());
  EXPECT_TRUE(link.read(0x1488).has_value());

  ASSERT_EQ(zeda_sim_tb_remove_service(0), 0);
  EXPECT_EQ(link.read(0x1488).error(), kIOReturnNotAttached);
  EXPECT_TRUE(matching_services().empty());
}

}  // namespace
}  // namespace zeda::sim::test
