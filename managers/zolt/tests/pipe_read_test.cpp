// Reads of pipe-out 0xA0 through the host buffer: kept bytes, whole chunks, the discard, and
// block-pipe reads while a stream receives on the same connection.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;
using namespace std::chrono_literals;
namespace Events = zeda::DataStream::Events;

// The generator's data: word k holds k, 8 bytes little-endian, so byte n of the stream is known.
std::uint8_t stream_byte(std::uint64_t n) {
  // n / 8 picks the word and n % 8 the byte within it. Byte 2057 belongs to word 257 (0x101) at
  // offset 1, so the shift by 8 gives 1.
  return static_cast<std::uint8_t>((n / 8) >> (8 * (n % 8)));
}

// Opens one rhd unit per test and follows the stream by position, so that successive reads are
// checked as one unbroken sequence, whichever mix of kept bytes and new blocks they came from.
class zolt_pipe_read : public sim_test {
 protected:
  void SetUp() override {
    load(world_with_unit(unit_with_status("Build: 1\nTarget: rhd\nGit: a\n")));
    device = plugin()->create_device(R"({"id": 0})");
    // Opening the unit leaves accesses and log lines of its own. They are cleared because the
    // tests compare whole traces and logs.
    zeda_sim_trace_clear();
    logs.clear();
  }
  void TearDown() override { device.reset(); }

  void fill(std::uint64_t bytes) { ASSERT_EQ(zeda_sim_tb_fill(unit_id, bytes), 0); }

  // Reads `length` bytes and checks they continue the stream from `position`.
  std::size_t read_checked(std::size_t length) {
    std::vector<std::uint8_t> data(length);
    const std::size_t got = device->read(0xA0, length, data.data());
    // Only the bytes actually delivered are checked, and the loop stops at the first wrong one so
    // that a shifted stream gives one failure instead of thousands.
    for (std::size_t i = 0; i < got; ++i) {
      if (data[i] != stream_byte(position + i)) {
        ADD_FAILURE() << "byte " << position + i << " of the stream is wrong";
        break;
      }
    }
    position += got;
    return got;
  }

  zeda::DeviceHandle device;
  // Bytes of the stream consumed so far. read_checked advances it; a test that discards data must
  // add the discarded amount itself, or the next check compares against the wrong bytes.
  std::uint64_t position = 0;
};

