// One card-to-host DMA transfer straight through IOKit, step for step as the plug-in makes it:
// prepare, arm, start channel 0, wait on the run loop, stop, check the channel, release. Nothing
// polled, allocated or delivered: the floor of any receiver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zeda/sim/iokit.h"

class xdma_transfer {
 public:
  explicit xdma_transfer(io_connect_t connection)
      : connection_(connection), port_(IONotificationPortCreate(kIOMainPortDefault)) {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port_),
                       kCFRunLoopDefaultMode);
  }
  ~xdma_transfer() { IONotificationPortDestroy(port_); }
  xdma_transfer(const xdma_transfer&) = delete;
  xdma_transfer& operator=(const xdma_transfer&) = delete;

  // False when anything but success came back.
  bool operator()(std::uint8_t* data, std::size_t size) {
    std::size_t out = size;
    if (IOConnectCallStructMethod(connection_, 5, nullptr, 0, data, &out) != kIOReturnSuccess) {
      return false;
    }
    std::uint64_t reference[3] = {0, reinterpret_cast<std::uintptr_t>(&on_completion),
                                  reinterpret_cast<std::uintptr_t>(&result_)};
    bool ok = IOConnectCallAsyncStructMethod(connection_, 7, IONotificationPortGetMachPort(port_),
                                             reference, 3, nullptr, 0, nullptr,
                                             nullptr) == kIOReturnSuccess;
    xdma_write(0x1090, 0xFFFFFE7E);
    xdma_write(0x2010, 0xFFFFFFFF);
    xdma_write(0x1004, 0x0AFFFE7F);
    ok = ok && CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, true) == kCFRunLoopRunHandledSource;
    xdma_write(0x1004, 0);
    xdma_write(0x1090, 0);
    xdma_write(0x2010, 0);
    ok = ok && result_ == kIOReturnSuccess && xdma_read(0x1044) == 6 && xdma_read(0x1048) == 1;
    IOConnectCallStructMethod(connection_, 6, nullptr, 0, nullptr, nullptr);
    return ok;
  }

 private:
  static void on_completion(void* refcon, IOReturn result) {
    *static_cast<IOReturn*>(refcon) = result;
  }
  void xdma_write(std::uint64_t address, std::uint64_t value) {
    const std::uint64_t in[2] = {address, value};
    IOConnectCallScalarMethod(connection_, 3, in, 2, nullptr, nullptr);
  }
  std::uint64_t xdma_read(std::uint64_t address) {
    std::uint64_t out = 0;
    std::uint32_t count = 1;
    IOConnectCallScalarMethod(connection_, 2, &address, 1, &out, &count);
    return out;
  }

  io_connect_t connection_;
  IONotificationPortRef port_;
  IOReturn result_ = kIOReturnSuccess;
};
