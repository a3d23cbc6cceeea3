// The interface's own operations and the event and handle types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zeda/manager.hpp"

namespace {

using zeda::BasicDeviceStatus;
using ::testing::InSequence;
using ::testing::Return;

// The sync calls, start_read_stream(), get_status() and get_info() are not mocked, so the tests
// reach the base class's own versions and watch which mocked operations those call.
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
  // Not an operation of the interface: the destructor calls it, so a test can expect the deletion
  // like any other call.
  MOCK_METHOD(void, destroyed, ());
  ~MockDevice() override { destroyed(); }
};

// A failed read yields no value: with Times(0), even one get_register() call fails the test.
TEST(DeviceDefaults, GetRegisterSyncSkipsGetRegisterWhenReadFails) {
  MockDevice device;
  EXPECT_CALL(device, read_registers()).WillOnce(Return(BasicDeviceStatus::Failure));
  EXPECT_CALL(device, get_register).Times(0);
  EXPECT_CALL(device, destroyed());
  EXPECT_EQ(device.get_register_sync(0x22), std::nullopt);
}

// Zero is a valid register value, so it must come back as an optional holding 0, not as an empty
// one. The sequence also demands the read before the lookup.
TEST(DeviceDefaults, GetRegisterSyncReturnsZeroAsEngagedValue) {
  MockDevice device;
  InSequence order;
  EXPECT_CALL(device, read_registers()).WillOnce(Return(BasicDeviceStatus::Success));
  EXPECT_CALL(device, get_register(0x22u)).WillOnce(Return(0u));
  EXPECT_CALL(device, destroyed());
  EXPECT_EQ(device.get_register_sync(0x22), std::optional<std::uint32_t>(0));
}

// Two rounds with opposite results: a failed set with a good send gives Success, a good set with a
// failed send gives Failure. So the send goes out even after a failed set, and its result alone
// counts.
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

// std::move is only a cast: the default must leave the callback unmoved when it returns no stream,
// so the caller can still use it.
TEST(DeviceDefaults, NoStreamLeavesTheCallbackWithTheCaller) {
  MockDevice device;
  EXPECT_CALL(device, destroyed());
  int calls = 0;
  zeda::StreamCallback callback = [&calls](zeda::StreamEvent&&) { ++calls; };
  EXPECT_EQ(device.start_read_stream(0xA0, std::move(callback), 4096), std::nullopt);
  ASSERT_TRUE(callback);
  callback(zeda::DataStream::Events::Stop{});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device.get_status(), std::nullopt);
  EXPECT_EQ(device.get_info(), std::nullopt);
}

// Code that goes by index() would misread events if the alternatives changed places.
TEST(StreamEvent, AlternativesKeepTheirOrder) {
  namespace Events = zeda::DataStream::Events;
  EXPECT_EQ(zeda::StreamEvent(Events::Stop{}).index(), 0u);
  EXPECT_EQ(zeda::StreamEvent(Events::Error{"x"}).index(), 1u);
  EXPECT_EQ(zeda::StreamEvent(Events::OwnedData{{nullptr, nullptr}, 0}).index(), 2u);
  EXPECT_EQ(zeda::StreamEvent(Events::DataView{nullptr, 0}).index(), 3u);
  static_assert(sizeof(zeda::BasicDeviceStatus) == 4);
  static_assert(sizeof(Events::OwnedData::Deleter) == sizeof(void*));
}

// reset() must delete the device even with no manager in the deleter.
TEST(DeviceHandle, DefaultDeleterDeletesTheDeviceOnly) {
  auto* device = new MockDevice;
  EXPECT_CALL(*device, destroyed());
  zeda::DeviceHandle handle(device, zeda::device_deleter{});
  EXPECT_EQ(handle.get_deleter().manager, nullptr);
  handle.reset();
}

}  // namespace
