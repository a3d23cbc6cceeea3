// The interface's own operations and the event and handle types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "zeda/manager.hpp"
#include "zeda/register_error.hpp"

namespace {

using ::testing::InSequence;
using ::testing::Return;
using zeda::BasicDeviceStatus;

// Replaces the register, trigger and data calls, so the other Device operations the tests call run
// with the interface's own defaults. The destructor calls destroyed() while the mock's state is
// still alive, which lets a test expect the deletion like any other call.
class MockDevice : public zeda::Device {
 public:
  MOCK_METHOD(BasicDeviceStatus, set_register, (std::uint32_t, std::uint32_t, std::uint32_t),
              (noexcept, override));
  MOCK_METHOD(BasicDeviceStatus, send_registers, (), (noexcept, override));
  MOCK_METHOD(std::uint32_t, get_register, (std::uint32_t), (noexcept, override));
  MOCK_METHOD(BasicDeviceStatus, read_registers, (), (noexcept, override));
  MOCK_METHOD(BasicDeviceStatus, trigger, (std::uint32_t, int), (noexcept, override));
  MOCK_METHOD(std::size_t, write, (std::uint32_t, std::size_t, const std::uint8_t*), (override));
  MOCK_METHOD(std::size_t, read, (std::uint32_t, std::size_t, std::uint8_t*), (override));
  MOCK_METHOD(void, destroyed, ());
  ~MockDevice() override { destroyed(); }
};

TEST(DeviceDefaults, GetRegisterSyncSkipsGetRegisterWhenReadFails) {
  MockDevice device;
  EXPECT_CALL(device, read_registers()).WillOnce(Return(BasicDeviceStatus::Failure));
  // Times(0) is needed: without it a stray call would only draw a warning and return 0.
  EXPECT_CALL(device, get_register).Times(0);
  EXPECT_CALL(device, destroyed());
  EXPECT_EQ(device.get_register_sync(0x22), std::nullopt);
}

// A register that reads 0 must come back as an optional holding 0, distinct from the nullopt of a
// failed read. The sequence also demands that read_registers() runs before get_register().
TEST(DeviceDefaults, GetRegisterSyncReturnsZeroAsEngagedValue) {
  MockDevice device;
  InSequence order;
  EXPECT_CALL(device, read_registers()).WillOnce(Return(BasicDeviceStatus::Success));
  EXPECT_CALL(device, get_register(0x22u)).WillOnce(Return(0u));
  EXPECT_CALL(device, destroyed());
  EXPECT_EQ(device.get_register_sync(0x22), std::optional<std::uint32_t>(0));
}

// The two rounds mirror each other. With set_register failing and send_registers succeeding the
// result is Success; with the outcomes swapped it is Failure. So the first status is dropped, and
// the send happens even after a failed set.
TEST(DeviceDefaults, SetRegisterSyncReportsOnlySendRegisters) {
  MockDevice device;
  InSequence order;
  EXPECT_CALL(device, set_register(1u, 2u, 3u)).WillOnce(Return(BasicDeviceStatus::Failure));
  EXPECT_CALL(device, send_registers()).WillOnce(Return(BasicDeviceStatus::Success));
  EXPECT_CALL(device, set_register(1u, 2u, 3u)).WillOnce(Return(BasicDeviceStatus::Success));
  EXPECT_CALL(device, send_registers()).WillOnce(Return(BasicDeviceStatus::Failure));
  EXPECT_CALL(device, destroyed());
  EXPECT_EQ(device.set_register_sync(1, 2, 3), BasicDeviceStatus::Success);
  EXPECT_EQ(device.set_register_sync(1, 2, 3), BasicDeviceStatus::Failure);
}

TEST(DeviceDefaults, NoStreamLeavesTheCallbackWithTheCaller) {
  MockDevice device;
  EXPECT_CALL(device, destroyed());
  int calls = 0;
  zeda::StreamCallback callback = [&calls](zeda::StreamEvent&&) { ++calls; };
  // std::move is only a cast here: a default that starts no stream must not move from the
  // callback, so the caller can still use it afterwards.
  EXPECT_EQ(device.start_read_stream(0xA0, std::move(callback), 4096), std::nullopt);
  // Fatal on failure, so that an emptied callback is not called on the next line.
  ASSERT_TRUE(callback);
  callback(zeda::DataStream::Events::Stop{});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device.get_status(), std::nullopt);
  EXPECT_EQ(device.get_info(), std::nullopt);
}

