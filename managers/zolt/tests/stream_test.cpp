// The DMA read stream against the simulated unit: chunk sizes, the wait for a whole chunk, the
// events and their texts, every way a stream ends, and an unbroken run of the generator's words.
#include "stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zeda/loader.hpp"
#include "zeda/sim.h"
#include "zeda/testing/stream_recorder.hpp"
#include "zolt_device.hpp"
#include "zolt_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace Events = zeda::DataStream::Events;

constexpr int unit_id = 1;  // the default world: a service without a unit, then the unit
constexpr std::uint32_t words_waiting = 0x1484;
using namespace zeda_testing;

// Trace entries of one kind (at one address, when given) since the trace was last cleared.
std::size_t traced(int op, std::uint32_t address = 0, bool any_address = true) {
  std::size_t n = 0;
  const std::size_t total = zeda_sim_trace_count();
  zeda_sim_trace_entry entry{};
  for (std::size_t i = 0; i < total; ++i) {
    if (zeda_sim_trace_get(i, &entry) != 0) break;
    if (entry.op == op && (any_address || entry.address == address)) ++n;
  }
  return n;
}

// Whether the unit still holds a block prepared by the host.
bool block_prepared() {
  return zolt_test::json::parse(zeda_sim_tb_unit_state(unit_id)).at("prepared").get<bool>();
}

int add_fault(const std::string& json) {
  const int fault = zeda_sim_add_fault(unit_id, json.c_str());
  EXPECT_GE(fault, 0) << zeda_sim_last_error();
  return fault;
}

void fill(std::uint64_t bytes) { ASSERT_EQ(zeda_sim_tb_fill(unit_id, bytes), 0); }

// A fresh default world and its unit opened as a device; the unit does not acquire, so the data
// waiting is exactly what a test fills in.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zeda_sim_load_world(nullptr), 0) << zeda_sim_last_error();
    const auto paths = ZoltDevice::list_devices();
    ASSERT_EQ(paths.size(), 1u);
    device = std::make_unique<ZoltDevice>(paths.front());
    zeda_sim_trace_clear();
  }
  void TearDown() override {
    stream.reset();
    device.reset();
  }

  void start(std::size_t chunk_size, std::uint32_t addr = 0xA0) {
    auto started = device->start_read_stream(addr, recorder.callback(), chunk_size);
    ASSERT_TRUE(started.has_value());
    stream = std::move(*started);
  }

  zolt_test::log_capture logs;  // quiet, and the lines at hand
  Recorder recorder;
  std::unique_ptr<ZoltDevice> device;
  std::unique_ptr<zeda::Device::DataStream> stream;
};

struct ChunkCase {
  std::size_t asked;
  std::size_t chunk;
  std::uint32_t exponent;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << "asked_" << c.asked; }

class ChunkSizeTest : public StreamTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkSizeTest, DeliversWholeChunksOfThePowerOfTwoAtOrBelowTheRequest) {
  const auto [asked, chunk, exponent] = GetParam();
  fill(2 * chunk);
  start(asked);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 2));
  stream->stop();

  std::uint32_t register_value = 0;
  ASSERT_EQ(zeda_sim_tb_peek(unit_id, 0x1008, &register_value), 0);
  EXPECT_EQ(register_value, exponent);
  const auto events = recorder.events();
  expect_single_final_stop(events);
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].kind, Kind::data);
    EXPECT_EQ(events[i].size, chunk);
    EXPECT_TRUE(events[i].consecutive);
  }
  EXPECT_EQ(events[1].first_word, events[0].last_word + 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkSizeTest,
                         ::testing::Values(ChunkCase{0, 65536, 16},  // the exponent set by open
                                           ChunkCase{100, 16384, 14}, ChunkCase{65537, 65536, 16},
                                           ChunkCase{1048576, 1048576, 20},
                                           ChunkCase{3000000, 1048576, 20}));

