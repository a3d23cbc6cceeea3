// Card-to-host DMA: one chunk from the unit into a 16384-byte aligned host block, completed through
// a notification port on the receiving thread's run loop.
#include <fmt/format.h>

#include <cstdint>
#include <new>

#include "driver_link.hpp"
#include "scope_exit.hpp"
#include "zolt_registers.hpp"

namespace {


// Card-to-host channel 0 and the interrupt block of the XDMA engine.
constexpr unsigned int channel_control = 0x1004;
constexpr unsigned int channel_status = 0x1044;
constexpr unsigned int completed_descriptors = 0x1048;
constexpr unsigned int channel_interrupt_mask = 0x1090;
constexpr unsigned int interrupt_block_mask = 0x2010;

constexpr std::uint32_t prepare_selector = 5;
constexpr std::uint32_t release_selector = 6;
constexpr std::uint32_t arm_completion_selector = 7;

}  // namespace

std::expected<void, int> prepare_buffer(handler& h, unsigned char* block, std::size_t size) {
  // The block is passed as the call's output structure, and IOKit takes that size by pointer
  // because it is an in-out argument.
  std::size_t output_size = size;
  kern_return_t code =
      IOConnectCallStructMethod(h.connection, prepare_selector, nullptr, 0, block, &output_size);
  if (code != KERN_SUCCESS) return std::unexpected(code);
  return {};
}

void release_buffer(handler& h) {
  std::size_t output_size = 0;
  (void)IOConnectCallStructMethod(h.connection, release_selector, nullptr, 0, nullptr,
                                  &output_size);
}

void enable_xdma_engine(handler& h) {
  // Both interrupt masks are set before the control write starts the channel, so a completion that
  // comes at once can already raise its interrupt.
  write_register<3>(h, channel_interrupt_mask, 0xFFFFFE7E);
  write_register<3>(h, interrupt_block_mask, 0xFFFFFFFF);
  write_register<3>(h, channel_control, 0x0AFFFE7F);
}

void disable_xdma_engine(handler& h) {
  // Reverse of the start order: the channel stops first, then its interrupts are masked.
  write_register<3>(h, channel_control, 0);
  write_register<3>(h, channel_interrupt_mask, 0);
  write_register<3>(h, interrupt_block_mask, 0);
}

