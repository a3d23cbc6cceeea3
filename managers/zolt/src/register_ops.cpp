// ZoltDevice register, trigger and pipe operations: endpoint addresses mapped onto FPGA registers,
// applied at once; pipe-out 0xA0 read by DMA through the host buffer.
#include <fmt/format.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <expected>

#include "zolt_device.hpp"
#include "zolt_registers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zolt_registers;
using zeda::BasicDeviceStatus;

// The one address that read() accepts.
constexpr std::uint32_t sample_pipe = 0xA0;

bool in_window(std::uint32_t addr, std::uint32_t first, std::uint32_t last) {
  return addr >= first && addr <= last;
}

// Endpoints lie one 32-bit register apart. Wire and trigger addresses share this mapping.
std::uint32_t endpoint_register(std::uint32_t addr) { return wire_in_base + 4 * addr; }

// Pipes that write() feeds word by word through registers; every other address goes to send().
bool is_register_pipe(std::uint32_t addr) {
  return addr == 0x81 || addr == 0x83 || addr == 0x85 || addr == 0x87;
}

// What a failed operation logs: the IOKit code of a refused register read, else the exception's
// text.
std::string failure_text(const std::exception& e) {
  // what() of this exception is a generic text, so the code has to be taken from error().
  if (auto* refused = dynamic_cast<const std::bad_expected_access<int>*>(&e)) {
    return fmt::format("register read refused: {}", refused->error());
  }
  return e.what();
}

}  // namespace

// Addresses inside the two windows are used as register addresses unchanged; the rest are treated
// as endpoints, with no range check. The write happens at once, and a failed access is logged and
// returned as Failure because nothing may leave a noexcept method.
BasicDeviceStatus ZoltDevice::set_register(std::uint32_t addr, std::uint32_t value,
                                           std::uint32_t mask) noexcept {
  spdlog::debug("ZoltDevice::set_register({:X}, {:X}, {:X})", addr, value, mask);
  std::uint32_t r = endpoint_register(addr);
  if (in_window(addr, 0x1000, 0x13FF) || in_window(addr, 0x2000, 0x23FF)) {
    r = addr;
  } else if (addr == below_wire_ins) {
    r = below_wire_ins;
  }
  try {
    handler& h = connection();
    // A full mask needs no read. Otherwise the bits outside the mask are preserved: old 0xABCD,
    // value 0x1234 and mask 0x00FF write 0xAB34.
    if (mask == 0xFFFFFFFF) {
      write_register(h, r, value);
    } else {
      std::uint32_t old = read_register(h, r);
      write_register(h, r, (old & ~mask) | (value & mask));
    }
    return BasicDeviceStatus::Success;
  } catch (const std::exception& e) {
    spdlog::error("ZoltDevice::set_register({:X}, {:X}, {:X}) failed: {}", addr, value, mask,
                  failure_text(e));
    return BasicDeviceStatus::Failure;
  }
}

// Nothing is queued, since set_register has already written, so there is nothing to send.
BasicDeviceStatus ZoltDevice::send_registers() noexcept { return BasicDeviceStatus::Success; }

// get_register reads the unit on each call, so there is no cached copy to refresh.
BasicDeviceStatus ZoltDevice::read_registers() noexcept { return BasicDeviceStatus::Success; }

// Returns 0 for a bad address or a failed read as well as for a register holding 0; only the log
// tells them apart. The window 0x1000 to 0x13FF, which set_register accepts, is refused here.
std::uint32_t ZoltDevice::get_register(std::uint32_t addr) noexcept {
  std::uint32_t r = 0;
  if (in_window(addr, 0x2000, 0x23FF)) {
    r = addr;
  } else if (addr == below_wire_ins) {
    r = below_wire_ins;
  } else if (in_window(addr, 0x20, 0x3F)) {
    r = endpoint_register(addr);
  } else {
    spdlog::error("ZoltDevice::get_register({:02x}) out of range", addr);
    return 0;
  }
  try {
    std::uint32_t value = read_register(connection(), r);
    spdlog::trace("ZoltDevice::get_register({:02x}) = {:X}", r, value);
    return value;
  } catch (const std::exception& e) {
    spdlog::error("ZoltDevice::get_register({:02x}) failed: {}", addr, failure_text(e));
    return 0;
  }
}

BasicDeviceStatus ZoltDevice::trigger(std::uint32_t addr, int bit) noexcept {
  spdlog::trace("ZoltDevice::trigger({:X}, {:X})", addr, bit);
  try {
    if (addr == 0x40 && bit == 11) {
      // Sets 0x1018 from wire-in 0x1F instead of pulsing.
      std::uint32_t x = read_register(connection(), last_wire_in);
      // Below 2 the expression x / 2 - 1 would wrap around to 0xFFFFFFFF; 2 is refused as well.
      // The smallest accepted value, 3, writes 0, and 10 writes 4.
      if (x < 3) return BasicDeviceStatus::Failure;
      write_register(connection(), trigger_value, x / 2 - 1);
      return BasicDeviceStatus::Success;
    }
    // Checking the bit first keeps the shift below defined. Address 0x41 with bit 3 writes 0x8 to
    // that endpoint's register.
    if (in_window(addr, 0x40, 0x45) && bit >= 0 && bit < 32) {
      write_register(connection(), endpoint_register(addr), 1u << bit);
      return BasicDeviceStatus::Success;
    }
    spdlog::error("ZoltDevice::trigger({:X}, {:X}) out of range", addr, bit);
    return BasicDeviceStatus::Failure;
  } catch (const std::exception& e) {
    spdlog::error("ZoltDevice::trigger({:X}, {:X}) failed: {}", addr, bit, failure_text(e));
    return BasicDeviceStatus::Failure;
  }
}

