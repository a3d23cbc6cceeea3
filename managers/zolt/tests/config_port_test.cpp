// The Neuropixels firmware's configuration access port, driven directly on a connection.
#include "config_port.hpp"

#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;

// Calls the configuration port functions on a bare connection, without a ZoltDevice, and compares
// the register traffic with exact lists. A command goes word by word into 0x1500 and starts with 1
// in 0x150C; a read puts its word count in 0x1508, starts with 2 in 0x150C and collects from
// 0x1504. Completion is polled in 0x1510 first, then in the control register 0x150C. Simulator
// faults force the timeouts. This value is given to the simulated unit and expected back from it.
constexpr std::uint32_t idcode = 0x0362D093;

class zolt_config_port : public sim_test {
 protected:
  void SetUp() override {
    json unit = np_unit();
    unit["idcode"] = idcode;
    load(world_with_unit(unit));
    auto opened = open("ID : 0x903410ee:1");
    ASSERT_TRUE(opened) << opened.error();
    h = std::move(*opened);
    // Opening has register accesses of its own; clearing them lets the tests compare complete
    // lists.
    zeda_sim_trace_clear();
  }
  std::vector<access_pair> writes() { return accesses(ZEDA_SIM_OP_WRITE); }

  // Empty until SetUp has opened the unit. A unique_ptr does not call its deleter on null, so a
  // failed open closes nothing.
  handler_ptr h{nullptr, close_driver_connection};
};

TEST_F(zolt_config_port, read_id_test_reads_the_idcode) {
  auto id = zeda::read_id_test(*h);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, idcode);
  std::vector<access_pair> expected;
  for (std::uint32_t word :
       {0xFFFFFFFFu, 0xAA995566u, 0x20000000u, 0x20000000u, 0x28018001u, 0x20000000u}) {
    expected.emplace_back(0x1500, word);
  }
  // The command must be started before the read is set up: one word is requested next, then the
  // read is started.
  expected.emplace_back(0x150C, 1);
  expected.emplace_back(0x1508, 1);
  expected.emplace_back(0x150C, 2);
  EXPECT_EQ(writes(), expected);
  // The last access fetches the word itself, after the polling is over.
  EXPECT_EQ(reads().back(), 0x1504u);
}

TEST_F(zolt_config_port, polls_end_at_once_when_the_port_is_done) {
  // The port reports done and an idle control register from the first read on.
  add_fault({{"op", "read_value"}, {"address", "0x1510"}, {"value", 1}, {"count", "always"}});
  add_fault({{"op", "read_value"}, {"address", "0x150C"}, {"value", 0}, {"count", "always"}});
  EXPECT_TRUE(zeda::poll_SR_done_bit(*h));
  // A finished port costs a single read; no further poll follows.
  EXPECT_EQ(reads(), std::vector<std::uint32_t>{0x1510});

  // An empty sequence still starts the port.
  zeda_sim_trace_clear();
  ASSERT_TRUE(zeda::send_command_sequence(*h, {}, false));
  EXPECT_EQ(writes(), (std::vector<access_pair>{{0x150C, 1}}));
  EXPECT_EQ(reads(), (std::vector<std::uint32_t>{0x1510, 0x150C}));

  zeda_sim_trace_clear();
  const std::uint32_t words[] = {1, 2};
  // With true as the last argument, the function returns right after starting the port, hence no
  // reads at all.
  ASSERT_TRUE(zeda::send_command_sequence(*h, words, true));
  EXPECT_EQ(writes(), (std::vector<access_pair>{{0x1500, 1}, {0x1500, 2}, {0x150C, 1}}));
  EXPECT_TRUE(reads().empty());

  zeda_sim_trace_clear();
  // A count of 0 still starts a read and waits for both polls, but 0x1504 is never touched.
  auto none = zeda::read_data_sequence(*h, 0);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(writes(), (std::vector<access_pair>{{0x1508, 0}, {0x150C, 2}}));
  EXPECT_EQ(reads(), (std::vector<std::uint32_t>{0x1510, 0x150C}));
}

