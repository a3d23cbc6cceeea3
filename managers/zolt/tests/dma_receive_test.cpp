// One-chunk DMA receive: the transfer's steps in the trace, and every error text it can give.
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "driver_link.hpp"
#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;

// The cast keeps the 32 bits and makes the value negative: 3758097084 - 4294967296 = -536870212,
// which is the number the expected error texts below carry.
constexpr int io_error = static_cast<int>(0xE00002BC);  // kIOReturnError

// The generator's words: word k holds k, 8 bytes little-endian.
std::uint64_t word_at(const unsigned char* block, std::size_t index) {
  // Copying into a local avoids reading through a cast pointer. The bytes are taken in the host's
  // order, so the comparison with the generator's little-endian words relies on a little-endian
  // host.
  std::uint64_t word = 0;
  std::memcpy(&word, block + 8 * index, sizeof word);
  return word;
}

// Compares whole words only: a remainder of size % 8 bytes is not looked at, and a size below 8
// gives true without reading anything.
bool holds_words_from(const unsigned char* block, std::size_t size, std::uint64_t first) {
  for (std::size_t i = 0; i < size / 8; ++i) {
    if (word_at(block, i) != first + i) return false;
  }
  return true;
}

TEST(zolt_dma_block, a_freed_block_serves_the_next_block_of_its_size) {
  unsigned char* first = allocate_aligned_block(65536);
  free_aligned_block(first);
  unsigned char* again = allocate_aligned_block(65536);
  // The second block may equal the first only because the first was freed. From here on it is
  // held, so the third request must get a different address.
  EXPECT_EQ(again, first);
  unsigned char* other = allocate_aligned_block(65536);
  unsigned char* larger = allocate_aligned_block(1 << 20);
  for (unsigned char* block : {again, other, larger}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % block_alignment, 0u);
  }
  EXPECT_NE(other, again);
  std::memset(larger, 0xA5, 1 << 20);  // the whole block is usable
  for (unsigned char* block : {again, other, larger}) free_aligned_block(block);
}

// A stream that changes its chunk size leaves many blocks of the old size behind: they must not
// keep the blocks of the new size from being reused.
TEST(zolt_dma_block, blocks_of_an_old_size_make_way_for_the_current_size) {
  std::vector<unsigned char*> small;
  // All 200 blocks are held at once before the first is freed, so they are distinct and go back
  // together: 200 * 16384 = 3276800 bytes of the old size.
  for (int i = 0; i < 200; ++i) small.push_back(allocate_aligned_block(16384));
  for (unsigned char* block : small) free_aligned_block(block);

  // A size no other test takes, so that no block of it is cached yet.
  unsigned char* large = allocate_aligned_block(1 << 19);
  large[12345] = 0x5A;  // a fresh block from the C library would not hold this
  free_aligned_block(large);
  unsigned char* again = allocate_aligned_block(1 << 19);
  EXPECT_EQ(again, large);
  EXPECT_EQ(again[12345], 0x5A);
  free_aligned_block(again);
}

TEST(zolt_dma_block, a_block_is_handed_out_once_until_it_is_freed) {
  // Mirrors the blocks that are currently out. insert reports false for an address already
  // present, so a block handed out twice fails at once. Each round takes 100 and returns 50, which
  // leaves 50, 100, 150 and finally 200 held.
  std::set<unsigned char*> held;
  for (int round = 0; round < 4; ++round) {
    std::vector<unsigned char*> taken;
    for (int i = 0; i < 100; ++i) {
      unsigned char* block = allocate_aligned_block(65536);
      EXPECT_TRUE(held.insert(block).second);
      taken.push_back(block);
    }
    // Every other block goes back; the rest stay held into the next round.
    for (std::size_t i = 0; i < taken.size(); i += 2) {
      // The address leaves the set along with the free, so a later round may get the same block
      // again without counting as a duplicate.
      held.erase(taken[i]);
      free_aligned_block(taken[i]);
    }
  }
  for (unsigned char* block : held) free_aligned_block(block);
}

