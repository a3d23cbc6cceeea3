// The block-pipe read stream: chunk sizes, the 10 ms rule for short reads, error events, a
// callback that throws, every way a stream ends, and an unbroken run of the generator's words.
#include "stream.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fp_test_support.hpp"

namespace {

using namespace fp_test;
using namespace std::chrono_literals;

// Most tests start a stream on pipe-out 0xA0 of a simulated board, feed it with fill() and let a
// Recorder collect what the callback receives. Events come from the device's worker thread, so a
// test waits on the Recorder before it checks anything. It then ends the stream, which delivers
// the final Stop, and only then inspects the list of events. Faults are set before the stream
// starts, so that its first read already meets them.
class fp_stream : public sim_test {
 protected:
  void SetUp() override {
    load_default();
    device = open_default();
    // Drops what opening the device logged, so that the tests see only lines from their own
    // streams.
    logs.clear();
  }
  void TearDown() override { device.reset(); }

  // Some tests reset or replace it themselves; the reset in TearDown does nothing on an empty
  // handle.
  zeda::DeviceHandle device;
};

TEST(fp_stream_chunk_size, powers_of_two_within_bounds) {
  struct size_case {
    std::size_t asked;
    std::size_t chunk;
  };
  // The size is rounded down to a power of two and kept between 1024 and 262144: 8191 gives 4096,
  // 1000 is raised to 1024, and 1000000, whose power of two would be 524288, is cut to 262144. The
  // largest size_t shows that the rounding does not overflow.
  for (const auto& c :
       {size_case{0, 1024}, size_case{1000, 1024}, size_case{1024, 1024}, size_case{4096, 4096},
        size_case{8191, 4096}, size_case{8192, 8192}, size_case{262144, 262144},
        size_case{1000000, 262144}, size_case{~std::size_t{0}, 262144}}) {
    EXPECT_EQ(stream_chunk_size(c.asked), c.chunk) << c.asked;
  }
}

TEST_F(fp_stream, reads_a_whole_chunk_at_once) {
  fill(0, 4096);
  Recorder recorder;
  auto stream = device->start_read_stream(0xA0, recorder.callback(), 4096);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  // The result wraps a unique_ptr: stream->reset() destroys the stream, while (*stream)->stop()
  // ends it and keeps the object.
  stream->reset();
  auto events = recorder.events();
  EXPECT_EQ(events.front().size, 4096u);
  expect_single_final_stop(events);
}

TEST_F(fp_stream, less_than_a_chunk_waits_10_ms_since_the_last_read) {
  fill(0, 1200);  // 600 words
  Recorder recorder;
  // Taken before the stream starts, so the measured time can only be longer than the stream's own
  // wait, never shorter.
  const auto started = std::chrono::steady_clock::now();
  auto stream = device->start_read_stream(0xA0, recorder.callback(), 4096);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  EXPECT_GE(recorder.first_data_at() - started, 10ms);
  stream->reset();
  // A short read takes whole blocks of 1024 bytes: of the 1200 bytes, 176 stay behind.
  EXPECT_EQ(recorder.events().front().size, 1024u);
  EXPECT_TRUE(recorder.events().front().consecutive);
}

TEST_F(fp_stream, a_read_error_is_an_event_and_the_stream_goes_on) {
  add_fault(0, {{"op", "ReadFromBlockPipeOut"}, {"code", -1}, {"count", 1}});
  fill(0, 2048);
  Recorder recorder;
  auto stream = device->start_read_stream(0xA0, recorder.callback(), 1024);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->reset();
  auto events = recorder.events();
  // The error, at least one data event and the Stop. A second chunk may or may not arrive before
  // the reset, so the count is only a lower bound.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::error);
  EXPECT_EQ(events[0].message, "Read error -1");
  EXPECT_EQ(events[1].kind, Kind::data);
  expect_single_final_stop(events);
}

TEST_F(fp_stream, a_slow_read_is_logged) {
  add_fault(0, {{"op", "ReadFromBlockPipeOut"}, {"delay_ms", 30}, {"count", 1}});
  fill(0, 1024);
  Recorder recorder;
  auto stream = device->start_read_stream(0xA0, recorder.callback(), 1024);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  stream->reset();
  auto warnings = logs.at_least(spdlog::level::warn);
  // The measured time varies, so only the text around the number is compared.
  EXPECT_TRUE(std::ranges::any_of(warnings, [](const std::string& line) {
    return line.starts_with("Read took ") && line.ends_with("ms");
  }));
}

TEST_F(fp_stream, a_throwing_callback_is_logged_and_the_other_streams_go_on) {
  Recorder recorder;
  auto thrower = device->start_read_stream(
      0xA0,
      [](zeda::StreamEvent&& event) {
        // Stop passes without a throw, so the failures logged here come from events during the run
        // and not from the end of the stream.
        if (!std::holds_alternative<zeda::DataStream::Events::Stop>(event)) {
          throw std::runtime_error("callback broke");
        }
      },
      1024);
  auto other = device->start_read_stream(0xA0, recorder.callback(), 1024);
  // Filled only after both streams exist, as they read the same pipe and the first could otherwise
  // drain it alone.
  fill(0, 8192);
  ASSERT_TRUE(recorder.wait_for_count(Kind::data, 1));
  EXPECT_TRUE(
      eventually([&] { return logs.count("Stream callback failed: callback broke") >= 1; }));
  EXPECT_EQ(device->get_register_sync(0x3F).has_value(), true);  // the worker still serves
  thrower->reset();
  other->reset();
  expect_single_final_stop(recorder.events());
}

TEST_F(fp_stream, every_way_a_stream_ends_delivers_one_stop) {
  {
    Recorder recorder;  // no data at all
    auto stream = device->start_read_stream(0xA0, recorder.callback(), 0);
    (*stream)->stop();
    (*stream)->stop();
    // stop() has already released the callback, although the stream object still exists.
    EXPECT_TRUE(recorder.callback_destroyed());
    stream->reset();
    EXPECT_EQ(recorder.events().size(), 1u);
    expect_single_final_stop(recorder.events());
  }
  {
    Recorder recorder;  // the device goes first
    auto stream = device->start_read_stream(0xA0, recorder.callback(), 0);
    device.reset();
    // No waiting here: the Stop has been delivered by the time the device's destruction returns.
    expect_single_final_stop(recorder.events());
    // The stream outlives its device. Its stop() has no worker left to answer it and must return
    // promptly instead of waiting for one.
    const auto before = std::chrono::steady_clock::now();
    (*stream)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(recorder.callback_destroyed());
    EXPECT_FALSE(logs.has(spdlog::level::err, "Stream stop timeout"));
  }
}

// A callback that stops or destroys its own stream, on a data event or on the Stop that the
// device's end delivers: the stream ends once that callback has returned, with a single Stop,
// and what the owner does afterwards returns normally.
TEST_F(fp_stream, a_callback_that_ends_its_own_stream) {
  for (const auto& c : {OwnEndCase{"stop on data", OwnEnd::stop, false},
                        OwnEndCase{"destroy on data", OwnEnd::destroy, false},
                        OwnEndCase{"stop on the device's Stop", OwnEnd::stop, true},
                        OwnEndCase{"destroy on the device's Stop", OwnEnd::destroy, true}}) {
    SCOPED_TRACE(c.name);
    // The cases that act on Stop destroy the device, so the next case needs a new one.
    if (!device) device = open_default();
    logs.clear();
    Recorder recorder;
    // The callback needs the stream it is to end, but that exists only after start_read_stream
    // returns. The slot is shared by both sides and filled afterwards.
    auto slot = std::make_shared<StreamSlot>();
    auto started = device->start_read_stream(0xA0, recorder.callback(own_end_hook(slot, c)), 1024);
    ASSERT_TRUE(started.has_value());
    // Must come before the fill or the device's reset below, since either one can run the callback
    // at once.
    slot->hold(std::move(*started));
    if (c.on_stop) {
      device.reset();
    } else {
      fill(0, 1024);
    }
    expect_own_end(recorder, *slot, c);
    EXPECT_FALSE(logs.has(spdlog::level::err, "Stream stop timeout"));
  }
}

// A callback that drops the last handle of its device, on a data event or on the Stop that the
// host's stop() brings: the stream ends with a single Stop, the worker resets and closes the
// board, and the manager's end waits for that worker. A callback that holds the manager's last
// reference as well lets go of it too: its worker then finishes on its own.
TEST_F(fp_stream, a_callback_that_lets_go_of_its_device) {
  // Each case opens the same board through a manager of its own, so the fixture's device has to
  // let go of it first.
  device.reset();
  struct let_go_case {
    const char* name;
    HeldByCallback::how how;
    bool on_stop;
    bool manager_too = false;
  };
  using how = HeldByCallback::how;
  for (const auto& c :
       {let_go_case{"destroy the stream, then the device", how::destroy_stream_first, false},
        let_go_case{"stop the stream, then destroy the device", how::stop_stream_first, false},
        let_go_case{"destroy the device alone", how::device_only, false},
        let_go_case{"destroy the device on the host's Stop", how::device_only, true},
        let_go_case{"destroy the stream, the device and the manager", how::destroy_stream_first,
                    false, true}}) {
    SCOPED_TRACE(c.name);
    load_default();
    auto manager = zeda::get_device_manager(FP_PLUGIN_PATH);
    auto own = manager->create_device(R"({"serial": "SIM0000001"})");
    // A slow Close: the worker is still at it unless the manager's end waits for it.
    add_fault(0, {{"op", "Close"}, {"delay_ms", 300}});
    logs.clear();
    Recorder recorder;
    auto held = std::make_shared<HeldByCallback>();
    auto started = own->start_read_stream(0xA0, recorder.callback([held, c](const Recorded& r) {
      if (r.kind == (c.on_stop ? Kind::stop : Kind::data)) held->let_go(c.how);
    }),
                                          1024);
    ASSERT_TRUE(started.has_value());
    std::unique_ptr<zeda::Device::DataStream> kept;
    if (c.on_stop) {
      // The host keeps the stream and gives away only the device; its stop() then brings the Stop
      // on which the callback destroys that device.
      kept = std::move(*started);
      held->hold(std::move(own), nullptr);
      kept->stop();
    } else {
      // Everything is handed over before the fill, because the first data event triggers the
      // release. Moving the manager leaves the local handle empty, so the later manager.reset()
      // does nothing in that case.
      held->hold(std::move(own), std::move(*started), c.manager_too ? std::move(manager) : nullptr);
      fill(0, 1024);
    }
    ASSERT_TRUE(eventually([&] { return held->done(); }));
    ASSERT_TRUE(recorder.wait_for_count(Kind::stop, 1));
    // When the callback destroyed only the device, the stream is still held and the host ends it
    // here, after its worker has finished with it. Where the callback destroyed the stream, there
    // is nothing to take back.
    if (!kept) kept = held->take_stream();
    if (kept) {
      kept->stop();  // the worker has delivered Stop already
      kept.reset();
    }
    ASSERT_TRUE(eventually([&] { return recorder.callback_destroyed(); }));
    manager.reset();
    if (c.manager_too) {
      // With the manager released inside the callback, no call of the host waits for the worker,
      // so the test polls until the handle is gone.
      ASSERT_TRUE(eventually([] { return zeda_sim_live_objects("frontpanel") == 0; }));
    }

    // After the bring-up (its last call is SetTimeout), the worker resets, closes and frees the
    // board's handle, and the manager's end has waited for that.
    const auto calls = fp_calls();
    // The search starts behind the bring-up because that calls ResetFPGA too, which would
    // otherwise count as part of the teardown.
    auto set_timeout = std::ranges::find(calls, std::string("SetTimeout"), &fp_call::function);
    ASSERT_NE(set_timeout, calls.end());
    std::vector<std::string> teardown;
    std::set<std::uint64_t> threads;
    for (auto it = set_timeout + 1; it != calls.end(); ++it) {
      if (it->handle != set_timeout->handle) continue;
      if (it->function == "ResetFPGA" || it->function == "Close" || it->function == "Destruct") {
        teardown.push_back(it->function);
        threads.insert(it->thread);
      }
    }
    EXPECT_EQ(teardown, (std::vector<std::string>{"ResetFPGA", "Close", "Destruct"}));
    // All three calls come from one thread, and the next check shows that it is not the test's
    // own.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(zeda_sim_thread_id()));
    EXPECT_EQ(json::parse(zeda_sim_usb_board_state(0))["open"], false);
    EXPECT_EQ(zeda_sim_live_objects("frontpanel"), 0);
    expect_single_final_stop(recorder.events());
    EXPECT_FALSE(logs.has(spdlog::level::err, "Stream stop timeout"));
  }
}

// An operation of a device called from its own stream callback fails at once, naming the rule;
// the stream goes on and stops normally.
TEST_F(fp_stream, an_operation_from_its_own_callback_fails_at_once) {
  const std::string rule =
      "A USB device's operations cannot be called from its own stream callback";
  struct operation_case {
    const char* name;
    // Gets the device as a reference and calls it on the thread that runs the callback.
    std::function<bool(zeda::Device&)> failed;  // false: the operation claimed success
    bool throws;
  };
  using zeda::BasicDeviceStatus;
  std::uint8_t bytes[16] = {};
  const std::vector<operation_case> cases{
      {"set_register_sync",
       [](zeda::Device& d) { return d.set_register_sync(0, 1, 1) == BasicDeviceStatus::Failure; },
       false},
      {"set_register",
       [](zeda::Device& d) { return d.set_register(0, 1, 1) == BasicDeviceStatus::Failure; },
       false},
      {"send_registers",
       [](zeda::Device& d) { return d.send_registers() == BasicDeviceStatus::Failure; }, false},
      {"read_registers",
       [](zeda::Device& d) { return d.read_registers() == BasicDeviceStatus::Failure; }, false},
      {"get_register_sync", [](zeda::Device& d) { return !d.get_register_sync(0x3F); }, false},
      {"get_register", [](zeda::Device& d) { return d.get_register(0x3F) == 0; }, false},
      {"trigger", [](zeda::Device& d) { return d.trigger(0x40, 1) == BasicDeviceStatus::Failure; },
       false},
      {"get_status", [](zeda::Device& d) { return !d.get_status(); }, false},
      {"get_info", [](zeda::Device& d) { return !d.get_info(); }, false},
      {"write to a pipe-in", [&](zeda::Device& d) { return d.write(0x80, 4, bytes) == 0; }, true},
      {"write to a block pipe-in", [&](zeda::Device& d) { return d.write(0x81, 16, bytes) == 0; },
       true},
      {"read from a pipe-out", [&](zeda::Device& d) { return d.read(0xA3, 4, bytes) == 0; }, true},
      {"read from pipe-out 0xA0", [&](zeda::Device& d) { return d.read(0xA0, 4, bytes) == 0; },
       true},
      {"flush pipe-out 0xA0", [&](zeda::Device& d) { return d.read(0xA0, 0, bytes) == 0; }, true},
      {"start_read_stream",
       [](zeda::Device& d) {
         return !d.start_read_stream(
                      0xA0, [](zeda::StreamEvent&&) {}, 1024)
                     .has_value();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    struct outcome {
      bool failed = false;
      std::string thrown;
    };
    // Declared before the stream, like the recorder, so that both outlive the callback that refers
    // to them.
    std::promise<outcome> called;
    Recorder recorder;
    zeda::Device* own = device.get();
    auto stream = device->start_read_stream(
        0xA0,
        recorder.callback([&, own, once = std::make_shared<std::once_flag>()](const Recorded& r) {
          if (r.kind != Kind::data) return;
          // A promise takes one value and a second set_value would throw, so only the first data
          // event makes the call. The flag is held by shared_ptr because a once_flag can be
          // neither copied nor moved with the lambda.
          std::call_once(*once, [&] {
            outcome result;
            try {
              result.failed = c.failed(*own);
            } catch (const std::runtime_error& e) {
              result.thrown = e.what();
            }
            called.set_value(result);
          });
        }),
        1024);
    fill(0, 1024);
    // Blocks until the callback has made its call; a value set before get_future is kept.
    auto result = called.get_future().get();
    if (c.throws) {
      // The exception leaves before failed is assigned, so only the message is checked here.
      EXPECT_EQ(result.thrown, rule);
    } else {
      EXPECT_EQ(result.thrown, "");
      EXPECT_TRUE(result.failed);
      EXPECT_EQ(logs.count(rule), 1u);
    }
    // The stream goes on, and the device still serves the host.
    fill(0, 1024);
    // The first chunk triggered the operation; the second proves that the stream survived it.
    ASSERT_TRUE(recorder.wait_for_count(Kind::data, 2));
    EXPECT_EQ(device->get_register_sync(0x3E), 700u);
    stream->reset();
    expect_single_final_stop(recorder.events());
    // The rule is the only line allowed at error level or above, so a stop timeout would show up
    // here as well.
    for (const auto& line : logs.at_least(spdlog::level::err)) {
      EXPECT_TRUE(line == rule) << line;
    }
  }
}

TEST_F(fp_stream, streams_stopped_from_several_threads_each_get_one_stop) {
  // Stop requests that come in while the worker hands out Stop to other streams.
  std::atomic<int> without_stop{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Recorder recorder;
        auto stream = device->start_read_stream(0xA0, recorder.callback(), 0);
        // Nothing waits after this: the Stop must be recorded by the time the stream's destruction
        // returns.
        stream->reset();
        if (Recorder::count(recorder.events(), Kind::stop) != 1) ++without_stop;
      }
    });
  }
  // Destroying the jthreads joins them, so all 400 streams have ended before the counter is read.
  threads.clear();
  EXPECT_EQ(without_stop.load(), 0);
}