TEST_F(StreamTest, ZeroChunkSizeKeepsTheUnitsExponent) {
  ASSERT_EQ(zeda_sim_tb_poke(unit_id, 0x1008, 15), 0);
  fill(32768);
  start(0);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->stop();
  EXPECT_EQ(recorder.events().front().size, 32768u);
}

struct WaitingCase {
  std::uint32_t register_value;
  bool transfers;
};

void PrintTo(const WaitingCase& c, std::ostream* out) {
  *out << "reads_0x" << std::hex << c.register_value;
}

class WordsWaitingTest : public StreamTest, public ::testing::WithParamInterface<WaitingCase> {};

// 16384-byte chunks need 8192 words; bit 31 of the register is not part of the count.
TEST_P(WordsWaitingTest, TransfersOnlyWhenAWholeChunkIsCounted) {
  const auto [value, transfers] = GetParam();
  fill(16 * 16384);  // more than the test waits for: a stop never waits for a starved transfer
  const int fault = add_fault(R"({"op": "read_value", "address": "0x1484", "value": )" +
                              std::to_string(value) + R"(, "count": "always"})");
  start(16384);
  if (transfers) {
    ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  } else {
    ASSERT_TRUE(eventually([&] { return zeda_sim_fault_hits(fault) >= 200; }));
  }
  stream->stop();
  const auto events = recorder.events();
  expect_single_final_stop(events);
  EXPECT_EQ(Recorder::count(events, Kind::data) > 0, transfers);
  if (!transfers) {
    EXPECT_EQ(traced(ZEDA_SIM_OP_PREPARE), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, WordsWaitingTest,
                         ::testing::Values(WaitingCase{8191, false}, WaitingCase{8192, true},
                                           WaitingCase{0x80000000u | 8191, false},
                                           WaitingCase{0x80000000u | 8192, true},
                                           WaitingCase{0x80000000u, false}));

TEST_F(StreamTest, NoEventUntilTheChunkIsComplete) {
  fill(16384 - 8);
  start(16384);
  ASSERT_TRUE(eventually([] { return traced(ZEDA_SIM_OP_READ, words_waiting, false) >= 200; }));
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(traced(ZEDA_SIM_OP_PREPARE), 0u);

  fill(8);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->stop();
  const auto events = recorder.events();
  expect_single_final_stop(events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].size, 16384u);
  EXPECT_TRUE(events[0].consecutive);
}

TEST_F(StreamTest, AnyAddressStreamsTheSampleData) {
  fill(16384);
  start(16384, 0x00);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->stop();
  expect_single_final_stop(recorder.events());
}

struct ErrorCase {
  const char* name;
  const char* fault;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class TransferErrorTest : public StreamTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(TransferErrorTest, ReportsTheFailureAndGoesOn) {
  fill(3 * 16384);
  add_fault(GetParam().fault);
  start(16384);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->stop();
  const auto events = recorder.events();
  expect_single_final_stop(events);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::error);
  EXPECT_EQ(events[0].message, GetParam().message);
  EXPECT_EQ(events[1].kind, Kind::data);
  EXPECT_EQ(Recorder::count(events, Kind::error), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TransferErrorTest,
    ::testing::Values(
        ErrorCase{"CompletionTimedOut", R"({"op": "completion", "code": "0xE00002D6"})",
                  "Receive failed: Recv transfer timed out"},
        ErrorCase{"CompletionError", R"({"op": "completion", "code": "0xE00002BC"})",
                  "Receive failed: Recv transfer error: -536870212"},
        ErrorCase{"ChannelStatus",
                  R"({"op": "read_value", "selector": 2, "address": "0x1044", "value": 2})",
                  "Receive failed: ch_status : 2"},
        ErrorCase{"DescriptorCount",
                  R"({"op": "read_value", "selector": 2, "address": "0x1048", "value": 0})",
                  "Receive failed: comp_desc_count : 0"},
        ErrorCase{"ArmRefused", R"({"op": "selector", "selector": 7, "code": "0xE00002D6"})",
                  "Receive failed: request completion callback error: 18446744073172681430"}));

TEST_F(StreamTest, StopWhileWaitingDeliversOnlyStop) {
  const int fault = add_fault(R"({"op": "read_value", "address": "0x1484", "value": 0,
                                  "count": "always"})");
  start(16384);
  ASSERT_TRUE(eventually([&] { return zeda_sim_fault_hits(fault) >= 50; }));
  stream->stop();
  EXPECT_TRUE(recorder.callback_destroyed());
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::stop);
}