mach_port_t get_async_notification_mach_port_for_current_thread(handler& h) {
  CFRunLoopRef run_loop = CFRunLoopGetCurrent();
  std::lock_guard lock(h.ports_mutex);
  // A thread that already has a port on this connection gets the same one back, so repeated
  // transfers add no further run loop sources.
  for (auto& [loop, port] : h.notification_ports) {
    if (loop == run_loop) return IONotificationPortGetMachPort(port);
  }
  // Growing the vector before the port exists means the later emplace_back needs no allocation, so
  // running out of memory cannot leak a port.
  h.notification_ports.reserve(h.notification_ports.size() + 1);
  IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
  if (!port) return MACH_PORT_NULL;  // arming the completion then fails with its code
  // The mode must match the one receive_once runs, or the completion would not be delivered there.
  CFRunLoopAddSource(run_loop, IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
  h.notification_ports.emplace_back(run_loop, port);
  return IONotificationPortGetMachPort(port);
}

void remove_async_notification_mach_port_for_current_thread(handler& h) {
  CFRunLoopRef run_loop = CFRunLoopGetCurrent();
  std::lock_guard lock(h.ports_mutex);
  // Entries of other run loops stay, since their threads may still be waiting on them. Destroying
  // the port also takes its source off the run loop.
  std::erase_if(h.notification_ports, [run_loop](const auto& entry) {
    if (entry.first != run_loop) return false;
    IONotificationPortDestroy(entry.second);
    return true;
  });
}

void receive_completion(void* refcon, IOReturn result) {
  // Runs on the waiting thread from inside its run loop, so the result is stored before
  // CFRunLoopRunInMode returns to receive_once.
  static_cast<handler*>(refcon)->async_result = result;
}

// The notification port stays registered after the return on every path; removing it is left to
// the caller.
std::expected<void, std::string> receive_once(handler& h, double timeout_seconds) {
  mach_port_t port = get_async_notification_mach_port_for_current_thread(h);

  // The reference carries the function to call and its argument. The handler is passed as a raw
  // pointer, so it must outlive the armed completion.
  std::uint64_t reference[kOSAsyncRef64Count] = {};
  reference[kIOAsyncCalloutFuncIndex] = reinterpret_cast<std::uintptr_t>(&receive_completion);
  reference[kIOAsyncCalloutRefconIndex] = reinterpret_cast<std::uintptr_t>(&h);
  // Armed before the engine starts, so that a fast transfer cannot finish with no completion
  // registered.
  kern_return_t code = IOConnectCallAsyncStructMethod(h.connection, arm_completion_selector, port,
                                                      reference, 3, nullptr, 0, nullptr, nullptr);
  if (code != KERN_SUCCESS) {
    // The code is sign-extended before it is printed as unsigned: -536870212 appears as
    // 18446744073172681404.
    return std::unexpected(
        fmt::format("request completion callback error: {}",
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(code))));
  }

  enable_xdma_engine(h);
  // The final true makes the run loop return after one handled source rather than run out the
  // timeout. The engine is stopped right after, whatever the outcome.
  CFRunLoopRunResult result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, timeout_seconds, true);
  disable_xdma_engine(h);

  // With no completion in time this reports the run loop's own code, and async_result is not
  // looked at because it could still hold an earlier transfer's result.
  if (result != kCFRunLoopRunHandledSource) {
    return std::unexpected(fmt::format("Run loop result: {}", static_cast<int>(result)));
  }
  if (h.async_result == kIOReturnTimeout) {
    return std::unexpected(std::string("Recv transfer timed out"));
  }
  if (h.async_result != 0) {
    return std::unexpected(fmt::format("Recv transfer error: {}", h.async_result));
  }

  // A good completion code is not enough: the engine's own status and descriptor count must agree
  // before the block counts as filled.
  auto status = read_register<2>(h, channel_status);
  if (!status) return std::unexpected(fmt::format("ch_status : {}", status.error()));
  if (*status != 6) return std::unexpected(fmt::format("ch_status : {}", *status));
  auto descriptors = read_register<2>(h, completed_descriptors);
  if (!descriptors) {
    return std::unexpected(fmt::format("comp_desc_count : {}", descriptors.error()));
  }
  if (*descriptors != 1) return std::unexpected(fmt::format("comp_desc_count : {}", *descriptors));
  return {};
}

std::expected<std::pair<aligned_block, unsigned long>, std::string> receive(handler& h,
                                                                            unsigned long size) {
  // Held until return, so the chunk size, the registered block and async_result belong to this
  // transfer alone.
  std::lock_guard lock(h.receive_mutex);
  if ((read_register(h, zolt_registers::words_waiting) & zolt_registers::words_waiting_mask) == 0) {
    return std::unexpected(std::string("No enough data to read"));
  }
  // The chunk can differ from the request: 100000 bytes become 65536, and 5000 become 16384. The
  // caller must use the returned size.
  unsigned long chunk = set_chunk_size(h, size, min_chunk_exponent, max_chunk_exponent);
  aligned_block block(allocate_aligned_block(chunk), free_aligned_block);
  // A refused block returns before the guards below exist, so no release is sent for a
  // registration that was not made.
  if (auto prepared = prepare_buffer(h, block.get(), chunk); !prepared) {
    return std::unexpected(fmt::format("prepare buffer error: {}", prepared.error()));
  }

  // Destroyed in reverse: the port goes, then the block is released, then freed unless handed out.
  scope_exit release([&h] { release_buffer(h); });
  scope_exit forget_port([&h] { remove_async_notification_mach_port_for_current_thread(h); });

  auto received = receive_once(h, 0.5);
  if (!received) return std::unexpected(std::move(received.error()));
  // The return value takes the block before the guards run, so the memory survives while its
  // registration ends.
  return std::pair{std::move(block), chunk};
}