// Code that switches on index() depends on these positions, so reordering the variant's
// alternatives must fail here. The static assertions likewise pin the status to four bytes and the
// deleter to the size of one pointer.
TEST(StreamEvent, AlternativesKeepTheirOrder) {
  namespace Events = zeda::DataStream::Events;
  EXPECT_EQ(zeda::StreamEvent(Events::Stop{}).index(), 0u);
  EXPECT_EQ(zeda::StreamEvent(Events::Error{"x"}).index(), 1u);
  EXPECT_EQ(zeda::StreamEvent(Events::OwnedData{{nullptr, nullptr}, 0}).index(), 2u);
  EXPECT_EQ(zeda::StreamEvent(Events::DataView{nullptr, 0}).index(), 3u);
  static_assert(sizeof(zeda::BasicDeviceStatus) == 4);
  static_assert(sizeof(Events::OwnedData::Deleter) == sizeof(void*));
}

TEST(DeviceHandle, DefaultDeleterDeletesTheDeviceOnly) {
  auto* device = new MockDevice;
  EXPECT_CALL(*device, destroyed());
  zeda::DeviceHandle handle(device, zeda::device_deleter{});
  EXPECT_EQ(handle.get_deleter().manager, nullptr);
  // The reset deletes the device while the test is still running, and destroyed() records it. The
  // deleter's manager is null, so no manager takes part.
  handle.reset();
}

namespace Events = zeda::DataStream::Events;
using zeda::StreamCallback;

// A callable that counts its calls and its own end in shared counters.
struct Counted {
  // Shared, so a test that keeps a copy of the pointer can still read the count after the callable
  // has moved into a callback.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<int> ends = std::make_shared<int>(0);
  // Makes the type move-only, so the tests also show that a callback accepts a target that can't
  // be copied.
  std::unique_ptr<int> move_only = std::make_unique<int>(0);
  void operator()(zeda::StreamEvent&&) { ++*calls; }
};

// Counts the end of the target, not of each object it passes through: moving empties the source's
// shared_ptr, so a moved-from Tracked adds nothing when destroyed.
struct Tracked {
  explicit Tracked(std::shared_ptr<int> ends_) : ends(std::move(ends_)) {}
  Tracked(Tracked&& other) noexcept = default;
  ~Tracked() {
    if (ends) ++*ends;
  }
  void operator()(zeda::StreamEvent&&) {}
  std::shared_ptr<int> ends;
};

// Looks at the whole object representation, so it catches a stale pointer that operator bool would
// not reveal. It holds only if every byte of an empty callback is zero.
bool holds_no_pointer(const StreamCallback& callback) {
  std::array<unsigned char, sizeof(StreamCallback)> bytes{};
  std::memcpy(bytes.data(), static_cast<const void*>(&callback), bytes.size());
  return std::ranges::all_of(bytes, [](unsigned char b) { return b == 0; });
}

static_assert(!std::is_copy_constructible_v<StreamCallback>);
static_assert(!std::is_copy_assignable_v<StreamCallback>);
static_assert(std::is_nothrow_move_constructible_v<StreamCallback>);
static_assert(std::is_nothrow_move_assignable_v<StreamCallback>);
// Together with the next assertion: a callback can be tested in a condition, but does not turn
// silently into a bool.
static_assert(std::is_constructible_v<bool, const StreamCallback&>);
static_assert(!std::is_convertible_v<StreamCallback, bool>);
static_assert(std::is_convertible_v<Counted, StreamCallback>);
static_assert(std::is_convertible_v<void (*)(zeda::StreamEvent&&), StreamCallback>);
// The event is passed as an rvalue, so targets taking it by const reference or by value fit too,
// and a returned int is discarded. A non-const lvalue reference can't bind to it, hence the
// rejection further down.
static_assert(std::is_convertible_v<void (*)(const zeda::StreamEvent&), StreamCallback>);
static_assert(std::is_convertible_v<int (*)(zeda::StreamEvent), StreamCallback>);
static_assert(!std::is_constructible_v<StreamCallback, void (*)()>);
static_assert(!std::is_constructible_v<StreamCallback, void (*)(zeda::StreamEvent&)>);
static_assert(!std::is_constructible_v<StreamCallback, int>);
static_assert(
    std::is_constructible_v<StreamCallback, std::in_place_type_t<Tracked>, std::shared_ptr<int>>);
// Tracked has no default constructor, and the in-place constructor must report that as not
// constructible instead of failing inside its body.
static_assert(!std::is_constructible_v<StreamCallback, std::in_place_type_t<Tracked>>);
static_assert(std::is_nothrow_assignable_v<StreamCallback&, std::nullptr_t>);

void ignore_event(zeda::StreamEvent&&) {}

// A null function pointer and an empty move_only_function must be recognised as empty. Wrapped as
// ordinary targets they would make the callback test true and fail only when called.
TEST(StreamCallback, EmptyFormsHoldNoPointer) {
  void (*no_function)(zeda::StreamEvent &&) = nullptr;
  std::vector<StreamCallback> empty;
  empty.emplace_back();
  empty.emplace_back(nullptr);
  empty.emplace_back(no_function);
  empty.emplace_back(std::move_only_function<void(zeda::StreamEvent &&)>());
  for (const auto& callback : empty) {
    EXPECT_FALSE(callback);
    EXPECT_TRUE(callback == nullptr);
    EXPECT_TRUE(holds_no_pointer(callback));
  }
  StreamCallback function = ignore_event;
  EXPECT_TRUE(function);
  EXPECT_FALSE(function == nullptr);
  EXPECT_TRUE(function != nullptr);
}