TEST_F(StreamTest, StopDuringATransferThatNeverCompletesReportsNoError) {
  fill(16384);
  const int fault = add_fault(R"({"op": "no_completion"})");
  start(16384);
  ASSERT_TRUE(eventually([&] { return traced(ZEDA_SIM_OP_ARM) >= 1; }));
  stream->stop();
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::stop);
  EXPECT_EQ(zeda_sim_fault_hits(fault), 1);
  EXPECT_FALSE(block_prepared());
}

// Streams that end by themselves: a single Stop, last; the owner's stop() and the destruction
// afterwards change nothing.
struct EndingCase {
  const char* name;
  const char* fault;
  bool callback_throws;
  const char* log_line;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class SelfEndingTest : public StreamTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SelfEndingTest, EndsWithASingleStop) {
  const auto& param = GetParam();
  fill(2 * 16384);
  if (param.fault[0] != '\0') add_fault(param.fault);
  auto hook = [throws = param.callback_throws](const Recorded& r) {
    if (throws && r.kind == Kind::data) throw std::runtime_error("consumer failed");
  };
  auto started = device->start_read_stream(0xA0, recorder.callback(hook), 16384);
  ASSERT_TRUE(started.has_value());
  stream = std::move(*started);
  ASSERT_TRUE(recorder.wait_for_count(Kind::stop, 1));
  // Kept until stop(): a consumer may still be delivering what it queued.
  EXPECT_FALSE(recorder.callback_destroyed());
  stream->stop();
  EXPECT_TRUE(recorder.callback_destroyed());
  stream->stop();
  stream.reset();
  const auto events = recorder.events();
  expect_single_final_stop(events);
  EXPECT_EQ(Recorder::count(events, Kind::error), 0u);
  EXPECT_FALSE(block_prepared());
  EXPECT_TRUE(logs.has(spdlog::level::err, param.log_line));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SelfEndingTest,
    ::testing::Values(EndingCase{"RefusedPrepare", R"({"op": "selector", "selector": 5})", false,
                                 "prepare buffer error: -536870212"},
                      EndingCase{"FailedRegisterRead",
                                 R"({"op": "selector", "selector": 0, "address": "0x1484"})", false,
                                 "DataStream ended with exception: bad access to std::expected"},
                      EndingCase{"ThrowingCallback", "", true,
                                 "DataStream ended with exception: consumer failed"}),
    [](const auto& test) { return std::string(test.param.name); });

// A callback that stops or destroys its own stream: the stream ends once that callback has
// returned, with a single Stop, and what the owner does afterwards returns normally.
class OwnCallbackEndTest : public StreamTest, public ::testing::WithParamInterface<OwnEndCase> {};

TEST_P(OwnCallbackEndTest, EndsAfterThatCallbackWithASingleStop) {
  if (GetParam().on_stop) add_fault(R"({"op": "selector", "selector": 5})");  // ends by itself
  auto slot = std::make_shared<StreamSlot>();
  auto started =
      device->start_read_stream(0xA0, recorder.callback(own_end_hook(slot, GetParam())), 16384);
  ASSERT_TRUE(started.has_value());
  slot->hold(std::move(*started));
  fill(2 * 16384);
  expect_own_end(recorder, *slot, GetParam());
  EXPECT_FALSE(block_prepared());
  EXPECT_TRUE(std::ranges::none_of(logs.at_least(spdlog::level::err), [](const auto& line) {
    return line.starts_with("DataStream ended with exception");
  }));
}