class zolt_dma_receive : public sim_test {
 protected:
  void SetUp() override {
    load_default();
    auto opened = open("ID : 0x903410ee:1");
    ASSERT_TRUE(opened) << opened.error();
    h = std::move(*opened);
    // Opening a device makes its own register accesses. They are dropped here so that the tests
    // can compare the trace of a receive from its first entry.
    zeda_sim_trace_clear();
  }
  // The assertion returns from this helper only, so a failed fill marks the test as failed but
  // does not end its body.
  void fill(std::uint64_t bytes) { ASSERT_EQ(zeda_sim_tb_fill(unit_id, bytes), 0); }

  std::string receive_error(unsigned long size = 0) {
    auto received = receive(*h, size);
    EXPECT_FALSE(received);
    // A receive that wrongly succeeds yields a marker text instead of a call to error() on an
    // expected that holds a value, which would be undefined. The caller's comparison then fails
    // with something readable.
    return received ? std::string("(received)") : received.error();
  }

  handler_ptr h{nullptr, close_driver_connection};
};

TEST_F(zolt_dma_receive, a_chunk_arrives_whole_in_an_aligned_block) {
  // Two chunks are queued so that the second receive at the end of this test has data of its own.
  fill(2 * 65536);
  auto received = receive(*h, 0);
  ASSERT_TRUE(received) << received.error();
  auto& [block, size] = *received;
  EXPECT_EQ(size, 65536u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % 16384, 0u);
  EXPECT_TRUE(holds_words_from(block.get(), size, 0));
  EXPECT_EQ(block.get_deleter(), &free_aligned_block);

  // prepare, arm, start, complete, stop, status checks, release.
  std::vector<std::pair<int, std::uint32_t>> steps;
  for (auto& e : trace()) {
    // Dispatch and completion entries are left out of the ordered comparison; the dispatches are
    // counted separately below.
    if (e.op == ZEDA_SIM_OP_DISPATCH || e.op == ZEDA_SIM_OP_COMPLETE) continue;
    // Only register accesses keep their address. The other steps are compared by kind alone, so
    // they get 0.
    const bool addressed =
        e.op == ZEDA_SIM_OP_READ || e.op == ZEDA_SIM_OP_XDMA_READ || e.op == ZEDA_SIM_OP_XDMA_WRITE;
    steps.emplace_back(e.op, addressed ? e.address : 0);
  }
  // The order is the contract: the buffer is prepared and the completion armed before the
  // channel's first write, and the release comes after the channel has been stopped and both
  // status registers read. A release any earlier would give the buffer up while the transfer could
  // still use it.
  const std::vector<std::pair<int, std::uint32_t>> expected{
      {ZEDA_SIM_OP_READ, 0x1484},       {ZEDA_SIM_OP_READ, 0x1008},
      {ZEDA_SIM_OP_PREPARE, 0},         {ZEDA_SIM_OP_ARM, 0},
      {ZEDA_SIM_OP_XDMA_WRITE, 0x1090}, {ZEDA_SIM_OP_XDMA_WRITE, 0x2010},
      {ZEDA_SIM_OP_XDMA_WRITE, 0x1004}, {ZEDA_SIM_OP_XDMA_WRITE, 0x1004},
      {ZEDA_SIM_OP_XDMA_WRITE, 0x1090}, {ZEDA_SIM_OP_XDMA_WRITE, 0x2010},
      {ZEDA_SIM_OP_XDMA_READ, 0x1044},  {ZEDA_SIM_OP_XDMA_READ, 0x1048},
      {ZEDA_SIM_OP_RELEASE, 0}};
  EXPECT_EQ(steps, expected);
  auto engine_writes = accesses(ZEDA_SIM_OP_XDMA_WRITE);
  // The first three writes start the channel and the last three stop it. Address 0x1004 is written
  // last on the way up and first on the way down, so the other two registers change only outside
  // the run.
  EXPECT_EQ(engine_writes, (std::vector<access_pair>{{0x1090, 0xFFFFFE7E},
                                                     {0x2010, 0xFFFFFFFF},
                                                     {0x1004, 0x0AFFFE7F},
                                                     {0x1004, 0},
                                                     {0x1090, 0},
                                                     {0x2010, 0}}));
  EXPECT_EQ(count_op(ZEDA_SIM_OP_DISPATCH), 1u);

  // The next chunk follows on, through a fresh notification port.
  EXPECT_TRUE(h->notification_ports.empty());
  EXPECT_EQ(zeda_sim_live_objects("port"), 0);
  auto next = receive(*h, 0);
  ASSERT_TRUE(next) << next.error();
  // The first chunk held words 0 to 8191, so this one must begin at 65536 / 8 = 8192. A lost or
  // repeated chunk would show in the first word.
  EXPECT_TRUE(holds_words_from(next->first.get(), next->second, 65536 / 8));
  EXPECT_EQ(zeda_sim_live_objects("port"), 0);
}

