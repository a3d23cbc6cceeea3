// Completion mechanics: a completion is a message on the wake port, dispatched only by the run
// loop that holds the port's source, one per run with return_after_source_handled.
#include <ostream>
#include <thread>

#include "sim_test_support.hpp"

namespace zeda::sim::test {
namespace {

// The unit is already running at power-up and has no rate limit, so a transfer armed by a fixture
// test completes without the test having to start any acquisition.
constexpr const char* max_rate_world =
    R"({"thunderbolt": {"services": [{"unit": {"data": {"rate": "max"},
                                             "running_at_power_up": true}}]}})";
// In bytes: 16384 / 8 gives the 2048 64-bit words that the data check below walks through.
constexpr size_t block_size = 16384;

class completion_test : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the world is in place before the
  // connection exists and outlasts it.
  world_guard world_{max_rate_world};
  connection link_;
  block block_ = make_block(block_size);
};

TEST_F(completion_test, only_the_arming_threads_run_loop_dispatches) {
  ASSERT_TRUE(link_.open());
  completion_record record;
  // Hands control between the threads: the arming thread sets 1 once the channel is started, this
  // thread sets 2 once its own check is done. The record needs no lock, since the arming thread
  // stays out of its run loop until it sees 2.
  std::atomic<int> stage = 0;
  CFRunLoopRunResult arming_result{};

  std::thread arming([&] {
    thread_port port;
    EXPECT_EQ(link_.prepare(block_.get(), block_size), kIOReturnSuccess);
    EXPECT_EQ(link_.arm(port.name(), &completion_record::callout, &record), kIOReturnSuccess);
    link_.start();
    stage = 1;
    wait_until([&] { return stage == 2; });
    // Returns after one handled source, so it reports the single completion; the 5 seconds are
    // just an upper limit.
    arming_result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, true);
    link_.stop();
    link_.release();
  });

  // This thread's run loop holds a port of its own but never sees the other thread's message.
  thread_port other;
  EXPECT_TRUE(wait_until([&] { return stage == 1; }));
  // The port of this thread is a source in the mode, so the loop waits its full 0.05 s and times
  // out instead of returning finished at once.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(record.calls, 0);
  stage = 2;
  // The join must come before the checks below, because arming_result is a plain variable written
  // by the other thread.
  arming.join();

  EXPECT_EQ(arming_result, kCFRunLoopRunHandledSource);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.result, kIOReturnSuccess);
  EXPECT_NE(record.thread, std::this_thread::get_id());
  EXPECT_EQ(zeda_sim_live_objects("message"), 0);
}

TEST_F(completion_test, a_completed_transfer_reads_done_once) {
  ASSERT_TRUE(link_.open());
  thread_port port;
  completion_record record;
  ASSERT_EQ(link_.prepare(block_.get(), block_size), kIOReturnSuccess);
  ASSERT_EQ(link_.arm(port.name(), &completion_record::callout, &record), kIOReturnSuccess);
  link_.start();
  ASSERT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, true), kCFRunLoopRunHandledSource);
  link_.stop();
  EXPECT_EQ(record.result, kIOReturnSuccess);
  // Reading 0x1044 clears it: the first read gives 6, the second 0. An extra read before this line
  // would break the check.
  EXPECT_EQ(link_.xdma_read(0x1044), 6u);
  EXPECT_EQ(link_.xdma_read(0x1044), 0u);
  EXPECT_EQ(link_.xdma_read(0x1048), 1u);
  for (size_t i = 0; i < block_size / 8; ++i) ASSERT_EQ(word_at(block_.get(), i), i);
  EXPECT_EQ(link_.release(), kIOReturnSuccess);
}

// Faults that keep the completion away, and a channel stopped before the data came: the run
// loop times out with 3 and no completion function runs.
struct silent_case {
  const char* name;
  const char* world;
  bool stop_first;
};

// A case prints as its name, which keeps pointer bytes out of the listed test names.
void PrintTo(const silent_case& c, std::ostream* os) { *os << c.name; }

class silent_completion : public ::testing::TestWithParam<silent_case> {};

TEST_P(silent_completion, times_out_with_3) {
  world_guard world(GetParam().world);
  connection link;
  ASSERT_TRUE(link.open());
  auto data = make_block(block_size);
  thread_port port;
  completion_record record;
  ASSERT_EQ(link.prepare(data.get(), block_size), kIOReturnSuccess);
  ASSERT_EQ(link.arm(port.name(), &completion_record::callout, &record), kIOReturnSuccess);
  link.start();
  // With a rate of 100 bytes per second, the 16384 bytes would need about 164 seconds, so this
  // stop comes long before the block could fill.
  if (GetParam().stop_first) link.stop();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true), kCFRunLoopRunTimedOut);
  link.stop();
  EXPECT_EQ(record.calls, 0);
  // The same register reads 6 after a completed transfer; 0 shows that the channel recorded none.
  EXPECT_EQ(link.xdma_read(0x1044), 0u);
  EXPECT_EQ(zeda_sim_live_objects("message"), 0);
  link.release();
}

INSTANTIATE_TEST_SUITE_P(
    cases, silent_completion,
    ::testing::Values(
        silent_case{"no_completion_fault",
                    R"({"thunderbolt": {"services": [{"unit": {"data": {"rate": "max"},
                        "running_at_power_up": true, "faults": [{"op": "no_completion"}]}}]}})",
                    false},
        silent_case{"no_data_while_stopped", R"({"thunderbolt": {"services": [{"unit": {}}]}})",
                    false},
        silent_case{"channel_stopped_before_the_data",
                    R"({"thunderbolt": {"services": [{"unit": {"data": {"rate": 100},
                        "running_at_power_up": true}}]}})",
                    true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// No thread_port is made here, so the mode has no source and the loop returns at once instead of
// waiting out the second.
TEST(run_loop, without_a_source_in_the_mode_returns_finished) {
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunFinished);
}

// "ID : " has 5 characters and the property 10, so the text needs 15 plus the NUL. The 16-byte
// buffer fits exactly, and a stated size of 15 is one too few.
TEST(cf_string, formats_the_vendor_text_and_refuses_a_short_buffer) {
  CFStringRef property =
      CFStringCreateWithCString(kCFAllocatorDefault, "0x903410ee", kCFStringEncodingUTF8);
  CFStringRef text =
      CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("ID : %@"), property);
  char buffer[16];
  ASSERT_TRUE(CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "ID : 0x903410ee");
  EXPECT_FALSE(CFStringGetCString(text, buffer, 15, kCFStringEncodingUTF8));  // no room for NUL
  CFRelease(text);
  CFRelease(property);
  EXPECT_EQ(zeda_sim_live_objects("cf"), 0);
}

}  // namespace
}  // namespace zeda::sim::test