// Both refusals happen before the unit is touched, as the empty trace at the end shows. The log
// prints address and length in hexadecimal, so a length of 10 appears as A.
TEST_F(zolt_pipe_read, refused_reads) {
  EXPECT_EQ(device->read(0xA0, 10, nullptr), 0u);
  EXPECT_EQ(logs.at_least(spdlog::level::trace),
            std::vector<std::string>{"ZoltDevice::read(A0, A) null output buffer"});

  std::uint8_t data[10];
  EXPECT_EQ(device->read(0xA1, 10, data), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "ZoltDevice::read(A1, A)"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Unknown ReadFromBlockPipeOut A1 A\n"));
  EXPECT_EQ(zeda_sim_trace_count(), 0u);
}

TEST_F(zolt_pipe_read, nothing_waiting_reads_nothing) {
  EXPECT_EQ(read_checked(100000), 0u);
  // A single look at 0x1484 finds nothing waiting, and the read returns without preparing a
  // transfer.
  EXPECT_EQ(reads(), std::vector<std::uint32_t>{0x1484});
  fill(65536);
  // A read does not wait for the full length: with one block present it returns 65536 of the
  // 100000 bytes asked for.
  EXPECT_EQ(read_checked(100000), 65536u);
}

TEST_F(zolt_pipe_read, the_rest_of_a_block_is_kept_for_the_next_read) {
  fill(65536);
  EXPECT_EQ(read_checked(65496), 65496u);  // 40 bytes kept
  fill(65536);
  zeda_sim_trace_clear();
  EXPECT_EQ(read_checked(100), 100u);  // 40 kept, 60 from a new block, 65476 kept
  // One transfer is enough: the 40 kept bytes are handed out first, and the new block supplies the
  // other 60.
  EXPECT_EQ(count_op(ZEDA_SIM_OP_PREPARE), 1u);
  zeda_sim_trace_clear();
  EXPECT_EQ(read_checked(65476), 65476u);
  // The request matches the kept bytes exactly, so it is served from memory without any access to
  // the unit.
  EXPECT_EQ(zeda_sim_trace_count(), 0u);
  fill(65536);
  // With the buffer drained to zero, the next read has to start a new block at its first byte and
  // not repeat old data.
  EXPECT_EQ(read_checked(10), 10u);
}

TEST_F(zolt_pipe_read, a_large_chunk_grows_the_buffer) {
  // The chunk exponent sits in the register window, so set_register reaches it.
  ASSERT_EQ(device->set_register(0x1008, 20, 0xFFFFFFFF), zeda::BasicDeviceStatus::Success);
  fill(1048576);
  EXPECT_EQ(read_checked(100), 100u);
  // An exponent of 20 makes a chunk of 2^20 = 1048576 bytes. Even a read of 100 bytes transfers
  // the whole chunk, so the buffer has to grow to hold it; the other 1048476 bytes are kept.
  EXPECT_EQ(accesses(ZEDA_SIM_OP_PREPARE).back().second, 1048576u);
  zeda_sim_trace_clear();
  EXPECT_EQ(read_checked(1048476), 1048476u);
  EXPECT_EQ(zeda_sim_trace_count(), 0u);
}

TEST_F(zolt_pipe_read, the_discard_drops_kept_bytes_and_the_units_data) {
  fill(65536);
  EXPECT_EQ(read_checked(65436), 65436u);  // 100 bytes kept
  zeda_sim_trace_clear();
  EXPECT_EQ(device->read(0xA0, 0, nullptr), 100u);
  // With nothing left in the unit, the discard looks at 0x1484 three times, where an ordinary read
  // looks once.
  EXPECT_EQ(reads(), (std::vector<std::uint32_t>{0x1484, 0x1484, 0x1484}));
  EXPECT_EQ(count_op(ZEDA_SIM_OP_PREPARE), 0u);
  // The discard bypasses read_checked, so the position is moved by hand.
  position += 100;

  fill(65536);
  EXPECT_EQ(read_checked(65436), 65436u);
  fill(3 * 65536);
  // The result adds both sources: 100 kept bytes and three blocks of 65536 make 196708.
  EXPECT_EQ(device->read(0xA0, 0, nullptr), 100u + 3 * 65536);
  EXPECT_EQ(peek(0x1484), 0u);
  position += 100 + 3 * 65536;
  // A second discard returns 0, so the first one also cleared the count of kept bytes.
  EXPECT_EQ(device->read(0xA0, 0, nullptr), 0u);
  fill(65536);
  EXPECT_EQ(read_checked(8), 8u);  // what follows the discard
}

TEST_F(zolt_pipe_read, the_discard_ends_while_acquisition_goes_on) {
  ASSERT_EQ(zeda_sim_tb_set_rate(unit_id, 64e6), 0);
  fill(4 * 65536);
  ASSERT_EQ(device->set_register(0x00, 2, 2), zeda::BasicDeviceStatus::Success);
  // New data may arrive while the discard runs, so four blocks, 262144 bytes, is a lower bound and
  // not an exact count. What matters is that the call returns at all.
  EXPECT_GE(device->read(0xA0, 0, nullptr), 4u * 65536);
  ASSERT_EQ(device->set_register(0x00, 0, 2), zeda::BasicDeviceStatus::Success);
}

// Two readers share one source, so either may take a block the other then never sees. Words are
// therefore checked for continuity within a block, counted from its own first word, and not from
// one block to the next.
TEST_F(zolt_pipe_read, block_pipe_reads_and_a_stream_take_turns_on_the_connection) {
  ASSERT_EQ(zeda_sim_tb_set_rate(unit_id, 64e6), 0);
  // The counters are atomic because the stream's callback can run while the loop below reads.
  std::atomic<int> blocks{0};
  std::atomic<int> broken{0};
  std::atomic<int> errors{0};
  // The callback captures the counters by reference. The stream is declared after them, so it is
  // destroyed before they are.
  auto stream = device->start_read_stream(
      0xA0,
      [&](zeda::StreamEvent&& event) {
        if (auto* data = std::get_if<Events::OwnedData>(&event)) {
          std::uint64_t first = 0;
          std::memcpy(&first, data->data.get(), 8);
          for (std::size_t i = 0; i < data->size / 8; ++i) {
            std::uint64_t word = 0;
            std::memcpy(&word, data->data.get() + 8 * i, 8);
            if (word != first + i) {
              ++broken;
              break;
            }
          }
          ++blocks;
        } else if (std::holds_alternative<Events::Error>(event)) {
          ++errors;
        }
      },
      65536);
  ASSERT_TRUE(stream);
  ASSERT_EQ(device->set_register(0x00, 2, 2), zeda::BasicDeviceStatus::Success);  // acquire

  // Whole-chunk reads: each is a block of its own, contiguous in itself.
  int reads_done = 0;
  const auto end = std::chrono::steady_clock::now() + 300ms;
  // The buffer is as large as one chunk, so a successful read takes exactly one block and keeps
  // nothing for the next, which would otherwise join bytes of two blocks.
  std::vector<std::uint8_t> data(65536);
  while (std::chrono::steady_clock::now() < end) {
    // A short result means no block was waiting, perhaps because the stream took it; the loop
    // tries again until the time is up.
    if (device->read(0xA0, data.size(), data.data()) != data.size()) continue;
    std::uint64_t first = 0;
    std::memcpy(&first, data.data(), 8);
    for (std::size_t i = 0; i < data.size() / 8; ++i) {
      std::uint64_t word = 0;
      std::memcpy(&word, data.data() + 8 * i, 8);
      ASSERT_EQ(word, first + i);
    }
    ++reads_done;
  }
  // Acquisition ends first and the stream is stopped next, before the counters are read.
  device->set_register(0x00, 0, 2);
  (*stream)->stop();
  EXPECT_GT(blocks.load(), 0);
  EXPECT_GT(reads_done, 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
