// Helpers for the simulator's tests: a world per test, a user-client connection with typed
// calls, 16 KiB aligned host blocks and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zeda/sim.h"
#include "zeda/sim/iokit.h"

namespace zeda::sim::test {

// Loads a world for the test and the default world after it.
class world_guard {
 public:
  // A failed load is recorded with the simulator's message, but the test goes on. Declare the
  // guard before any connection: destruction runs in reverse, so connections close before the
  // default world replaces this one.
  explicit world_guard(const std::string& json) {
    EXPECT_EQ(zeda_sim_load_world(json.c_str()), 0) << zeda_sim_last_error();
  }
  ~world_guard() { zeda_sim_load_world(nullptr); }
  world_guard(const world_guard&) = delete;
  world_guard& operator=(const world_guard&) = delete;
};

// The services that matching lists now, in order; the caller releases them.
inline std::vector<io_service_t> matching_services() {
  io_iterator_t iterator = 0;
  std::vector<io_service_t> services;
  // The call consumes the matching dictionary, so it is not released here, and the iterator needs
  // a release only after success.
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching("ZEDA_Dext_Driver"),
                                   &iterator) != kIOReturnSuccess) {
    return services;
  }
  while (io_service_t service = IOIteratorNext(iterator)) services.push_back(service);
  IOObjectRelease(iterator);
  return services;
}

// The condition is tested before the clock, so one that already holds returns true without
// sleeping. The limit is checked only between calls: a condition that blocks can overrun it.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Owns one user-client connection and closes it on destruction; copying is deleted so that it
// can't be closed twice. A failed open raises no test failure by itself, so a test that depends on
// it should check open() or open_code().
class connection {
 public:
  // Opens the service at that position of the matching list.
  explicit connection(size_t position = 0) {
    // With no service at the position, connect_ stays 0 and code_ keeps kIOReturnNotOpen.
    auto services = matching_services();
    if (position < services.size()) {
      code_ = IOServiceOpen(services[position], mach_task_self(), 0, &connect_);
    }
    // Every listed service is released, the opened one included, since the connection doesn't
    // depend on this reference.
    for (auto service : services) IOObjectRelease(service);
  }
  ~connection() {
    if (connect_) IOServiceClose(connect_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool open() const { return connect_ != 0; }
  IOReturn open_code() const { return code_; }
  io_connect_t handle() const { return connect_; }

  // Scalars travel as 64 bits, and the result is cut to its low 32. The selector picks the
  // register space: 0 here, 2 through xdma_read(). A failure comes back as the error, so comparing
  // the result with a number is then simply false.
  std::expected<uint32_t, IOReturn> read(uint32_t address, uint32_t selector = 0) const {
    uint64_t in = address;
    uint64_t out = 0;
    uint32_t count = 1;
    IOReturn code = IOConnectCallScalarMethod(connect_, selector, &in, 1, &out, &count);
    if (code != kIOReturnSuccess) return std::unexpected(code);
    return static_cast<uint32_t>(out);
  }
  IOReturn write(uint32_t address, uint32_t value, uint32_t selector = 1) const {
    uint64_t in[2] = {address, value};
    uint32_t count = 0;
    return IOConnectCallScalarMethod(connect_, selector, in, 2, nullptr, &count);
  }
  std::expected<uint32_t, IOReturn> xdma_read(uint32_t address) const { return read(address, 2); }
  IOReturn xdma_write(uint32_t address, uint32_t value) const { return write(address, value, 3); }

  // The block is passed as the output structure, with its size as the capacity. The size is a
  // local copy, so a length changed by the call doesn't reach the caller.
  IOReturn prepare(void* block, size_t size) const {
    return IOConnectCallStructMethod(connect_, 5, nullptr, 0, block, &size);
  }
  IOReturn release() const {
    return IOConnectCallStructMethod(connect_, 6, nullptr, 0, nullptr, nullptr);
  }
  // The callout and refcon travel as integers in their fixed slots of the reference; the count of
  // 3 covers these and the reserved slot 0. Nothing checks the types after the casts, and refcon
  // has to stay valid until the completion has run.
  IOReturn arm(mach_port_t port, IOAsyncCallback0 callout, void* refcon) const {
    uint64_t reference[kOSAsyncRef64Count] = {};
    reference[kIOAsyncCalloutFuncIndex] = reinterpret_cast<uintptr_t>(callout);
    reference[kIOAsyncCalloutRefconIndex] = reinterpret_cast<uintptr_t>(refcon);
    return IOConnectCallAsyncStructMethod(connect_, 7, port, reference, 3, nullptr, 0, nullptr,
                                          nullptr);
  }
  // The plug-in's start sequence of card-to-host channel 0, and its stop sequence.
  void start() const {
    // The write to 0x1004 comes last here and first in stop(), so the values at 0x1090 and 0x2010
    // are in place for as long as 0x1004 is non-zero. Results are ignored in both.
    xdma_write(0x1090, 0xFFFFFE7E);
    xdma_write(0x2010, 0xFFFFFFFF);
    xdma_write(0x1004, 0x0AFFFE7F);
  }
  void stop() const {
    xdma_write(0x1004, 0);
    xdma_write(0x1090, 0);
    xdma_write(0x2010, 0);
  }

 private:
  io_connect_t connect_ = 0;
  IOReturn code_ = kIOReturnNotOpen;
};

// A notification port on the calling thread's run loop.
class thread_port {
 public:
  // Completions are delivered only while the constructing thread runs its run loop in the default
  // mode; a plain sleep on that thread delivers none.
  thread_port() : port_(IONotificationPortCreate(kIOMainPortDefault)) {
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port_),
                       kCFRunLoopDefaultMode);
  }
  ~thread_port() { IONotificationPortDestroy(port_); }
  thread_port(const thread_port&) = delete;
  thread_port& operator=(const thread_port&) = delete;
  // The port belongs to this object, so the name must not be used after its destruction.
  mach_port_t name() const { return IONotificationPortGetMachPort(port_); }