// Returns the number of bytes accepted, 0 on a null buffer or a failed send. Unlike the noexcept
// methods, it lets exceptions from register access reach the caller.
std::size_t ZoltDevice::write(std::uint32_t addr, std::size_t length, const std::uint8_t* data) {
  if (length != 0 && data == nullptr) {
    spdlog::warn("ZoltDevice::write({:X}, {:X}) null input buffer", addr, length);
    return 0;
  }
  spdlog::debug("ZoltDevice::write({:X}, {:X})", addr, length);
  handler& h = connection();
  if (is_register_pipe(addr)) {
    if (length == 0) return 0;
    // Addresses 0x81, 0x83, 0x85 and 0x87 give k = 0 to 3. For 0x85, k is 2, so the data register
    // is 8 bytes above the base and the strobe is 0x8.
    const std::uint32_t k = (addr - 0x81) / 2;
    const std::uint32_t data_register = pipe_data_base + 4 * k;
    const std::uint32_t strobe = 2u << k;
    for (std::size_t i = 0; i < length; i += 4) {
      // Least significant byte first; a last partial word is padded with zero bytes.
      std::uint32_t word = 0;
      // With length 6 the second pass takes only bytes 4 and 5, so data is not read past its end.
      const std::size_t bytes = std::min<std::size_t>(4, length - i);
      for (std::size_t b = 0; b < bytes; ++b) {
        word |= static_cast<std::uint32_t>(data[i + b]) << (8 * b);
      }
      // The word is written before its strobe, and each word gets a strobe of its own.
      write_register(h, data_register, word);
      write_register(h, pipe_strobe, strobe);
    }
    return length;
  }
  // The address is not passed on here; it appears only in the log.
  auto sent = send(h, std::span<const unsigned char>(data, length));
  if (sent) return *sent;
  spdlog::error("ZoltDevice::write({:X}, {:X}) failed: {}", addr, length, sent.error());
  return 0;
}

// Bytes left over from an earlier read are handed out first, then blocks are received until length
// is reached, a receive fails or the unit stays silent. The result can therefore be shorter than
// length.
std::size_t ZoltDevice::read(std::uint32_t addr, std::size_t length, std::uint8_t* data) {
  if (length != 0 && data == nullptr) {
    spdlog::warn("ZoltDevice::read({:X}, {:X}) null output buffer", addr, length);
    return 0;
  }
  spdlog::debug("ZoltDevice::read({:X}, {:X})", addr, length);
  if (addr != sample_pipe) {
    spdlog::error("Unknown ReadFromBlockPipeOut {:X} {:X}\n", addr, length);
    return 0;
  }
  handler& h = connection();
  Buffer& host = *buffer;
  using clock = std::chrono::steady_clock;

  if (length == 0) {
    // Discard: what the host keeps, then whole chunks until the unit has no data left. While
    // acquisition runs data never stops coming, so it ends once what waited at the start is gone.
    auto t = clock::now();
    std::size_t count = host.kept;
    host.kept = 0;
    // The register counts 16-bit words, so 500 waiting words are 1000 bytes.
    const std::uint64_t waiting = 2 * std::uint64_t{read_register(h, words_waiting) & words_waiting_mask};
    std::uint64_t received_total = 0;
    for (;;) {
      // The limit is on silence, not on total time, because each non-empty chunk restarts the
      // clock.
      if (clock::now() - t > 199'999'999ns) return count;
      auto received = receive(h, 0);
      if (received) {
        count += received->second;
        received_total += received->second;
        if (received->second != 0) t = clock::now();
        // Requiring a non-empty chunk means that even with nothing waiting at the start, an empty
        // receive does not end the loop.
        if (received_total >= waiting && received->second != 0) return count;
      } else if ((read_register(h, words_waiting) & words_waiting_mask) == 0) {
        return count;
      }
      sched_yield();
    }
  }

  const std::size_t n = std::min(host.kept, length);
  // Kept bytes sit at the end of the host buffer, so lowering kept is enough to consume them. With
  // a 4096-byte buffer and 100 kept, copying starts at 3996; after taking 30, the next read starts
  // at 4026.
  std::memcpy(data, host.bytes.data() + (host.bytes.size() - host.kept), n);
  host.kept -= n;
  auto t = clock::now();
  if (n == length) return length;

  // Getting here means n was less than length, so the kept bytes are used up and kept is 0.
  std::size_t count = n;
  for (;;) {
    auto received = receive(h, 0);
    // Bytes already copied are still reported when a receive fails.
    if (!received) return count;
    auto& [block, size] = *received;
    if (size == 0) {
      // An empty block is retried until 100 ms have passed since the last data.
      if (clock::now() - t > 100ms) return count;
      continue;
    }
    t = clock::now();
    // With length 1000, count 600 and a block of 1024, 400 bytes are copied and 624 are kept.
    const std::size_t m = std::min(length - count, static_cast<std::size_t>(size));
    std::memcpy(data + count, block.get(), m);
    count += m;
    if (size > m) {
      // Keep the rest of the block for the next read; nothing is kept at this point.
      const std::size_t excess = size - m;
      if (host.bytes.size() < excess) host.set_buffer_size(excess);
      // Stored against the end of the buffer, where the next read looks for it.
      std::memcpy(host.bytes.data() + (host.bytes.size() - excess), block.get() + m, excess);
      host.kept = excess;
      return count;
    }
    if (count == length) return count;
  }
}