INSTANTIATE_TEST_SUITE_P(Ends, OwnCallbackEndTest,
                         ::testing::Values(OwnEndCase{"StopOnData", OwnEnd::stop, false},
                                           OwnEndCase{"DestroyOnData", OwnEnd::destroy, false},
                                           OwnEndCase{"StopOnItsOwnStop", OwnEnd::stop, true},
                                           OwnEndCase{"DestroyOnItsOwnStop", OwnEnd::destroy,
                                                      true}),
                         [](const auto& test) { return std::string(test.param.name); });

// As a host holds it: through the plug-in loaded by path. The worker of a stream destroyed from
// its callback is still finishing when the device and the plug-in go; the device waits for it.
TEST_F(StreamTest, ADeviceReleasedAfterItsStreamWasDestroyedFromItsCallbackWaitsForTheWorker) {
  device.reset();
  auto manager = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
  auto unit = manager->create_device(R"({"id": 0})");
  auto slot = std::make_shared<StreamSlot>();
  auto hook = [slot](const Recorded& r) {
    if (r.kind == Kind::data) slot->end(OwnEnd::destroy);
    // Keeps the worker busy for a while after the stream has gone.
    if (r.kind == Kind::stop) std::this_thread::sleep_for(20ms);
  };
  auto started = unit->start_read_stream(0xA0, recorder.callback(hook), 16384);
  ASSERT_TRUE(started.has_value());
  slot->hold(std::move(*started));
  fill(16384);
  ASSERT_TRUE(eventually([&] { return slot->ended(); }));
  unit.reset();
  EXPECT_TRUE(recorder.callback_destroyed());
  manager.reset();
  expect_single_final_stop(recorder.events());
}

struct LetGoCase {
  const char* name;
  bool on_stop;      // on the Stop of a stream that ended by itself, else on the first data
  bool manager_too;  // the callback holds the manager's last reference as well
};

void PrintTo(const LetGoCase& c, std::ostream* out) { *out << c.name; }

class LetGoTest : public StreamTest, public ::testing::WithParamInterface<LetGoCase> {};

// As a host holds it, through the plug-in loaded by path: the callback destroys its stream and
// drops its device's last handle. The connection is closed there, the stream ends with its one
// Stop, the worker is joined once the manager goes, and the unit opens again.
TEST_P(LetGoTest, ACallbackReleasesItsStreamAndDevice) {
  const auto& param = GetParam();
  device.reset();
  const int ports_before = zeda_sim_live_objects("port");
  auto manager = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
  auto unit = manager->create_device(R"({"id": 0})");
  if (param.on_stop) add_fault(R"({"op": "selector", "selector": 5})");  // ends by itself
  auto slot = std::make_shared<HeldByCallback>();
  auto hook = [slot, on = param.on_stop ? Kind::stop : Kind::data](const Recorded& r) {
    if (r.kind == on) slot->let_go(HeldByCallback::how::destroy_stream_first);
    // Keeps the worker busy for a while after the device has gone.
    if (r.kind == Kind::stop) std::this_thread::sleep_for(20ms);
  };
  auto started = unit->start_read_stream(0xA0, recorder.callback(hook), 16384);
  ASSERT_TRUE(started.has_value());
  slot->hold(std::move(unit), std::move(*started),
             param.manager_too ? std::move(manager) : nullptr);
  fill(16384);
  ASSERT_TRUE(eventually([&] { return slot->done(); }));
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
  EXPECT_EQ(zeda_sim_live_objects("port"), ports_before);
  if (manager) {
    manager.reset();
    EXPECT_TRUE(recorder.callback_destroyed());
  } else {
    ASSERT_TRUE(eventually([&] { return recorder.destroyed_on() != std::thread::id(); }));
  }
  EXPECT_NE(recorder.destroyed_on(), std::this_thread::get_id());
  expect_single_final_stop(recorder.events());
  if (!param.on_stop) {
    EXPECT_EQ(recorder.events().front().kind, Kind::data);
  }

  auto again = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
  EXPECT_NO_THROW((void)again->create_device(R"({"id": 0})"));
}