TEST_F(zolt_dma_receive, an_explicit_size_sets_the_chunk) {
  fill(65536);
  auto received = receive(*h, 1000);
  ASSERT_TRUE(received) << received.error();
  // 1000 lies below the smallest chunk and is raised to 16384 = 2^14. The exponent 14 is what goes
  // to register 0x1008, and the prepared buffer has the same size.
  EXPECT_EQ(received->second, 16384u);
  EXPECT_EQ(accesses(ZEDA_SIM_OP_WRITE), (std::vector<access_pair>{{0x1008, 14}}));
  EXPECT_EQ(accesses(ZEDA_SIM_OP_PREPARE).front().second, 16384u);
}

TEST_F(zolt_dma_receive, no_data_is_refused_after_a_single_read) {
  EXPECT_EQ(receive_error(), "No enough data to read");
  // An empty FIFO ends the receive before the chunk size is read or a buffer prepared, so the
  // count register is the only access.
  EXPECT_EQ(reads(), std::vector<std::uint32_t>{0x1484});
  EXPECT_EQ(zeda_sim_trace_count(), 1u);

  // Bit 31 is not part of the count.
  add_fault({{"op", "read_value"}, {"address", "0x1484"}, {"value", "0x80000000"}});
  zeda_sim_trace_clear();
  EXPECT_EQ(receive_error(), "No enough data to read");
  EXPECT_EQ(zeda_sim_trace_count(), 1u);
}

TEST_F(zolt_dma_receive, less_than_a_chunk_waits_out_the_run_loop) {
  // 1000 bytes are enough to pass the check for an empty FIFO but can't fill a 65536-byte chunk,
  // so the completion never comes. The 3 in the text is Core Foundation's kCFRunLoopRunTimedOut.
  fill(1000);
  EXPECT_EQ(receive_error(), "Run loop result: 3");
  EXPECT_EQ(count_op(ZEDA_SIM_OP_PREPARE), 1u);
  EXPECT_EQ(count_op(ZEDA_SIM_OP_RELEASE), 1u);
  // The last write of the stop sequence is present, so the channel is shut down after a timeout
  // too.
  EXPECT_EQ(accesses(ZEDA_SIM_OP_XDMA_WRITE).back(), (access_pair{0x2010, 0}));
  EXPECT_EQ(zeda_sim_live_objects("port"), 0);
}

TEST_F(zolt_dma_receive, transfer_and_check_errors) {
  struct error_case {
    json fault;
    std::string error;
  };
  // A completion code of 0xE00002D6 has a text of its own, while another code is printed as a
  // signed decimal. Each status check uses one prefix for two failures: a bad value prints that
  // value, and a refused read prints the error code.
  const std::vector<error_case> cases{
      {{{"op", "completion"}, {"code", "0xE00002D6"}}, "Recv transfer timed out"},
      {{{"op", "completion"}, {"code", io_error}}, "Recv transfer error: -536870212"},
      {{{"op", "read_value"}, {"selector", 2}, {"address", "0x1044"}, {"value", 2}},
       "ch_status : 2"},
      {{{"op", "selector"}, {"selector", 2}, {"address", "0x1044"}, {"code", io_error}},
       "ch_status : -536870212"},
      {{{"op", "read_value"}, {"selector", 2}, {"address", "0x1048"}, {"value", 0}},
       "comp_desc_count : 0"},
      {{{"op", "selector"}, {"selector", 2}, {"address", "0x1048"}, {"code", io_error}},
       "comp_desc_count : -536870212"},
  };
  for (const auto& c : cases) {
    // Each case starts without the previous fault and with a full chunk queued, so only its own
    // fault can cause the error.
    ASSERT_EQ(zeda_sim_clear_faults(unit_id), 0);
    fill(65536);
    zeda_sim_trace_clear();
    add_fault(c.fault);
    EXPECT_EQ(receive_error(), c.error) << c.fault.dump();
    EXPECT_EQ(count_op(ZEDA_SIM_OP_RELEASE), 1u) << c.fault.dump();
    EXPECT_EQ(zeda_sim_live_objects("port"), 0);
    (void)receive(*h, 0);  // whatever the fault left in the FIFO
  }
}