TEST_F(fp_stream, a_device_opened_after_a_replug_reads_its_own_wire_outs) {
  // The earlier device's worker goes on pumping its stream on a handle that is refused.
  Recorder recorder;
  auto stream = device->start_read_stream(0xA0, recorder.callback(), 1024);
  // The plug brings the same board back, but the handle of the earlier device stays refused. Its
  // stream is left running on purpose while the new device reads.
  ASSERT_EQ(zeda_sim_usb_unplug(0), 0);
  ASSERT_EQ(zeda_sim_usb_plug(0), 0);
  auto fresh = open_default();
  int wrong = 0;
  for (int i = 0; i < 1000; ++i) {
    // An empty result also differs from 700, so failed reads are counted together with wrong
    // values. 700 is the mode code of the rhd bitfile.
    if (fresh->get_register_sync(0x3E) != 700u) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of 1000 reads of the mode";
  const auto status = fresh->get_status();
  ASSERT_TRUE(status.has_value());
  // Wire-outs read through a handle whose board is gone give 0, so a version of 0 would point to
  // values of the earlier device.
  EXPECT_NE(json::parse(*status)["Version"], "0");
  fresh.reset();
  stream->reset();
}

TEST_F(fp_stream, acquisition_arrives_without_gap_or_repeat) {
  Recorder recorder;
  std::vector<std::unique_ptr<zeda::Device::DataStream>> streams;
  auto stream = device->start_read_stream(0xA0, recorder.callback(), 65536);
  // The stream already runs when bit 1 of wire-in 0x00 starts the generator, so the first word can
  // be expected to be 0. The mask 0x2 leaves the other bits alone, here and when the bit is
  // cleared.
  ASSERT_EQ(device->set_register_sync(0x00, 0x2, 0x2), zeda::BasicDeviceStatus::Success);
  ASSERT_TRUE(recorder.wait_for([](const auto& events) {
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += e.size;
    // 4 MiB is 4194304 bytes, at least 64 reads even if each one fills the chunk of 65536.
    return bytes >= (4u << 20);
  }));
  device->set_register_sync(0x00, 0, 0x2);
  stream->reset();
  auto events = recorder.events();
  expect_single_final_stop(events);
  std::uint64_t next = 0;
  for (const auto& e : events) {
    if (e.kind != Kind::data) continue;
    EXPECT_EQ(e.size % 1024, 0u);
    EXPECT_LE(e.size, 65536u);
    EXPECT_TRUE(e.consecutive);
    // Checks the joints between events, while consecutive covers the words inside one: after an
    // event that ends with word 511, the next must begin with 512.
    EXPECT_EQ(e.first_word, next);
    next = e.last_word + 1;
  }
}

}  // namespace