INSTANTIATE_TEST_SUITE_P(LetGo, LetGoTest,
                         ::testing::Values(LetGoCase{"OnData", false, false},
                                           LetGoCase{"OnItsOwnStop", true, false},
                                           LetGoCase{"OnDataWithTheManager", false, true},
                                           LetGoCase{"OnItsOwnStopWithTheManager", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(StreamTest, RefusedPrepareIsNeverReleased) {
  fill(16384);
  add_fault(R"({"op": "selector", "selector": 5})");
  start(16384);
  ASSERT_TRUE(recorder.wait_for_count(Kind::stop, 1));
  stream->stop();
  EXPECT_EQ(traced(ZEDA_SIM_OP_RELEASE), 0u);
  EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_F(StreamTest, StopTwiceAndDestroyAfterStopDeliverOneStop) {
  fill(16384);
  start(16384);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->stop();
  EXPECT_TRUE(recorder.callback_destroyed());
  stream->stop();
  stream.reset();
  const auto events = recorder.events();
  expect_single_final_stop(events);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(StreamTest, ThePortOfTheStreamThreadIsGoneAfterStop) {
  const int ports_before = zeda_sim_live_objects("port");
  fill(16384);
  start(16384);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->stop();
  EXPECT_EQ(zeda_sim_live_objects("port"), ports_before);
}

// Block-pipe reads while the stream runs take turns with it on the connection: both get data,
// every block arrives whole, and no word reaches both.
TEST_F(StreamTest, BlockPipeReadsDuringAStreamShareTheConnection) {
  constexpr std::size_t chunk = 16384;
  constexpr std::size_t wanted = 20;  // chunks for each consumer
  start(chunk);
  device->set_register(0x00, 0x2, 0x2);  // acquisition at the default 16 MB/s
  std::vector<std::uint64_t> words;
  std::size_t read_chunks = 0;
  std::vector<std::uint8_t> bytes(chunk);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto stream_chunks = [&] { return Recorder::count(recorder.events(), Kind::data); };
  while ((read_chunks < wanted || stream_chunks() < wanted) &&
         std::chrono::steady_clock::now() < deadline) {
    if (device->read(0xA0, chunk, bytes.data()) != chunk) continue;
    ++read_chunks;
    const std::uint64_t first = word_at(bytes.data(), 0);
    for (std::size_t i = 0; i < chunk / 8; ++i) {
      ASSERT_EQ(word_at(bytes.data(), i), first + i) << "a read block is not whole";
      words.push_back(first + i);
    }
  }
  stream->stop();
  device->set_register(0x00, 0x0, 0x2);

  EXPECT_GE(read_chunks, wanted);
  const auto events = recorder.events();
  expect_single_final_stop(events);
  EXPECT_GE(Recorder::count(events, Kind::data), wanted);
  for (const auto& e : events) {
    if (e.kind != Kind::data) continue;
    EXPECT_TRUE(e.consecutive) << "a stream block is not whole";
    for (std::uint64_t w = e.first_word; w <= e.last_word; ++w) words.push_back(w);
  }
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end()) << "a word came twice";
}

// At a finite rate the stream keeps up: several seconds of the generator's words arrive in order,
// without gap or repeat, and none was lost in the unit.
TEST_F(StreamTest, FiniteRateDeliversEveryWordInOrder) {
  constexpr double rate = 16e6;
  constexpr std::uint64_t wanted = 3 * 16'000'000;  // about three seconds
  ASSERT_EQ(zeda_sim_tb_set_rate(unit_id, rate), 0);
  struct Progress {
    std::mutex mutex;
    std::uint64_t bytes = 0;
    std::uint64_t next_word = 0;
    bool in_order = true;
    bool first = true;
  };
  // Shared with the callback, which may outlive this frame when an assertion fails.
  auto progress = std::make_shared<Progress>();
  auto hook = [progress](const Recorded& r) {
    if (r.kind != Kind::data) return;
    std::lock_guard lock(progress->mutex);
    if (!r.consecutive || (!progress->first && r.first_word != progress->next_word)) {
      progress->in_order = false;
    }
    progress->first = false;
    progress->next_word = r.last_word + 1;
    progress->bytes += r.size;
  };
  auto started = device->start_read_stream(0xA0, recorder.callback(hook), 65536);
  ASSERT_TRUE(started.has_value());
  stream = std::move(*started);
  device->set_register(0x00, 0x2, 0x2);  // start acquisition
  ASSERT_TRUE(recorder.wait_for([&](const auto&) {
    std::lock_guard lock(progress->mutex);
    return progress->bytes >= wanted;
  }));
  stream->stop();
  device->set_register(0x00, 0x0, 0x2);

  zeda_sim_data_state state{};
  ASSERT_EQ(zeda_sim_tb_data(unit_id, &state), 0);
  EXPECT_EQ(state.lost_words, 0u);
  EXPECT_TRUE(progress->in_order);
  const auto events = recorder.events();
  expect_single_final_stop(events);
  EXPECT_EQ(Recorder::count(events, Kind::error), 0u);
}

// As in a Python host: the stream's thread takes blocks from the plug-in's cache while another
// thread frees them, some late. A block must never come back while it is held.
TEST_F(StreamTest, BlocksFreedOnAnotherThreadAreReusedOnlyOnceFreed) {
  ASSERT_EQ(zeda_sim_tb_set_rate(unit_id, 0), 0);  // "max"
  struct Handoff {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Events::OwnedData> blocks;
    bool ended = false;
  };
  auto handoff = std::make_shared<Handoff>();
  auto started = device->start_read_stream(
      0xA0,
      [handoff](zeda::StreamEvent&& event) {
        std::lock_guard lock(handoff->mutex);
        if (auto* data = std::get_if<Events::OwnedData>(&event)) {
          handoff->blocks.push_back(std::move(*data));
        } else if (std::holds_alternative<Events::Stop>(event)) {
          handoff->ended = true;
        }
        handoff->ready.notify_all();
      },
      16384);
  ASSERT_TRUE(started.has_value());
  stream = std::move(*started);
  device->set_register(0x00, 0x2, 0x2);

  constexpr std::size_t wanted = 2000;
  std::vector<Events::OwnedData> held;  // every third block, freed only at the end
  std::vector<Events::OwnedData> late;  // freed a few blocks later
  std::size_t received = 0;
  std::uint64_t next_word = 0;
  bool in_order = true;
  while (received < wanted) {
    std::vector<Events::OwnedData> arrived;
    {
      std::unique_lock lock(handoff->mutex);
      ASSERT_TRUE(
          handoff->ready.wait_for(lock, patience, [&] { return !handoff->blocks.empty(); }));
      arrived.swap(handoff->blocks);
    }
    for (auto& block : arrived) {
      const std::uint64_t first = word_at(block.data.get(), 0);
      in_order = in_order && (received == 0 || first == next_word);
      next_word = first + block.size / 8;
      (received++ % 3 == 0 ? held : late).push_back(std::move(block));
    }
    if (late.size() > 4) late.erase(late.begin(), late.end() - 2);
  }
  stream->stop();
  device->set_register(0x00, 0x0, 0x2);

  EXPECT_TRUE(in_order);
  // A held block handed out again would now hold later words than those it arrived with.
  for (std::size_t i = 1; i < held.size(); ++i) {
    const auto* data = held[i].data.get();
    const std::uint64_t first = word_at(data, 0);
    ASSERT_EQ(first, word_at(held[i - 1].data.get(), 0) + 3 * 16384 / 8) << "block " << i;
    ASSERT_EQ(word_at(data, 16384 / 8 - 1), first + 16384 / 8 - 1) << "block " << i;
  }
}

}  // namespace