TEST_F(zolt_dma_receive, a_refused_arm_neither_starts_nor_stops_the_channel) {
  fill(65536);
  add_fault({{"op", "selector"}, {"selector", 7}, {"code", "0xE00002D6"}});
  // The code 0xE00002D6 is -536870186 as an int. Widened to 64 bits and printed as unsigned it
  // becomes 2^64 - 536870186 = 18446744073172681430.
  EXPECT_EQ(receive_error(), "request completion callback error: 18446744073172681430");
  EXPECT_TRUE(accesses(ZEDA_SIM_OP_XDMA_WRITE).empty());
  // The buffer had been prepared before the arm was refused, so it still has to be released once.
  EXPECT_EQ(count_op(ZEDA_SIM_OP_RELEASE), 1u);
  EXPECT_EQ(zeda_sim_live_objects("port"), 0);
}

TEST_F(zolt_dma_receive, a_refused_prepare_releases_nothing) {
  fill(65536);
  add_fault({{"op", "selector"}, {"selector", 5}, {"code", io_error}});
  EXPECT_EQ(receive_error(), "prepare buffer error: -536870212");
  // Nothing was prepared, so there is nothing to release, and the receive must not go on to arm a
  // completion.
  EXPECT_EQ(count_op(ZEDA_SIM_OP_RELEASE), 0u);
  EXPECT_EQ(count_op(ZEDA_SIM_OP_ARM), 0u);
}

TEST_F(zolt_dma_receive, an_unreadable_count_throws) {
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x1484"}, {"code", io_error}});
  // A refused read of the count leaves as an exception, not as an error text in the returned
  // expected, so callers have to handle both.
  EXPECT_THROW((void)receive(*h, 0), std::bad_expected_access<int>);
}

TEST_F(zolt_dma_receive, receivers_on_two_threads_take_turns) {
  constexpr int per_thread = 3;
  fill(2 * per_thread * 65536);
  // Each thread touches only the elements at its own index, and the main thread reads them after
  // both joins, so these arrays need no lock.
  std::vector<std::uint64_t> first_words[2];
  bool whole[2] = {true, true};
  auto receiver = [&](int n) {
    for (int i = 0; i < per_thread; ++i) {
      auto received = receive(*h, 0);
      if (!received) {
        whole[n] = false;
        return;
      }
      // Which thread gets which chunk is not fixed, so the block is checked against its own first
      // word. That shows it is contiguous and not mixed with the other thread's data.
      auto first = word_at(received->first.get(), 0);
      whole[n] = whole[n] && holds_words_from(received->first.get(), received->second, first);
      first_words[n].push_back(first);
    }
  };
  std::thread a(receiver, 0), b(receiver, 1);
  a.join();
  b.join();
  EXPECT_TRUE(whole[0]);
  EXPECT_TRUE(whole[1]);
  std::set<std::uint64_t> firsts(first_words[0].begin(), first_words[0].end());
  firsts.insert(first_words[1].begin(), first_words[1].end());
  std::set<std::uint64_t> expected;
  // A chunk is 8192 words, so the six first words must be 0, 8192, 16384 up to 40960. The sets
  // drop duplicates, so a chunk delivered twice in place of another leaves one value missing.
  for (int i = 0; i < 2 * per_thread; ++i) expected.insert(static_cast<std::uint64_t>(i) * 8192);
  EXPECT_EQ(firsts, expected);
  EXPECT_TRUE(h->notification_ports.empty());
}

}  // namespace