 private:
  IONotificationPortRef port_;
};

struct block_deleter {
  // Memory from the aligned new[] has to go back through the aligned delete[] with the same
  // alignment; the default deleter would not match.
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{16384}); }
};
using block = std::unique_ptr<uint8_t[], block_deleter>;
inline block make_block(size_t size) {
  auto* p = static_cast<uint8_t*>(::operator new[](size, std::align_val_t{16384}));
  // The fill gives bytes a known value, so a test can tell what was left unwritten. Only the start
  // is aligned; the size is used as given.
  std::memset(p, 0xEE, size);
  return block(p);
}

// The index counts 8-byte words, so index 3 reads bytes 24 to 31 in host byte order. The copy
// works at any alignment, but the caller must keep the index within the data.
inline uint64_t word_at(const uint8_t* data, size_t index) {
  uint64_t word;
  std::memcpy(&word, data + index * 8, 8);
  return word;
}

// Text as a test-name piece: each run of characters other than letters and digits becomes '_'.
inline std::string name_piece(std::string_view text) {
  // Leading and trailing runs vanish: " a--b!" becomes "a_b". Text without letters or digits gives
  // an empty name, and different texts can give the same one.
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// Records completions: the result and the thread that ran the completion function.
struct completion_record {
  int calls = 0;
  // Starts at a value other than kIOReturnSuccess, which is 0, so a record that was never
  // completed can't pass for a success.
  IOReturn result = 1;
  std::thread::id thread;
  // Static, so that it can be handed to arm() as the callout, with the record's address as refcon.
  // The fields are plain and unlocked: read them on the thread that runs the callout or after
  // synchronising with it.
  static void callout(void* refcon, IOReturn result) {
    auto* self = static_cast<completion_record*>(refcon);
    ++self->calls;
    self->result = result;
    self->thread = std::this_thread::get_id();
  }
};

}  // namespace zeda::sim::test
