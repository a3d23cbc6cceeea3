// A recorder of stream events for the plug-ins' stream tests: what each event held, checked
// against the simulated generator's words, and when the stream destroyed its callback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zeda/device.hpp"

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
    auto token = std::make_shared<int>(0);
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
};

// Exactly one Stop, and it came last.
inline void expect_single_final_stop(const std::vector<Recorded>& events) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Recorder::count(events, Kind::stop), 1u);
  EXPECT_EQ(events.back().kind, Kind::stop);
}

inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace zeda_testing