TEST_F(zolt_config_port, polls_give_up_after_100_reads) {
  add_fault({{"op", "icap_stuck"}, {"count", "always"}});
  const std::uint32_t words[] = {0x20000000};
  // Succeeds although the port is stuck, because without waiting nothing looks at the result.
  ASSERT_TRUE(zeda::send_command_sequence(*h, words, true));
  zeda_sim_trace_clear();
  EXPECT_FALSE(zeda::poll_SR_done_bit(*h));
  // Exactly 100 polls, so the limit is a number of reads and not a time.
  EXPECT_EQ(reads(), std::vector<std::uint32_t>(100, 0x1510));

  auto sent = zeda::send_command_sequence(*h, words, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "write done timeout");
  auto read = zeda::read_data_sequence(*h, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read done timeout");
  auto id = zeda::read_id_test(*h);
  ASSERT_FALSE(id);
  // The sequence fails in its command half, so the read is not reached and the write's error text
  // is passed on.
  EXPECT_EQ(id.error(), "write done timeout");
}

TEST_F(zolt_config_port, a_control_bit_that_stays_set) {
  struct control_case {
    std::uint32_t control;
    std::uint32_t mask;
    bool clear;
  };
  // Only the masked bits count: 3 & 2 is still set and times out, while 3 & 4 is 0 and ends after
  // one read.
  for (const auto& c : std::vector<control_case>{{1, 1, false}, {3, 2, false}, {3, 4, true}}) {
    const int fault = add_fault(
        {{"op", "read_value"}, {"address", "0x150C"}, {"value", c.control}, {"count", "always"}});
    zeda_sim_trace_clear();
    EXPECT_EQ(zeda::poll_CR_bit_clear(*h, c.mask), c.clear);
    EXPECT_EQ(reads().size(), c.clear ? 1u : 100u);
    // Removed by its number so that the next round reads its own forced value.
    ASSERT_EQ(zeda_sim_remove_fault(fault), 0);
  }

  // Bit 0 is the one a command waits for and bit 1 the one a read waits for, hence 1 here and 2
  // below. The done poll passes in both cases, so the error names the control register.
  add_fault({{"op", "read_value"}, {"address", "0x150C"}, {"value", 1}, {"count", "always"}});
  auto sent = zeda::send_command_sequence(*h, {}, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "write CR bit clear timeout");
  // The forced 1 has to go first, as it would leave bit 1 clear and the read would not time out on
  // it.
  ASSERT_EQ(zeda_sim_clear_faults(unit_id), 0);
  add_fault({{"op", "read_value"}, {"address", "0x150C"}, {"value", 2}, {"count", "always"}});
  auto read = zeda::read_data_sequence(*h, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read CR bit clear timeout");
}

TEST_F(zolt_config_port, icap_boot_sends_wbstar_and_iprog_without_waiting) {
  ASSERT_TRUE(zeda::icap_boot(*h, 0x300000));
  std::vector<access_pair> expected;
  // The fifth word is the address handed to icap_boot; the others do not depend on it.
  for (std::uint32_t word : {0xFFFFFFFFu, 0xAA995566u, 0x20000000u, 0x30020001u, 0x300000u,
                             0x30008001u, 0x0000000Fu, 0x20000000u}) {
    expected.emplace_back(0x1500, word);
  }
  expected.emplace_back(0x150C, 1);
  EXPECT_EQ(writes(), expected);
  // No polling follows the start, unlike a command that waits for completion.
  EXPECT_TRUE(reads().empty());
  auto iprog = accesses(ZEDA_SIM_OP_IPROG);
  ASSERT_EQ(iprog.size(), 1u);
  // The simulator records the reboot with the address it was given, which shows that the sequence
  // was understood and not merely sent.
  EXPECT_EQ(iprog.front().first, 0x300000u);
}

}  // namespace
