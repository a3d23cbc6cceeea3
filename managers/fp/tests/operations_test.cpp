// The device operations through the plug-in: wires and triggers, pipe writes with their block
// reordering, reads of pipe-out 0xA0 through the host buffer, late results, status and identity.
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "fp_test_support.hpp"

namespace {

using namespace fp_test;
using zeda::BasicDeviceStatus;

// Each test gets the first board of the default world, opened with the default mode. Board 0 in
// the simulator calls is that same board, so a test can act through the device and check on the
// simulated side, or the other way round.
class fp_operations : public sim_test {
 protected:
  void SetUp() override {
    load_default();
    device = open_default();
    // Opening makes FrontPanel calls and may log, so both records start empty and the counts in a
    // test cover only its own operations.
    clear_trace();
    logs.clear();
  }
  void TearDown() override { device.reset(); }

  zeda::DeviceHandle device;
};

TEST_F(fp_operations, wires_and_triggers) {
  EXPECT_EQ(device->set_register(0x05, 0xAB, 0xFF), BasicDeviceStatus::Success);
  EXPECT_EQ(wire_in(0, 0x05), 0u);  // staged only
  EXPECT_EQ(device->send_registers(), BasicDeviceStatus::Success);
  EXPECT_EQ(wire_in(0, 0x05), 0xABu);
  // The mask limits the change to the upper byte: 0x00AB with 0x1200 under 0xFF00 becomes 0x12AB,
  // and the earlier 0xAB survives. No send_registers() is needed here.
  EXPECT_EQ(device->set_register_sync(0x05, 0x1200, 0xFF00), BasicDeviceStatus::Success);
  EXPECT_EQ(wire_in(0, 0x05), 0x12ABu);
  EXPECT_EQ(device->trigger(0x41, 5), BasicDeviceStatus::Success);
  EXPECT_EQ(count_calls(fp_calls(), "ActivateTriggerIn", 0x41, 5), 1u);

  // Reads the value latched earlier, whatever it is; the test then goes one above it so that old
  // and new can't be equal.
  const std::uint32_t latched = device->get_register(0x32);
  set_wire_out(0, 0x32, latched + 1);
  EXPECT_EQ(device->get_register(0x32), latched);  // not latched yet
  EXPECT_EQ(device->read_registers(), BasicDeviceStatus::Success);
  EXPECT_EQ(device->get_register(0x32), latched + 1);
  // No read_registers() follows, so the 7 can only be seen if get_register_sync() latches the
  // wire-outs itself.
  set_wire_out(0, 0x32, 7);
  EXPECT_EQ(device->get_register_sync(0x32), 7u);
}

TEST_F(fp_operations, block_pipe_writes_move_the_first_word_behind_and_pad) {
  std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
  // The first four bytes go behind the next four, and zeros fill the transfer up to 16 bytes. The
  // result counts the padding too, so it can be larger than the length passed in.
  EXPECT_EQ(device->write(0x81, data.size(), data.data()), 16u);
  EXPECT_EQ(pipe_in_data(0, 0x81),
            (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A plain pipe sends the bytes as they are: no reordering, no padding, and the result equals the
  // length.
  std::vector<std::uint8_t> plain{9, 8, 7};
  EXPECT_EQ(device->write(0x80, plain.size(), plain.data()), 3u);
  EXPECT_EQ(pipe_in_data(0, 0x80), plain);
}

TEST_F(fp_operations, a_block_pipe_write_shorter_than_a_word_is_refused) {
  // Three bytes on the heap: reading a fourth would show under AddressSanitizer.
  auto data = std::make_unique<std::uint8_t[]>(3);
  // All three lengths are below the 4 bytes of the word that has to be moved. Each is refused with
  // one logged error and without a transfer, hence the three errors counted below.
  for (std::size_t length : {0u, 1u, 3u}) {
    EXPECT_EQ(device->write(0x83, length, data.get()), 0u) << length;
  }
  EXPECT_EQ(count_calls(fp_calls(), "WriteToBlockPipeIn"), 0u);
  EXPECT_EQ(logs.at_least(spdlog::level::err).size(), 3u);
}

TEST_F(fp_operations, reads_through_the_host_buffer) {
  // The count in wire-out 0x20 is in 2-byte words. The read below refills the host buffer with all
  // 1024 bytes, delivers 100 and keeps 924, and 924 / 2 = 462 is what the register then shows
  // although the board itself is empty.
  fill(0, 1024);  // 512 words
  std::vector<std::uint8_t> first(100);
  EXPECT_EQ(device->read(0xA0, first.size(), first.data()), 100u);
  // The rest of the refilled block stays in the host buffer and counts in wire-out 0x20.
  EXPECT_EQ(device->read_registers(), BasicDeviceStatus::Success);
  EXPECT_EQ(device->get_register(0x20), 462u);
  EXPECT_EQ(device->get_register_sync(0x20), 462u);

  fill(0, 4096);
  std::vector<std::uint8_t> second(3000);
  // Kept bytes are used first, since they are older in the stream: 3000 - 924 leaves 2076, of
  // which 2048 are whole blocks. Afterwards 1024 bytes wait on the board and 996 in the host
  // buffer, so the register shows 512 + 498 = 1010.
  EXPECT_EQ(device->read(0xA0, second.size(), second.data()), 3000u);
  // 924 kept bytes, then 2048 read directly, then a refill of 1024 of which 28 are delivered.
  EXPECT_EQ(device->get_register_sync(0x20), (4096u - 2048u - 1024u) / 2 + (1024u - 28u) / 2);

  // Both reads joined must form one stream from word 0; a kept byte lost, repeated or delivered
  // out of turn would break the match.
  std::vector<std::uint8_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(matches_stream(all, 0));

  // One for the refill in each of the two reads. The 2048 bytes read directly in between add none.
  EXPECT_EQ(count_calls(fp_calls(), "SetWireInValue", 0x00, 0x10000), 2u);  // refill handshake
}

TEST_F(fp_operations, a_read_beyond_two_blocks_keeps_the_rest_of_its_refill) {
  fill(0, 4096);  // 2048 words
  std::vector<std::uint8_t> data(3000);
  // With nothing kept, the two whole blocks go straight to the caller and only the remaining 952
  // bytes pass through the host buffer. The register then shows 512 + 36 = 548 words.
  EXPECT_EQ(device->read(0xA0, data.size(), data.data()), 3000u);
  EXPECT_TRUE(matches_stream(data, 0));
  // 2048 read directly, a refill of 1024 of which 952 are delivered and 72 kept.
  EXPECT_EQ(device->get_register_sync(0x20), (4096u - 3072u) / 2 + 72u / 2);
}

TEST_F(fp_operations, huge_lengths_are_refused_without_touching_memory) {
  // Lengths near SIZE_MAX must neither wrap in block arithmetic nor reach FrontPanel negative.
  constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
  // One more than a long can hold, so converted to long it would turn negative.
  constexpr auto above_long = std::size_t(std::numeric_limits<long>::max()) + 1;
  struct huge_case {
    std::string what;
    std::function<std::size_t(zeda::Device&, std::uint8_t*)> call;
    spdlog::level::level_enum level;
    std::string message;
  };
  // Two kinds of refusal: 0xA0 compares the length with what is available and reports too little
  // data at debug level, while the other pipes reject the length itself as an error. For 0x81 the
  // length SIZE_MAX - 3 would wrap to 0 if it were rounded up to a multiple of 16. Addresses
  // appear in the messages in hexadecimal without a prefix.
  const std::vector<huge_case> cases{
      {"read 0xA0", [&](auto& d, auto* p) { return d.read(0xA0, huge - 100, p); },
       spdlog::level::debug, fmt::format("Not enough data (have 0 bytes, need {})", huge - 100)},
      {"read 0xA0 at max", [&](auto& d, auto* p) { return d.read(0xA0, huge, p); },
       spdlog::level::debug, fmt::format("Not enough data (have 0 bytes, need {})", huge)},
      {"read 0xA1", [&](auto& d, auto* p) { return d.read(0xA1, huge, p); }, spdlog::level::err,
       fmt::format("read(A1,{}) too long", huge)},
      {"read 0xA1 above long", [&](auto& d, auto* p) { return d.read(0xA1, above_long, p); },
       spdlog::level::err, fmt::format("read(A1,{}) too long", above_long)},
      {"write 0x81", [&](auto& d, auto* p) { return d.write(0x81, huge - 3, p); },
       spdlog::level::err, fmt::format("write(81,{}) too long", huge - 3)},
      {"write 0x80 above long", [&](auto& d, auto* p) { return d.write(0x80, above_long, p); },
       spdlog::level::err, fmt::format("write(80,{}) too long", above_long)},
  };
  for (const auto& c : cases) {
    logs.clear();
    clear_trace();
    // A single byte on the heap: any access beyond it would show under AddressSanitizer, and its
    // value shows whether it was written itself.
    auto byte = std::make_unique<std::uint8_t>(0x5A);
    EXPECT_EQ(c.call(*device, byte.get()), 0u) << c.what;
    EXPECT_EQ(*byte, 0x5A) << c.what;
    EXPECT_TRUE(logs.has(c.level, c.message)) << c.what;
    // Only the four transfer functions have to be absent. Other calls are allowed, as the check on
    // 0xA0 may ask the board how much it holds.
    EXPECT_EQ(count_calls(fp_calls(), "ReadFromPipeOut") +
                  count_calls(fp_calls(), "WriteToPipeIn") +
                  count_calls(fp_calls(), "WriteToBlockPipeIn") +
                  count_calls(fp_calls(), "ReadFromBlockPipeOut"),
              0u)
        << c.what;
  }
}

TEST_F(fp_operations, an_empty_read_of_a_plain_pipe_accepts_a_null_buffer) {
  // Length 0 on this pipe is simply an empty read, so the null pointer is never needed and no
  // warning about it may appear. On 0xA0 the same length means a flush instead.
  EXPECT_EQ(device->read(0xA1, 0, nullptr), 0u);
  EXPECT_FALSE(logs.has(spdlog::level::warn, "read(A1,0) null buffer"));
}

TEST_F(fp_operations, not_enough_data_delivers_only_what_is_kept) {
  struct short_case {
    std::size_t waiting_bytes;
    std::size_t length;
  };
  // The second case is short by a single byte: 1024 are waiting and 1025 are wanted. The read is
  // then refused as a whole; the waiting bytes are not handed out as a partial result.
  for (const auto& c : {short_case{0, 100}, short_case{1024, 1025}}) {
    // Length 0 flushes the pipe, so the waiting bytes of a case are exactly those filled next.
    device->read(0xA0, 0, nullptr);
    fill(0, c.waiting_bytes);
    logs.clear();
    std::vector<std::uint8_t> data(c.length);
    EXPECT_EQ(device->read(0xA0, data.size(), data.data()), 0u);
    EXPECT_TRUE(logs.has(
        spdlog::level::debug,
        fmt::format("Not enough data (have {} bytes, need {})", c.waiting_bytes, c.length)));
  }
}

TEST_F(fp_operations, flush_discards_kept_and_waiting_data) {
  fill(0, 1024);
  std::vector<std::uint8_t> data(924);
  ASSERT_EQ(device->read(0xA0, data.size(), data.data()), 924u);  // 100 bytes kept
  fill(0, 16);                                                    // 8 words waiting
  // The refill above also writes to wire-in 0x00, so its calls are dropped before those of the
  // flush are counted.
  clear_trace();
  // The result of a flush is the number of bytes thrown away: 100 kept in the host buffer plus 16
  // waiting on the board.
  EXPECT_EQ(device->read(0xA0, 0, nullptr), 116u);
  EXPECT_EQ(device->get_register_sync(0x20), 0u);
  auto calls = fp_calls();
  // The flush sets this bit once and then clears it again. If it stayed set, the second count
  // would be 0.
  EXPECT_EQ(count_calls(calls, "SetWireInValue", 0x00, 0x20000), 1u);
  EXPECT_EQ(count_calls(calls, "SetWireInValue", 0x00, 0), 1u);
  EXPECT_EQ(data_state(0).fifo_bytes, 0u);
}

TEST_F(fp_operations, a_short_refill_delivers_only_the_bytes_that_arrived) {
  fill(0, 4096);
  // 1500 bytes: 1024 read directly, then a refill of 1024 that brings only 256.
  add_fault(0, {{"op", "ReadFromBlockPipeOut"}, {"bytes", 256}, {"skip", 1}, {"count", 1}});
  std::vector<std::uint8_t> first(1500);
  // 1024 direct bytes plus the 256 that came make 1280, although 1500 were wanted. Callers have to
  // go by the result and not by the length they asked for.
  EXPECT_EQ(device->read(0xA0, first.size(), first.data()), 1280u);
  EXPECT_TRUE(matches_stream({first.begin(), first.begin() + 1280}, 0));
  // Nothing is kept, so the register shows just the 2816 bytes still on the board, or 1408 words.
  EXPECT_EQ(device->get_register_sync(0x20), (4096u - 1280u) / 2);

  // A refill of 1024 that brings 512 for a read of 100 keeps the other 412, in stream order.
  add_fault(0, {{"op", "ReadFromBlockPipeOut"}, {"bytes", 512}, {"count", 1}});
  std::vector<std::uint8_t> second(100);
  EXPECT_EQ(device->read(0xA0, second.size(), second.data()), 100u);
  // The board holds 4096 - 1280 - 512 = 2304 bytes, or 1152 words, and the 412 kept bytes add 206,
  // which gives 1358.
  EXPECT_EQ(device->get_register_sync(0x20), (4096u - 1280u - 512u) / 2 + 412u / 2);
  // Exactly the kept bytes, so this read is served from the host buffer. Joined to the 100 before
  // it, the data has to go on at stream position 1280.
  std::vector<std::uint8_t> third(412);
  EXPECT_EQ(device->read(0xA0, third.size(), third.data()), 412u);
  second.insert(second.end(), third.begin(), third.end());
  EXPECT_TRUE(matches_stream(second, 1280));
}

TEST_F(fp_operations, late_results_never_touch_the_callers_memory) {
  struct late_case {
    std::string function;
    std::uint32_t addr;
    std::size_t length;
    std::string message;
  };
  // The first row is a plain pipe; the second asks for two whole blocks, which are read directly
  // and not through the refill.
  const std::vector<late_case> cases{
      {"ReadFromPipeOut", 0xA1, 64, "read timeout"},
      {"ReadFromBlockPipeOut", 0xA0, 2048, "block read timeout"},
  };
  for (const auto& c : cases) {
    // Drops what the previous row left behind, kept or waiting, so that the block read has nothing
    // to deliver without the delayed call.
    device->read(0xA0, 0, nullptr);
    fill(0, 4096);
    if (c.addr != 0xA0) queue_pipe_out(0, int(c.addr), std::vector<std::uint8_t>(c.length, 0x55));
    // The delay is longer than the second that the read waits, so the call returns while the
    // command is still running on the worker.
    const int fault = add_fault(0, {{"op", c.function}, {"delay_ms", 1300}, {"count", 1}});
    logs.clear();
    // The buffer is on the heap and can be freed while the test goes on; 0xEE differs from the
    // 0x55 queued for the plain pipe, so a stray write of that data would be visible.
    auto data = std::make_unique<std::vector<std::uint8_t>>(c.length, 0xEE);
    EXPECT_EQ(device->read(c.addr, c.length, data->data()), 0u) << c.message;
    EXPECT_TRUE(logs.has(spdlog::level::err, c.message)) << c.message;
    auto copy = *data;
    data.reset();  // a late write into freed memory would show under AddressSanitizer
    // Performed after the late command, which has then run.
    EXPECT_TRUE(device->get_register_sync(0x3F));
    // Proves that the delayed command did run; without a hit the test would say nothing about late
    // results.
    EXPECT_EQ(fault_hits(fault), 1);
    EXPECT_EQ(copy, std::vector<std::uint8_t>(c.length, 0xEE));
  }
}

// Writes that time out are still carried out later, so the bytes have to be held by the plug-in
// and not read from the caller's buffer at that time.
TEST_F(fp_operations, a_late_write_never_reads_the_callers_memory) {
  struct late_write {
    std::string function;
    std::uint32_t addr;
  };
  for (const auto& c :
       {late_write{"WriteToPipeIn", 0x80}, late_write{"WriteToBlockPipeIn", 0x81}}) {
    const int fault = add_fault(0, {{"op", c.function}, {"delay_ms", 1100}, {"count", 1}});
    logs.clear();
    // Every byte is the same, so the reordering of the block pipe doesn't matter and both rows can
    // be checked by counting.
    auto data = std::make_unique<std::vector<std::uint8_t>>(64, 0x33);
    // The result 0 means that the write wasn't confirmed in time, not that nothing is sent: the 64
    // bytes do reach the pipe, as checked below.
    EXPECT_EQ(device->write(c.addr, data->size(), data->data()), 0u) << c.function;
    EXPECT_TRUE(logs.has(spdlog::level::err, "write timeout")) << c.function;
    data.reset();  // a late read of freed memory would show under AddressSanitizer
    EXPECT_TRUE(device->get_register_sync(0x3F));
    EXPECT_EQ(fault_hits(fault), 1) << c.function;
    auto sent = pipe_in_data(0, int(c.addr));
    EXPECT_EQ(std::ranges::count(sent, 0x33), 64) << c.function;
  }
}

TEST_F(fp_operations, a_slow_refill_is_still_awaited_behind_its_handshake) {
  // The refill's wait starts once the handshake's clearing, queued behind the read, is done.
  fill(0, 4096);
  // The same delay makes a direct read of 2048 bytes time out. Here the read of 100 goes through a
  // refill and has to succeed.
  add_fault(0, {{"op", "ReadFromBlockPipeOut"}, {"delay_ms", 1300}, {"count", 1}});
  std::vector<std::uint8_t> data(100);
  EXPECT_EQ(device->read(0xA0, data.size(), data.data()), 100u);
  EXPECT_TRUE(matches_stream(data, 0));
  EXPECT_FALSE(logs.has(spdlog::level::err, "buffer refill timeout"));
}

TEST_F(fp_operations, late_register_results) {
  // Each fault counts once and is used up by the call after it, so the steps don't disturb each
  // other. A late result and an error code both give no value and differ only in the log.
  add_fault(0, {{"op", "UpdateWireOuts"}, {"delay_ms", 1200}, {"count", 1}});
  EXPECT_EQ(device->get_register_sync(0x32), std::nullopt);
  EXPECT_TRUE(logs.has(spdlog::level::err, "get_register_sync timeout 32"));
  add_fault(0, {{"op", "UpdateWireOuts"}, {"code", -5}, {"count", 1}});
  EXPECT_EQ(device->get_register_sync(0x32), std::nullopt);
  EXPECT_TRUE(logs.has(spdlog::level::err, "get_register_sync sync error 32"));
  add_fault(0, {{"op", "ActivateTriggerIn"}, {"delay_ms", 1200}, {"count", 1}});
  EXPECT_EQ(device->trigger(0x40, 1), BasicDeviceStatus::Failure);
  EXPECT_TRUE(logs.has(spdlog::level::err, "trigger timeout"));
  // The staging of the value fails here, before anything is sent, and that has to make the whole
  // operation fail as well.
  add_fault(0, {{"op", "SetWireInValue"}, {"code", -1}, {"count", 1}});
  EXPECT_EQ(device->set_register_sync(0x01, 1, 1), BasicDeviceStatus::Failure);
}

TEST_F(fp_operations, each_operation_gives_up_after_its_second) {
  // Each late command is performed later, before the next row's commands.
  std::vector<std::uint8_t> data(16, 1);
  struct late_case {
    std::string function;
    std::string message;
    // Returns true when the operation reported its failure, which hides that some operations give
    // a status, one a value and one a byte count.
    std::function<bool(zeda::Device&)> failed;
  };
  const std::vector<late_case> cases{
      {"SetWireInValue", "set_register timeout",
       [](auto& d) { return d.set_register(0x01, 1, 1) == BasicDeviceStatus::Failure; }},
      {"UpdateWireIns", "send_registers timeout",
       [](auto& d) { return d.send_registers() == BasicDeviceStatus::Failure; }},
      {"UpdateWireOuts", "read_registers timeout",
       [](auto& d) { return d.read_registers() == BasicDeviceStatus::Failure; }},
      {"GetWireOutValue", "get_register timeout",
       [](auto& d) { return d.get_register(0x32) == 0u; }},
      {"WriteToPipeIn", "write timeout",
       [&](auto& d) { return d.write(0x80, data.size(), data.data()) == 0u; }},
  };
  // Latched with a value other than 0, so that the 0 from get_register() in the table can only
  // come from its timeout.
  set_wire_out(0, 0x32, 7);
  ASSERT_EQ(device->read_registers(), BasicDeviceStatus::Success);
  for (const auto& c : cases) {
    const int fault = add_fault(0, {{"op", c.function}, {"delay_ms", 1100}, {"count", 1}});
    logs.clear();
    EXPECT_TRUE(c.failed(*device)) << c.function;
    EXPECT_TRUE(logs.has(spdlog::level::err, c.message)) << c.function;
    // Queued behind the delayed command, so it returns only after that one is done; otherwise the
    // delay would run on into the next row.
    EXPECT_TRUE(device->get_register_sync(0x3F)) << c.function;
    EXPECT_EQ(fault_hits(fault), 1) << c.function;
  }
}

TEST_F(fp_operations, set_register_sync_waits_longer_than_a_second) {
  // 1500 ms would be too long for the operations that give up after a second, so this one has to
  // allow more time than that.
  add_fault(0, {{"op", "UpdateWireIns"}, {"delay_ms", 1500}, {"count", 1}});
  EXPECT_EQ(device->set_register_sync(0x05, 0xAB, 0xFF), BasicDeviceStatus::Success);
  EXPECT_EQ(wire_in(0, 0x05), 0xABu);
  EXPECT_FALSE(logs.has(spdlog::level::err, "set_register sync timeout 5 AB 0xFF"));
}

TEST_F(fp_operations, a_plain_pipe_read_error_delivers_nothing) {
  queue_pipe_out(0, 0xA1, std::vector<std::uint8_t>(8, 0x55));
  add_fault(0, {{"op", "ReadFromPipeOut"}, {"code", -3}, {"count", 1}});
  // Filled with a value unlike the queued 0x55, so the last check shows that an error leaves the
  // buffer as it was even though data was ready.
  std::vector<std::uint8_t> data(8, 0xEE);
  EXPECT_EQ(device->read(0xA1, data.size(), data.data()), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Read error -3"));
  EXPECT_EQ(data, std::vector<std::uint8_t>(8, 0xEE));
}

TEST_F(fp_operations, write_errors) {
  std::vector<std::uint8_t> data(16, 1);
  add_fault(0, {{"op", "WriteToPipeIn"}, {"code", -4}, {"count", 1}});
  EXPECT_EQ(device->write(0x80, data.size(), data.data()), 0u);
  // The newline is part of the logged message and has to be matched too.
  EXPECT_TRUE(logs.has(spdlog::level::err, "Write error: -4\n"));
}

TEST_F(fp_operations, status_and_identity_texts) {
  // The loaded bitfile sets the mode; the stamp comes from the board without a build line.
  device.reset();
  device = plugin()->create_device(R"({"serial": "SIM0000001", "mode": "rhs"})");
  // The stamp is a decimal number made of year, month, day and hour, so 2024061512 becomes
  // 2024-06-15 12:00:00. It is given here because the bitfile may have no build line.
  set_wire_out(0, 0x3F, 2024061512);
  set_wire_out(0, 0x35, 1);
  set_wire_out(0, 0x32, 0x1234);
  set_wire_out(0, 0x31, 2u | (0x10u << 16) | (2u << 24));
  // The texts are compared exactly, with their uneven spacing, so a change that leaves the JSON
  // equal still fails. The serial number is the register 0x32 as eight hexadecimal digits: 0x1234
  // gives 00001234.
  EXPECT_EQ(
      device->get_status(),
      R"({"Version": "78a4ba48","Build": "2024-06-15 12:00:00","Mode": "rhs" ,"Expander": true})");
  EXPECT_EQ(
      device->get_info(),
      R"({"FPGA Vender": "Opal Kelly","Serial Number": "00001234","ZEDA Model": "Brev","RHD": 32,"RHS": 256 })");

  struct model_case {
    std::uint32_t w;
    std::string model;
    int rhd;
  };
  // Each model can be named in two ways: 0x0100 and the 2 used above both mean Brev, 0x0300 and 4
  // both mean Nol. A 1 matches neither and gives Unknown, yet its RHD count is still reported. The
  // words with nothing above bit 15 give 0.
  for (const auto& c : {model_case{0x0100, "Brev", 0}, model_case{0x04000300, "Nol", 128},
                        model_case{4, "Nol", 0}, model_case{0x01000001, "Unknown", 32}}) {
    set_wire_out(0, 0x31, c.w);
    auto info = json::parse(device->get_info().value());
    EXPECT_EQ(info["ZEDA Model"], c.model) << c.w;
    EXPECT_EQ(info["RHD"], c.rhd) << c.w;
  }

  // A build stamp of fewer than 8 digits gives no status.
  set_wire_out(0, 0x3F, 1234567);
  EXPECT_EQ(device->get_status(), std::nullopt);
}

}  // namespace