TEST(StreamCallback, MoveHandsTheTargetOverAndLeavesNoPointer) {
  Counted counted;
  // Copied before the move, which leaves counted.calls null.
  auto calls = counted.calls;
  StreamCallback first = std::move(counted);
  StreamCallback second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_TRUE(holds_no_pointer(first));
  StreamCallback third;
  third = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_TRUE(holds_no_pointer(second));
  third(Events::Stop{});
  EXPECT_EQ(*calls, 1);
  // Swapping with an empty callback: the target goes back to first and third must end up with no
  // pointer. The second call then raises the same counter from 1 to 2.
  swap(first, third);
  EXPECT_TRUE(holds_no_pointer(third));
  first(Events::Stop{});
  EXPECT_EQ(*calls, 2);
}

// Each way of letting go runs against a fresh counter. The count stays 0 while the target moves
// between callbacks, becomes 1 as soon as let_go returns, and is still 1 after both callbacks have
// left the scope, so nothing ends late or twice.
TEST(StreamCallback, TargetEndsOnceWhicheverWayItIsLetGo) {
  const std::vector<std::pair<const char*, std::function<void(StreamCallback&)>>> ways = {
      {"destroyed", [](StreamCallback& c) { StreamCallback gone = std::move(c); }},
      {"nullptr assigned", [](StreamCallback& c) { c = nullptr; }},
      {"reassigned", [](StreamCallback& c) { c = ignore_event; }},
      {"moved over", [](StreamCallback& c) { c = StreamCallback(ignore_event); }},
  };
  for (const auto& [name, let_go] : ways) {
    auto ends = std::make_shared<int>(0);
    {
      // Builds the Tracked inside the callback from a copy of ends; the test's own pointer stays
      // valid for reading the count.
      StreamCallback callback(std::in_place_type<Tracked>, ends);
      StreamCallback moved = std::move(callback);
      EXPECT_EQ(*ends, 0) << name;
      let_go(moved);
      EXPECT_EQ(*ends, 1) << name;
    }
    EXPECT_EQ(*ends, 1) << name;
  }
}

TEST(StreamCallback, CallHandsTheEventOverAsAnRvalue) {
  std::vector<std::uint8_t*> freed;
  std::unique_ptr<std::uint8_t[]> taken;
  StreamCallback callback = [&taken](zeda::StreamEvent&& event) {
    // Releasing needs a mutable event, which is what the test proves. It also leaves the event's
    // pointer null, so its deleter does not run and taken alone frees the block.
    taken.reset(std::get<Events::OwnedData>(event).data.release());
  };
  auto* block = new std::uint8_t[4];
  callback(Events::OwnedData{{block, [](std::uint8_t* b) { delete[] b; }}, 4});
  EXPECT_EQ(taken.get(), block);
}

// A braced list can't be deduced through a forwarded parameter pack, so the in-place constructor
// needs an overload for it. Here 1 + 2 + 3 reaches the shared sum as 6.
TEST(StreamCallback, InPlaceTargetTakesAnInitializerList) {
  struct Listed {
    Listed(std::initializer_list<int> values, std::shared_ptr<int> sum_) : sum(std::move(sum_)) {
      for (int v : values) *sum += v;
    }
    void operator()(zeda::StreamEvent&&) {}
    std::shared_ptr<int> sum;
  };
  auto sum = std::make_shared<int>(0);
  StreamCallback callback(std::in_place_type<Listed>, {1, 2, 3}, sum);
  EXPECT_TRUE(callback);
  EXPECT_EQ(*sum, 6);
}

// One case has no text and must give the fallback message, the other must return its own text.
TEST(RegisterError, IsABadExpectedAccessWithItsCodeRegisterAndText) {
  const std::vector<std::pair<zeda::register_error, const char*>> cases = {
      {zeda::register_error(0x208, -7), "bad access to std::expected"},
      {zeda::register_error(0x208, -7, "Cannot Get Status: register 0x208 read failed"),
       "Cannot Get Status: register 0x208 read failed"},
  };
  for (const auto& [error, text] : cases) {
    // Throwing a copy checks that code, address and text survive copying. Catching by reference to
    // the base keeps the full object, so what() still dispatches to register_error and the
    // dynamic_cast succeeds; it would throw std::bad_cast on a sliced one.
    const zeda::register_error copy = error;
    try {
      throw copy;
    } catch (const std::bad_expected_access<int>& e) {
      EXPECT_EQ(e.error(), -7);
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(dynamic_cast<const zeda::register_error&>(e).address(), 0x208u);
    }
  }
}

}  // namespace
