// The delivery thread between a stream's producer and its consumer: order and thread of delivery,
// the end of delivery at Stop and at destruction, and queued blocks freed through their deleters.
#include "async_callback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pyzeda {

class AsyncCallbackProbe {
 public:
  static std::stop_token token(const AsyncCallback& callback) { return callback.stop.get_token(); }
};

}  // namespace pyzeda

namespace {

using pyzeda::AsyncCallback;
using pyzeda::make_async_callback;
namespace Events = zeda::DataStream::Events;

std::atomic<int> blocks_freed = 0;

void free_block(std::uint8_t* block) {
  delete[] block;
  ++blocks_freed;
}

// A block of 8 bytes holding `value`, written on the producer's thread.
zeda::StreamEvent data(std::uint64_t value) {
  auto* block = new std::uint8_t[sizeof value];
  std::memcpy(block, &value, sizeof value);
  return Events::OwnedData{{block, &free_block}, sizeof value};
}

constexpr std::uint64_t stop_mark = ~std::uint64_t{0};
constexpr std::uint64_t error_mark = stop_mark - 1;

// What the inner callback saw, shared with the test.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> values;  // data values, error_mark, stop_mark
  std::vector<std::thread::id> threads;
  std::optional<std::thread::id> destroyed_on;
  // Runs on the delivery thread before an event is recorded; set before the first event.
  std::function<void()> before_first;

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !values.empty() && values.back() == stop_mark; });
  }
};

class Recording {
 public:
  explicit Recording(std::shared_ptr<Record> shared) : record(std::move(shared)) {}
  Recording(Recording&&) noexcept = default;
  ~Recording() {
    if (!record) return;
    std::lock_guard lock(record->mutex);
    record->destroyed_on = std::this_thread::get_id();
    record->changed.notify_all();
  }

  void operator()(zeda::StreamEvent&& event) {
    if (record->before_first) std::exchange(record->before_first, nullptr)();
    std::uint64_t value = stop_mark;
    if (auto* owned = std::get_if<Events::OwnedData>(&event)) {
      std::memcpy(&value, owned->data.get(), sizeof value);
    } else if (std::holds_alternative<Events::Error>(event)) {
      value = error_mark;
    }
    std::lock_guard lock(record->mutex);
    record->values.push_back(value);
    record->threads.push_back(std::this_thread::get_id());
    record->changed.notify_all();
  }

 private:
  std::shared_ptr<Record> record;
};

class AsyncCallbackTest : public testing::Test {
 protected:
  void SetUp() override { blocks_freed = 0; }
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

TEST_F(AsyncCallbackTest, DeliversInOrderOnItsOwnThreadOnly) {
  // More events than the first block holds, so the queue grows on the way.
  std::vector<std::uint64_t> expected;
  {
    auto callback = make_async_callback(Recording(record));
    for (std::uint64_t i = 0; i < 400; ++i) {
      if (i % 7 == 3) {
        callback(Events::Error{"Receive failed: " + std::to_string(i)});
        expected.push_back(error_mark);
      } else {
        callback(data(i));
        expected.push_back(i);
      }
    }
    callback(Events::Stop{});
    expected.push_back(stop_mark);
    record->wait_for_stop();
  }
  EXPECT_EQ(record->values, expected);
  const auto delivery_thread = record->threads.front();
  EXPECT_NE(delivery_thread, std::this_thread::get_id());
  for (const auto& thread : record->threads) EXPECT_EQ(thread, delivery_thread);
  // The inner callback belongs to the delivery thread and goes with it.
  EXPECT_EQ(record->destroyed_on, delivery_thread);
  // Blocks the consumer did not take are freed by the delivery loop.
  EXPECT_EQ(blocks_freed, 400 - 57);
}

TEST_F(AsyncCallbackTest, DeliversNothingAfterStop) {
  auto callback = make_async_callback(Recording(record));
  callback(data(1));
  callback(Events::Stop{});
  record->wait_for_stop();
  callback(data(2));
  callback(Events::Error{"late"});
  callback(Events::Stop{});
  callback(data(3));
  callback = nullptr;

  EXPECT_EQ(record->values, (std::vector<std::uint64_t>{1, stop_mark}));
  EXPECT_EQ(blocks_freed, 3);
}

TEST_F(AsyncCallbackTest, DestructionDropsQueuedEventsThroughTheirDeleters) {
  std::optional<AsyncCallback> callback(std::in_place, zeda::StreamCallback(Recording(record)));
  std::latch taken(1);
  // The first event is held on the delivery thread until destruction has asked it to stop.
  record->before_first = [&taken, token = pyzeda::AsyncCallbackProbe::token(*callback)] {
    taken.count_down();
    while (!token.stop_requested()) std::this_thread::yield();
  };
  for (std::uint64_t i = 1; i <= 5; ++i) (*callback)(data(i));
  (*callback)(Events::Stop{});
  taken.wait();
  callback.reset();

  // The event in hand is delivered; the rest, Stop included, are dropped undelivered.
  EXPECT_EQ(record->values, std::vector<std::uint64_t>{1});
  EXPECT_EQ(blocks_freed, 5);
  ASSERT_TRUE(record->destroyed_on.has_value());
  EXPECT_EQ(record->destroyed_on, record->threads.front());
}

TEST_F(AsyncCallbackTest, DestructionWithoutEventsEndsTheDeliveryThread) {
  { auto callback = make_async_callback(Recording(record)); }

  EXPECT_TRUE(record->values.empty());
  ASSERT_TRUE(record->destroyed_on.has_value());
  EXPECT_NE(record->destroyed_on, std::this_thread::get_id());
}

TEST_F(AsyncCallbackTest, ProducerNeverWaitsForTheConsumer) {
  constexpr std::uint64_t count = 20000;
  std::atomic<bool> consumer_may_go = false;
  record->before_first = [&] {
    while (!consumer_may_go) std::this_thread::yield();
  };
  auto callback = make_async_callback(Recording(record));
  // The consumer is held at the first event: if a producer call waited for room, this would hang.
  for (std::uint64_t i = 0; i < count; ++i) callback(data(i));
  consumer_may_go = true;
  callback(Events::Stop{});
  record->wait_for_stop();
  callback = nullptr;

  ASSERT_EQ(record->values.size(), count + 1);
  for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(record->values[i], i);
  EXPECT_EQ(blocks_freed, static_cast<int>(count));
}

// The delivery thread, and it alone, knows itself by its callback's serial; each callback has its
// own.
TEST_F(AsyncCallbackTest, OnlyTheDeliveryThreadIsDeliveringForItsSerial) {
  std::uint64_t serial = 0;
  std::uint64_t other = 0;
  auto second = make_async_callback(Recording(std::make_shared<Record>()), other);
  std::atomic<int> seen_inside = -1;
  record->before_first = [&] { seen_inside = AsyncCallback::delivering(serial) ? 1 : 0; };
  auto callback = make_async_callback(Recording(record), serial);
  EXPECT_NE(serial, other);
  EXPECT_FALSE(AsyncCallback::delivering(serial));
  EXPECT_FALSE(AsyncCallback::delivering(0));
  callback(data(1));
  callback(Events::Stop{});
  record->wait_for_stop();
  EXPECT_EQ(seen_inside, 1);
  EXPECT_FALSE(AsyncCallback::delivering(serial));
  std::thread([&] { EXPECT_FALSE(AsyncCallback::delivering(serial)); }).join();
}

}  // namespace
