// A recorder of stream events for the plug-ins' stream tests: what each event held, checked
// against the simulated generator's words, and when the stream destroyed its callback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zeda/device.hpp"
#include "zeda/manager.hpp"

namespace zeda_testing {

using namespace std::chrono_literals;
namespace Events = zeda::DataStream::Events;

// Upper bound for anything the tests wait for; only reached when something is broken.
constexpr auto patience = 20s;

enum class Kind { stop, error, data };

struct Recorded {
  Kind kind;
  std::chrono::steady_clock::time_point at;
  std::size_t size = 0;
  std::string message;
  std::uint64_t first_word = 0;
  std::uint64_t last_word = 0;
  bool consecutive = true;  // the block's words count up by one
};

inline std::uint64_t word_at(const std::uint8_t* bytes, std::size_t index) {
  std::uint64_t word;
  std::memcpy(&word, bytes + 8 * index, sizeof word);  // little-endian host
  return word;
}

// Collects what a stream delivers; the callback it hands out keeps a token alive, so the test
// sees when the stream has destroyed its callback.
class Recorder {
 public:
  zeda::StreamCallback callback(std::function<void(const Recorded&)> hook = {}) {
    // The deleter notes the thread that destroyed the callback.
    auto token = std::shared_ptr<int>(new int(0), [this](int* p) {
      destroyed_on_.store(std::this_thread::get_id());
      delete p;
    });
    alive_ = token;
    return [this, token, hook = std::move(hook)](zeda::StreamEvent&& event) {
      Recorded r{};
      r.at = std::chrono::steady_clock::now();
      if (std::holds_alternative<Events::Stop>(event)) {
        r.kind = Kind::stop;
      } else if (auto* error = std::get_if<Events::Error>(&event)) {
        r.kind = Kind::error;
        r.message = error->message;
      } else if (auto* data = std::get_if<Events::OwnedData>(&event)) {
        r.kind = Kind::data;
        r.size = data->size;
        const std::size_t words = data->size / 8;
        r.first_word = word_at(data->data.get(), 0);
        r.last_word = word_at(data->data.get(), words - 1);
        for (std::size_t i = 1; i < words && r.consecutive; ++i) {
          r.consecutive = word_at(data->data.get(), i) == r.first_word + i;
        }
      }
      {
        std::lock_guard lock(mutex_);
        events_.push_back(r);
      }
      if (hook) hook(r);
      cv_.notify_all();
    };
  }

  bool wait_for(std::function<bool(const std::vector<Recorded>&)> done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, patience, [&] { return done(events_); });
  }
  bool wait_for_count(Kind kind, std::size_t n) {
    return wait_for([&](const auto& events) { return count(events, kind) >= n; });
  }

  std::vector<Recorded> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool callback_destroyed() const { return alive_.expired(); }
  // The thread that destroyed the callback; no thread until then (set just after the expiry).
  std::thread::id destroyed_on() const { return destroyed_on_.load(); }
  // When the first data event arrived (the epoch when none did).
  std::chrono::steady_clock::time_point first_data_at() {
    for (const auto& e : events()) {
      if (e.kind == Kind::data) return e.at;
    }
    return {};
  }

  static std::size_t count(const std::vector<Recorded>& events, Kind kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
  std::weak_ptr<int> alive_;  // the token that the callback holds
  std::atomic<std::thread::id> destroyed_on_{};
};

inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How a callback ends its own stream, and on which event: the first data event, or the Stop of
// a stream that ends for another reason.
enum class OwnEnd { stop, destroy };
struct OwnEndCase {
  const char* name;
  OwnEnd how;
  bool on_stop;
};
inline void PrintTo(const OwnEndCase& c, std::ostream* out) { *out << c.name; }

// The stream as its own callback reaches it: the test puts it in once started, the callback
// stops or destroys it from there.
class StreamSlot {
 public:
  void hold(std::unique_ptr<zeda::Device::DataStream> stream) {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
  }
  // From the callback, once the stream is held.
  void end(OwnEnd how) {
    std::lock_guard lock(mutex_);
    if (ended_ || !stream_) return;
    if (how == OwnEnd::stop) {
      stream_->stop();
    } else {
      stream_.reset();
    }
    ended_ = true;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // What is left for the owner: nothing when the callback destroyed the stream.
  std::unique_ptr<zeda::Device::DataStream> take() {
    std::lock_guard lock(mutex_);
    return std::move(stream_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<zeda::Device::DataStream> stream_;
  bool ended_ = false;
};

// A device, its stream and perhaps the manager as their callback reaches them: the test hands
// them over, the callback lets go of them from there, in the release order.
class HeldByCallback {
 public:
  enum class how { destroy_stream_first, stop_stream_first, device_only };

  void hold(zeda::DeviceHandle device, std::unique_ptr<zeda::Device::DataStream> stream,
            std::shared_ptr<zeda::DeviceManager> manager = nullptr) {
    std::lock_guard lock(mutex_);
    device_ = std::move(device);
    stream_ = std::move(stream);
    manager_ = std::move(manager);
  }
  // From the callback, once held.
  void let_go(how h) {
    std::lock_guard lock(mutex_);
    if (done_ || !device_) return;
    if (h == how::destroy_stream_first) stream_.reset();
    if (h == how::stop_stream_first) stream_->stop();
    device_.reset();
    manager_.reset();
    done_ = true;
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::unique_ptr<zeda::Device::DataStream> take_stream() {
    std::lock_guard lock(mutex_);
    return std::move(stream_);
  }

 private:
  std::mutex mutex_;
  zeda::DeviceHandle device_;
  std::unique_ptr<zeda::Device::DataStream> stream_;
  std::shared_ptr<zeda::DeviceManager> manager_;
  bool done_ = false;
};

// Exactly one Stop, and it came last.
inline void expect_single_final_stop(const std::vector<Recorded>& events) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Recorder::count(events, Kind::stop), 1u);
  EXPECT_EQ(events.back().kind, Kind::stop);
}

// The hook by which a callback ends its own stream, held in `slot`, as `c` says.
inline std::function<void(const Recorded&)> own_end_hook(std::shared_ptr<StreamSlot> slot,
                                                         const OwnEndCase& c) {
  return [slot = std::move(slot), c](const Recorded& r) {
    if (r.kind == (c.on_stop ? Kind::stop : Kind::data)) slot->end(c.how);
  };
}

// Once the callback has ended its stream: a single Stop, last; a destroyed stream's callback
// destroyed by its worker; the owner's stop() of a stream still held returns and destroys it.
inline void expect_own_end(Recorder& recorder, StreamSlot& slot, const OwnEndCase& c) {
  ASSERT_TRUE(eventually([&] { return slot.ended(); }));
  ASSERT_TRUE(recorder.wait_for_count(Kind::stop, 1));
  if (c.how == OwnEnd::destroy) {
    ASSERT_TRUE(eventually([&] { return recorder.destroyed_on() != std::thread::id(); }));
    EXPECT_NE(recorder.destroyed_on(), std::this_thread::get_id());
  }
  if (auto owned = slot.take()) {
    owned->stop();
    EXPECT_TRUE(recorder.callback_destroyed());
    owned->stop();
  }
  const auto events = recorder.events();
  expect_single_final_stop(events);
  if (!c.on_stop) {
    EXPECT_EQ(events.front().kind, Kind::data);
  }
}

}  // namespace zeda_testing
