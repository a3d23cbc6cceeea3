// Plug-ins unloaded once a host let go of their last object, and what a host may keep past that:
// the callback it moved into a stream, the exceptions the plug-in threw, the texts it returned.
// The host links neither the simulator nor the platform stand-ins: the plug-ins load them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zeda/loader.hpp"

namespace fs = std::filesystem;
namespace Events = zeda::DataStream::Events;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed memory and map their own regions as they go.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct plugin_case {
  std::string name;
  fs::path path;
  std::string config;  // of the device that each round opens
  // Whether a round's stream carries data: a Thunderbolt unit left with data in its FIFO makes the
  // next start-up drain it, which takes long, so its rounds stream without acquisition.
  bool data;
};

void PrintTo(const plugin_case& plugin, std::ostream* os) { *os << plugin.name; }

std::vector<plugin_case> plugin_cases() {
  std::vector<plugin_case> cases = {
      {"zolt", ZOLT_PLUGIN_PATH, R"({"id": 0})", false},
      {"recording", fs::path(ZEDA_TEST_PLUGIN_DIR) / "libzeda_test_recording.so",
       R"({"stream_blocks": 3})", true},
  };
  if (fs::path fp = FP_PLUGIN_PATH; !fp.empty()) {
    cases.push_back({"fp", fp, R"({"serial": "SIM0000001"})", true});
  }
  return cases;
}

bool is_mapped(const fs::path& path) {
  const std::string name = fs::canonical(path).native();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + name)) return true;
  }
  return false;
}

struct process_counts {
  std::size_t file_mappings = 0;  // the allocators' and the threads' own regions are anonymous
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t resident_kib = 0;
};

process_counts counts() {
  process_counts found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" /") != std::string::npos) ++found.file_mappings;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) found.threads = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) found.resident_kib = std::stoul(line.substr(6));
  }
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++found.descriptors;
  }
  return found;
}

// A function of the simulator's control API, once a plug-in loaded the simulator (which then
// stays loaded); null before.
template <typename Function>
Function* sim_function(const char* name) {
  void* sim = dlopen(ZEDA_SIM_PATH, RTLD_LAZY | RTLD_NOLOAD);
  if (!sim) return nullptr;
  auto* function = reinterpret_cast<Function*>(dlsym(sim, name));
  dlclose(sim);
  return function;
}

// The simulator keeps a trace of every platform call; a loaded simulator stops keeping it, so that
// the rounds below measure the plug-in and not the trace.
void stop_sim_trace() {
  if (auto* enable = sim_function<int(int)>("zeda_sim_trace_enable")) enable(0);
}

