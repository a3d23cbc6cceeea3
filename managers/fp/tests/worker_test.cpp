// The command worker: passes of at most 64 commands between stream pumps, the queue drained
// before the worker ends, and from the stand-in's trace that after bring-up only the worker
// calls the library and no two calls on a handle overlap.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fp_test_support.hpp"
#include "handler.hpp"

namespace {

using namespace fp_test;
using namespace std::chrono_literals;

class fp_worker : public sim_test {
 protected:
  void SetUp() override { load_default(); }

  static std::unique_ptr<OkDevice::handler> started_handler() {
    auto panel = std::make_unique<Panel>();
    EXPECT_EQ(panel->OpenBySerial("SIM0000001"), Panel::NoError);
    return std::make_unique<OkDevice::handler>(std::move(panel));
  }
};

// Holds the worker in a stream callback, on its first data event, until the gate opens: commands
// posted meanwhile are all queued when the worker's next pass begins.
class worker_gate {
 public:
  worker_gate() = default;
  worker_gate(const worker_gate&) = delete;
  worker_gate& operator=(const worker_gate&) = delete;
  ~worker_gate() { open(); }

  zeda::StreamCallback callback() {
    return [state = state_](zeda::StreamEvent&& event) {
      if (event.index() != 2) return;  // OwnedData
      std::unique_lock lock(state->mutex);
      if (state->entered) return;
      state->entered = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->opened; });
    };
  }
  bool wait_until_held() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, patience, [&] { return state_->entered; });
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->opened = true;
    state_->changed.notify_all();
  }

 private:
  struct state {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool opened = false;
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

// Holds the worker inside a FrontPanel call for a while, so that commands queue up meanwhile;
// returns once the worker is in that call.
std::future<Panel::ErrorCode> hold_worker(OkDevice::handler& handler) {
  const int fault = add_fault(0, {{"op", "UpdateWireIns"}, {"delay_ms", 600}, {"count", 1}});
  auto held = handler.send_event(Cmd<&Panel::UpdateWireIns>());
  EXPECT_TRUE(eventually([&] { return fault_hits(fault) == 1; }));
  return held;
}

TEST_F(fp_worker, a_pass_performs_at_most_64_commands) {
  struct pass_case {
    int queued;
    std::size_t before_pump;
    std::size_t warnings;
  };
  for (const auto& c : {pass_case{63, 63, 0}, pass_case{64, 64, 1}, pass_case{65, 64, 1}}) {
    worker_gate gate;
    auto handler = started_handler();
    auto stream = handler->new_stream(0xA0, gate.callback(), 1024);
    fill(0, 1024);
    ASSERT_TRUE(gate.wait_until_held());
    clear_trace();
    logs.clear();
    std::vector<std::future<unsigned long>> results;
    for (int i = 0; i < c.queued; ++i) {
      results.push_back(handler->send_event(Cmd<&Panel::GetWireOutValue>(0x3F)));
    }
    gate.open();
    for (auto& result : results) ASSERT_EQ(result.wait_for(patience), std::future_status::ready);

    // The pass's reads of 0x3F, then the pump (which reads 0x20 after updating the wire-outs);
    // the warning comes before that pump.
    auto pumped = [](const std::vector<fp_call>& calls) {
      auto last = std::ranges::find(calls.rbegin(), calls.rend(), 0x3Fu, &fp_call::address);
      return std::ranges::find(calls.rbegin(), last, std::string("UpdateWireOuts"),
                               &fp_call::function) != last;
    };
    ASSERT_TRUE(eventually([&] { return pumped(fp_calls()); })) << c.queued;
    const auto calls = fp_calls();
    const auto first_pass =
        std::ranges::find_if(calls, [](const auto& call) { return call.address != 0x3F; });
    EXPECT_EQ(std::size_t(first_pass - calls.begin()), c.before_pump) << c.queued;
    EXPECT_EQ(count_calls(calls, "GetWireOutValue", 0x3F), std::size_t(c.queued)) << c.queued;
    EXPECT_EQ(logs.count("Unable to keep up with events"), c.warnings) << c.queued;
  }
}

TEST_F(fp_worker, queued_commands_are_performed_before_the_worker_ends) {
  auto handler = started_handler();
  auto held = hold_worker(*handler);
  std::vector<std::future<Panel::ErrorCode>> results;
  for (int i = 0; i < 200; ++i) {
    results.push_back(
        handler->send_event(Cmd<&Panel::SetWireInValue>(0x07, unsigned(i), 0xFFFFFFFFu)));
  }
  auto stream_events = std::make_shared<std::vector<std::size_t>>();
  auto stream = handler->new_stream(
      0xA0, [stream_events](zeda::StreamEvent&& event) { stream_events->push_back(event.index()); },
      0);
  handler.reset();
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(result.get(), Panel::NoError);
  }
  // The stream still registered got its single Stop; its own stop returns at once.
  EXPECT_EQ(*stream_events, std::vector<std::size_t>{0});
  stream->stop();
  EXPECT_EQ(*stream_events, std::vector<std::size_t>{0});
}

TEST_F(fp_worker, a_handler_without_its_panel_makes_no_call_when_destroyed) {
  auto handler = started_handler();
  auto panel = handler->release_panel();
  clear_trace();
  handler.reset();
  EXPECT_TRUE(fp_calls().empty());
  panel->Close();
}

TEST_F(fp_worker, after_bring_up_only_the_worker_calls_the_library) {
  auto device = open_default();
  auto calls = fp_calls();
  // The last call of the bring-up on this thread is SetTimeout; from then on the worker's.
  const auto test_thread = zeda_sim_thread_id();
  fill(0, 1 << 20);
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&device, t] {
      for (int i = 0; i < 50; ++i) {
        device->set_register_sync(std::uint32_t(0x08 + t), std::uint32_t(i), 0xFFFFFFFFu);
        device->get_register_sync(0x32);
        device->trigger(0x41, t);
      }
    });
  }
  {
    auto stream = device->start_read_stream(
        0xA0, [](zeda::StreamEvent&&) {}, 4096);
    callers.clear();
    std::vector<std::uint8_t> data(5000);
    device->read(0xA0, data.size(), data.data());
  }
  const auto handle = calls.back().handle;
  device.reset();
  calls = fp_calls();
  auto set_timeout =
      std::ranges::find_if(calls, [](const auto& call) { return call.function == "SetTimeout"; });
  ASSERT_NE(set_timeout, calls.end());
  EXPECT_EQ(set_timeout->thread, test_thread);
  std::set<std::uint64_t> threads;
  std::vector<std::string> teardown;
  for (auto it = set_timeout + 1; it != calls.end(); ++it) {
    if (it->handle != handle) continue;
    if (it->thread == test_thread) {
      teardown.push_back(it->function);
    } else {
      EXPECT_TRUE(teardown.empty()) << "worker call after the teardown began: " << it->function;
      threads.insert(it->thread);
    }
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(teardown, (std::vector<std::string>{"ResetFPGA", "Close", "Destruct"}));
  EXPECT_EQ(overlapping_calls(), 0);
}

}  // namespace