// Collects a stream's events until its Stop.
class collector {
 public:
  zeda::StreamCallback callback() {
    return [this](zeda::StreamEvent&& event) {
      std::lock_guard lock(mutex_);
      ++events_;
      if (std::holds_alternative<Events::Stop>(event)) stopped_ = true;
      changed_.notify_all();
    };
  }
  // Waits for a data or error event, or the end.
  void wait_for_events(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_ >= n || stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int events_ = 0;
  bool stopped_ = false;
};

// What a host does in one round: load, open, use every kind of operation, stream, and release
// in the documented order (stream, device, manager).
void use_once(const plugin_case& plugin) {
  auto manager = zeda::get_device_manager(plugin.path);
  ASSERT_TRUE(manager);
  stop_sim_trace();
  EXPECT_FALSE(manager->info().empty());
  EXPECT_FALSE(manager->list_devices().empty());
  auto device = manager->create_device(plugin.config);
  ASSERT_TRUE(device);
  device->set_register_sync(0x01, 0x1234, 0xFFFF);
  (void)device->get_register_sync(0x20);
  (void)device->trigger(0x40, 0);
  (void)device->get_status();
  (void)device->get_info();
  if (plugin.data) device->set_register_sync(0x00, 0x2, 0x2);  // acquisition
  collector events;
  auto stream = device->start_read_stream(0xA0, events.callback(), 1 << 14);
  ASSERT_TRUE(stream.has_value());
  if (plugin.data) events.wait_for_events(1);
  stream->reset();
  device->set_register_sync(0x00, 0x0, 0x2);
  device.reset();
  manager.reset();
}

class Unload : public ::testing::TestWithParam<plugin_case> {};

TEST_P(Unload, PluginIsUnmappedOnceItsLastObjectGoes) {
  const auto& plugin = GetParam();
  use_once(plugin);
  EXPECT_FALSE(is_mapped(plugin.path));

  // The device holds the plug-in after the host's manager reference is gone.
  auto manager = zeda::get_device_manager(plugin.path);
  auto device = manager->create_device(plugin.config);
  manager.reset();
  EXPECT_TRUE(is_mapped(plugin.path));
  device.reset();
  EXPECT_FALSE(is_mapped(plugin.path));
}

TEST_P(Unload, TwoHundredRoundsLeaveTheProcessFlat) {
  const auto& plugin = GetParam();
  // Warm-up: the libraries that stay once loaded (libstdc++'s, spdlog, the simulator), the
  // allocator's arenas of the plug-ins' threads.
  for (int round = 0; round < 10; ++round) use_once(plugin);
  const auto before = counts();
  for (int round = 0; round < 200; ++round) {
    use_once(plugin);
    ASSERT_FALSE(is_mapped(plugin.path)) << "round " << round;
  }
  const auto after = counts();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  // A plug-in or a library it loaded that stayed mapped.
  EXPECT_EQ(after.file_mappings, before.file_mappings);
  if (!sanitized) {
    // Room for the allocator's caching on a busy machine; a round that leaks 80 KiB exceeds it.
    EXPECT_LE(after.resident_kib, before.resident_kib + 16 * 1024);
  }
}

// The callback a host moved into a stream stays the host's: once the plug-in is gone the
// moved-from object is reassigned, called and destroyed.
TEST_P(Unload, MovedFromCallbackOutlivesThePlugin) {
  const auto& plugin = GetParam();
  collector events;
  zeda::StreamCallback callback = events.callback();
  {
    auto manager = zeda::get_device_manager(plugin.path);
    stop_sim_trace();
    auto device = manager->create_device(plugin.config);
    auto stream = device->start_read_stream(0xA0, std::move(callback), 1 << 14);
    ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(callback);
  }
  ASSERT_FALSE(is_mapped(plugin.path));
  EXPECT_FALSE(callback);
  int calls = 0;
  callback = [&calls](zeda::StreamEvent&&) { ++calls; };
  callback(Events::Stop{});
  EXPECT_EQ(calls, 1);
  callback = nullptr;
  zeda::StreamCallback moved_again = std::move(callback);
}

// A stream that its own callback destroyed leaves its thread to the plug-in, which joins it before
// it is unloaded.
TEST_P(Unload, StreamDestroyedFromItsCallbackLeavesNoThreadBehind) {
  const auto& plugin = GetParam();
  if (plugin.name == "recording") GTEST_SKIP() << "the test plug-in's stream joins its own thread";
  use_once(plugin);  // a sanitizer's own thread starts with the first one of the process
  const auto threads = counts().threads;
  {
    auto manager = zeda::get_device_manager(plugin.path);
    stop_sim_trace();
    auto device = manager->create_device(plugin.config);
    device->set_register_sync(0x00, 0x2, 0x2);
    std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopped = false;
    std::atomic<bool> stored = false;
    std::unique_ptr<zeda::Device::DataStream> stream;
    auto started = device->start_read_stream(
        0xA0,
        [&](zeda::StreamEvent&& event) {
          std::unique_lock held(mutex);
          if (std::holds_alternative<Events::Stop>(event)) {
            stopped = true;
            stopped_changed.notify_all();
            return;
          }
          if (!stored.load()) return;
          auto own = std::move(stream);
          held.unlock();
          own.reset();
        },
        1 << 14);
    ASSERT_TRUE(started.has_value());
    std::unique_lock lock(mutex);
    stream = std::move(*started);
    stored = true;
    ASSERT_TRUE(stopped_changed.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; }));
    EXPECT_EQ(stream, nullptr);
    lock.unlock();
    device->set_register_sync(0x00, 0x0, 0x2);
  }
  EXPECT_FALSE(is_mapped(plugin.path));
  EXPECT_EQ(counts().threads, threads);
}

// An exception and a text that a plug-in handed out stay readable after it is unloaded.
TEST_P(Unload, ExceptionsAndTextsOutliveThePlugin) {
  const auto& plugin = GetParam();
  std::exception_ptr refused;
  std::string message;
  std::string info;
  {
    auto manager = zeda::get_device_manager(plugin.path);
    info = manager->info();
    try {
      manager->create_device(plugin.name == "recording" ? R"({"open_error": "refused"})"
                                                        : R"({"no such member": true})");
    } catch (const std::exception& e) {
      refused = std::current_exception();
      message = e.what();
    }
  }
  ASSERT_FALSE(is_mapped(plugin.path));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(message.empty());
  try {
    std::rethrow_exception(refused);
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), message);
  }
  refused = nullptr;
  EXPECT_FALSE(info.empty());
}

// A refused register read leaves the Thunderbolt plug-in as a std::bad_expected_access<int>; kept
// after the plug-in is unloaded, it still gives its code and text.
TEST(UnloadThunderbolt, RefusedRegisterReadOutlivesThePlugin) {
  constexpr int not_attached = static_cast<int>(0xE00002D9u);
  std::exception_ptr refused;
  {
    auto manager = zeda::get_device_manager(ZOLT_PLUGIN_PATH);
    stop_sim_trace();
    auto device = manager->create_device(R"({"id": 0})");
    auto* add_fault = sim_function<int(int, const char*)>("zeda_sim_add_fault");
    ASSERT_NE(add_fault, nullptr);
    // Service 1 is the unit; 0x1484 counts the words the unit holds.
    const int fault = add_fault(
        1, R"({"op": "selector", "selector": 0, "address": "0x1484", "code": "0xE00002D9"})");
    ASSERT_GE(fault, 0);
    try {
      device->read(0xA0, 0, nullptr);  // discards what the unit holds, asking how much first
    } catch (...) {
      refused = std::current_exception();
    }
    sim_function<int(int)>("zeda_sim_remove_fault")(fault);
  }
  ASSERT_FALSE(is_mapped(ZOLT_PLUGIN_PATH));
  ASSERT_TRUE(refused);
  try {
    std::rethrow_exception(refused);
  } catch (const std::bad_expected_access<int>& e) {
    EXPECT_EQ(e.error(), not_attached);
    EXPECT_STREQ(e.what(), "bad access to std::expected");
  } catch (...) {
    ADD_FAILURE() << "not a std::bad_expected_access<int>";
  }
  refused = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Plugins, Unload, ::testing::ValuesIn(plugin_cases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
