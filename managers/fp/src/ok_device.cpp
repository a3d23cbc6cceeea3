// The device operations of a USB unit: each posts FrontPanel commands to the worker and waits for
// their results with a deadline. Pipe-out 0xA0 is read through the host buffer.
#include "ok_device.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "handler.hpp"

namespace {

using namespace std::chrono_literals;
using zeda::BasicDeviceStatus;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t data_pipe = 0xA0;
// The value counts 16-bit words, hence the factors of two wherever it meets a byte count.
constexpr std::uint32_t words_waiting = 0x20;
constexpr std::size_t pipe_out_block = 1024;
constexpr std::size_t pipe_in_block = 16;

constexpr bool is_block_pipe_in(std::uint32_t addr) {
  return addr == 0x81 || addr == 0x83 || addr == 0x85 || addr == 0x87;
}

// The most a single transfer takes: its length goes to FrontPanel as a long.
constexpr std::size_t largest_transfer =
    std::size_t(std::numeric_limits<long>::max()) / pipe_out_block * pipe_out_block;

// Both without wrapping for n near SIZE_MAX; round_up needs n <= largest_transfer.
constexpr std::size_t blocks(std::size_t n, std::size_t block = pipe_out_block) {
  // The remainder test adds the partial block without computing n + block - 1, which could wrap:
  // 1025 bytes give 1 + 1 = 2 blocks, 1024 give 1, 0 gives 0.
  return n / block + (n % block != 0);
}

constexpr std::size_t round_up(std::size_t n, std::size_t block) {
  return blocks(n, block) * block;
}

// The command's result, or empty when it missed the deadline (`late` is logged) or failed.
template <typename T, typename... A>
std::optional<T> result_by(std::future<T>& future, clock_type::time_point deadline,
                           fmt::format_string<A...> late, A&&... args) {
  // A missed deadline does not cancel the command: it stays queued and the worker may still
  // perform it later. Commands therefore own their bytes instead of pointing into the caller's
  // memory.
  if (future.wait_until(deadline) != std::future_status::ready) {
    spdlog::error(late, std::forward<A>(args)...);
    return std::nullopt;
  }
  try {
    // Throws when the command ended in an exception, or when its promise was broken because the
    // queue could not take it.
    return future.get();
  } catch (const std::exception& e) {
    spdlog::error("FrontPanel command failed: {}", e.what());
    return std::nullopt;
  }
}

// A pipe read's count, cut to what was asked, and its bytes; empty when the read missed its 1 s
// deadline (`late` is logged) or failed (logged as a read error).
std::optional<transfer<std::size_t>> read_result(std::future<transfer<long>>& read,
                                                 std::size_t asked, fmt::format_string<> late) {
  auto result = result_by(read, clock_type::now() + 1s, late);
  if (!result) return std::nullopt;
  // Negative counts are FrontPanel error codes, so they are caught before the cast to an unsigned
  // size.
  if (result->count < 0) {
    spdlog::error("Read error {}", result->count);
    return std::nullopt;
  }
  return transfer<std::size_t>{std::min(std::size_t(result->count), asked),
                               std::move(result->bytes)};
}

BasicDeviceStatus status_of(Panel::ErrorCode code) {
  return code == Panel::NoError ? BasicDeviceStatus::Success : BasicDeviceStatus::Failure;
}

constexpr const char* not_initialized = "Device not initialized";

// Logs why an operation was not carried out and returns its failed result.
template <typename T>
T refused(const char* reason, T result) {
  spdlog::error("{}", reason);
  return result;
}

}  // namespace

const char* OkDevice::refusal() const {
  // The null test comes first because on_worker() goes through the handler.
  if (!handler_) return not_initialized;
  if (handler_->on_worker()) return own_worker_rule;
  return nullptr;
}

using SetWireIn = Cmd<&Panel::SetWireInValue>;
using UpdateWireIns = Cmd<&Panel::UpdateWireIns>;
using GetWireOut = Cmd<&Panel::GetWireOutValue>;
using UpdateWireOuts = Cmd<&Panel::UpdateWireOuts>;
using ActivateTrigger = Cmd<&Panel::ActivateTriggerIn>;
using WriteBlockPipe = Cmd<&Panel::WriteToBlockPipeIn>;
using WritePipe = Cmd<&Panel::WriteToPipeIn>;
using ReadBlockPipe = Cmd<&Panel::ReadFromBlockPipeOut>;
using ReadPipe = Cmd<&Panel::ReadFromPipeOut>;

BasicDeviceStatus OkDevice::set_register_sync(std::uint32_t addr, std::uint32_t value,
                                              std::uint32_t mask) noexcept {
  if (const char* reason = refusal()) return refused(reason, BasicDeviceStatus::Failure);
  // SetWireInValue only stages the value on the host and UpdateWireIns sends it to the device, so
  // this order matters. Both are posted from one thread, and the queue keeps the order of one
  // thread's commands.
  auto set = handler_->send_event(SetWireIn(int(addr), value, mask));
  auto update = handler_->send_event(UpdateWireIns());
  const auto posted = clock_type::now();
  // The later command is waited for first: once it is done, the earlier one is done too. That is
  // why the wait for the staging result below can have a deadline of now.
  auto updated =
      result_by(update, posted + 10s, "set_register sync timeout {} {:X} {:#X}", addr, value, mask);
  if (!updated) return BasicDeviceStatus::Failure;
  auto staged =
      result_by(set, clock_type::now(), "set_register timeout {} {:X} {:#X}", addr, value, mask);
  if (!staged) return BasicDeviceStatus::Failure;
  return *staged == Panel::NoError && *updated == Panel::NoError ? BasicDeviceStatus::Success
                                                                 : BasicDeviceStatus::Failure;
}

BasicDeviceStatus OkDevice::set_register(std::uint32_t addr, std::uint32_t value,
                                         std::uint32_t mask) noexcept {
  if (const char* reason = refusal()) return refused(reason, BasicDeviceStatus::Failure);
  // Only stages the value. It reaches the device with the next UpdateWireIns, from
  // send_registers() or set_register_sync(), so several registers can be changed in one transfer.
  auto set = handler_->send_event(SetWireIn(int(addr), value, mask));
  auto code = result_by(set, clock_type::now() + 1s, "set_register timeout");
  return code ? status_of(*code) : BasicDeviceStatus::Failure;
}

BasicDeviceStatus OkDevice::send_registers() noexcept {
  if (const char* reason = refusal()) return refused(reason, BasicDeviceStatus::Failure);
  auto update = handler_->send_event(UpdateWireIns());
  auto code = result_by(update, clock_type::now() + 1s, "send_registers timeout");
  return code ? status_of(*code) : BasicDeviceStatus::Failure;
}

BasicDeviceStatus OkDevice::read_registers() noexcept {
  if (const char* reason = refusal()) return refused(reason, BasicDeviceStatus::Failure);
  // Fetches the wire-outs into FrontPanel's host-side copy, which get_register() then reads
  // without another transfer.
  auto update = handler_->send_event(UpdateWireOuts());
  auto code = result_by(update, clock_type::now() + 1s, "read_registers timeout");
  return code ? status_of(*code) : BasicDeviceStatus::Failure;
}

BasicDeviceStatus OkDevice::trigger(std::uint32_t addr, int bit) noexcept {
  if (const char* reason = refusal()) return refused(reason, BasicDeviceStatus::Failure);
  auto pulse = handler_->send_event(ActivateTrigger(int(addr), bit));
  auto code = result_by(pulse, clock_type::now() + 1s, "trigger timeout");
  return code ? status_of(*code) : BasicDeviceStatus::Failure;
}

// Wire-out 0x20 also counts the words held in the host buffer.
static std::uint32_t adjusted(std::uint32_t addr, unsigned long value, const OkBuffer& buffer) {
  auto word = static_cast<std::uint32_t>(value);
  // Bytes already read ahead have left the device's own count but are still unread for the caller.
  // With 100 words on the device and 512 kept bytes the result is 100 + 256 = 356.
  if (addr == words_waiting) word += static_cast<std::uint32_t>(buffer.kept / 2);
  return word;
}

std::optional<std::uint32_t> OkDevice::get_register_sync(std::uint32_t addr) noexcept {
  if (const char* reason = refusal()) return refused(reason, std::nullopt);
  // The update must precede the get, which otherwise returns the values of an earlier update.
  auto update = handler_->send_event(UpdateWireOuts());
  auto get = handler_->send_event(GetWireOut(int(addr)));
  const auto posted = clock_type::now();
  auto value = result_by(get, posted + 1s, "get_register_sync timeout {:X}", addr);
  if (!value) return std::nullopt;
  // The get was queued behind the update, so the update's result is already there and needs no
  // further wait.
  auto code = result_by(update, clock_type::now(), "get_register_sync sync timeout {:X}", addr);
  if (!code) return std::nullopt;
  if (*code != Panel::NoError) {
    spdlog::error("get_register_sync sync error {:X}", addr);
    return std::nullopt;
  }
  return adjusted(addr, *value, handler_->buffer);
}

std::uint32_t OkDevice::get_register(std::uint32_t addr) noexcept {
  if (const char* reason = refusal()) return refused(reason, 0u);
  auto get = handler_->send_event(GetWireOut(int(addr)));
  auto value = result_by(get, clock_type::now() + 1s, "get_register timeout");
  // A failure also gives 0, which the caller cannot tell from a register holding 0;
  // get_register_sync() returns an empty optional instead.
  return value ? adjusted(addr, *value, handler_->buffer) : 0;
}

std::size_t OkDevice::write(std::uint32_t addr, std::size_t length, const std::uint8_t* data) {
  if (!handler_) return refused(not_initialized, std::size_t{0});
  // Unlike the noexcept register operations, write() and read() report this case by throwing.
  if (handler_->on_worker()) throw std::runtime_error(own_worker_rule);
  if (data == nullptr && length != 0) {
    spdlog::warn("write({:X},{}) null buffer", addr, length);
    return 0;
  }
  if (length > largest_transfer) {
    spdlog::error("write({:X},{}) too long", addr, length);
    return 0;
  }
  std::future<transfer<long>> written;
  if (is_block_pipe_in(addr)) {
    // The first 32-bit word goes behind the rest, which needs that word.
    if (length < 4) {
      spdlog::error("write({:X},{}) too short for a block pipe", addr, length);
      return 0;
    }
    // The block pipe takes whole 16-byte blocks, so the copy is padded at the end. For length 20
    // it has 32 bytes: source bytes 4 to 19 go to 0 to 15, and source bytes 0 to 3 go to 16 to 19.
    owned_bytes copy(round_up(length, pipe_in_block));
    std::memcpy(copy.data(), data + 4, length - 4);
    std::memcpy(copy.data() + length - 4, data, 4);
    // Read before the move below, since the order in which the arguments are evaluated is
    // unspecified.
    const long size = long(copy.size());
    written =
        handler_->send_event(WriteBlockPipe(int(addr), int(pipe_in_block), size, std::move(copy)));
  } else {
    // The command gets its own copy because it may run after this call has timed out and the
    // caller has reused the memory.
    owned_bytes copy(data, data + length);
    written = handler_->send_event(WritePipe(int(addr), long(length), std::move(copy)));
  }
  auto result = result_by(written, clock_type::now() + 1s, "write timeout");
  if (!result) return 0;
  if (result->count < 0) {
    spdlog::error("Write error: {}\n", result->count);
    return 0;
  }
  return std::size_t(result->count);
}

std::size_t OkDevice::read(std::uint32_t addr, std::size_t length, std::uint8_t* data) {
  // A null pointer is accepted with length 0, which on pipe 0xA0 is the request to flush.
  if (data == nullptr && length != 0) {
    spdlog::warn("read({:X},{}) null buffer", addr, length);
    return 0;
  }
  if (!handler_) return refused(not_initialized, std::size_t{0});
  if (handler_->on_worker()) throw std::runtime_error(own_worker_rule);
  if (addr == data_pipe) return length == 0 ? flush_block_pipe() : read_block_pipe(length, data);
  if (length > largest_transfer) {
    spdlog::error("read({:X},{}) too long", addr, length);
    return 0;
  }
  // The bytes land in storage owned by the command and are copied out only on success, so a read
  // finishing after the timeout never writes to the caller's memory.
  auto read = handler_->send_event(ReadPipe(int(addr), long(length), owned_bytes(length)));
  auto result = read_result(read, length, "read timeout");
  if (!result) return 0;
  if (result->count != 0) std::memcpy(data, result->bytes.data(), result->count);
  return result->count;
}

// Empties the host buffer and pulses a bit of wire-in 0x00, then returns the number of bytes that
// were waiting in both places. With 512 kept bytes and 100 words on the device that is 512 + 200 =
// 712.
std::size_t OkDevice::flush_block_pipe() {
  const std::size_t discarded = handler_->buffer.kept;
  // Cleared before the register is read: get_register_sync() adds the kept bytes to wire-out 0x20,
  // and they would be counted twice in the result.
  handler_->buffer.kept = 0;
  const std::size_t waiting = get_register_sync(words_waiting).value_or(0);
  // The bit is raised and lowered in two synchronous steps, so each level is sent to the device by
  // its own update. The mask leaves the other bits of the wire-in alone.
  set_register_sync(0x00, 0x20000, 0x20000);
  set_register_sync(0x00, 0, 0x20000);
  return discarded + 2 * waiting;
}

// Serves a read in three stages: kept bytes first, then whole blocks straight for the caller, then
// one refill whose surplus is kept. For 2500 bytes with nothing kept, 2048 come directly and 452
// from a refill of 1024, leaving 572 for the next read. A failing stage returns what was delivered
// so far.
std::size_t OkDevice::read_block_pipe(std::size_t length, std::uint8_t* data) {
  OkBuffer& buffer = handler_->buffer;
  std::size_t delivered = buffer.take(length, data);
  if (delivered == length) return length;

  std::size_t rem = length - delivered;
  // The take above fell short, so nothing is kept any more and this count covers the device alone.
  // A failed register read counts as 0 and ends the call with the bytes already delivered.
  const std::size_t avail = 2 * std::size_t{get_register_sync(words_waiting).value_or(0)};
  // Both sides are compared in blocks, a partial one counting as whole: 1500 waiting bytes let a
  // request for 2000 go on (2 blocks each), while 1000 do not suffice for 1500.
  if (blocks(avail) < blocks(rem)) {
    spdlog::debug("Not enough data (have {} bytes, need {})", avail, rem);
    return delivered;
  }

  if (rem >= pipe_out_block) {
    const std::size_t n = rem / pipe_out_block * pipe_out_block;
    auto read = handler_->send_event(
        ReadBlockPipe(int(data_pipe), int(pipe_out_block), long(n), owned_bytes(n)));
    auto result = read_result(read, n, "block read timeout");
    if (!result) return delivered;
    std::memcpy(data + delivered, result->bytes.data(), result->count);
    delivered += result->count;
    if (delivered == length) return length;
  }

  // Refill: whole blocks into the host buffer, the rest of them kept for the next read.
  rem = length - delivered;
  // Usually one block, but more when the direct read came up short: if only 1024 of 2048 bytes
  // arrived for a request of 2500, rem is 1476 and n is 2048.
  const std::size_t n = round_up(rem, pipe_out_block);
  // Cannot refuse here, because kept is 0 by now. It gives the storage the exact size that the
  // read is told to fill.
  buffer.set_buffer_size(n);
  // The bit must be up for the whole refill. This call waits for its update before the read is
  // posted, and the lowering below is queued behind the read. The lowering also comes before the
  // result is checked, so a failed refill does not leave the bit raised.
  set_register_sync(0x00, 0x10000, 0x10000);
  auto refill = handler_->send_event(
      ReadBlockPipe(int(data_pipe), int(pipe_out_block), long(n), std::move(buffer.bytes)));
  // The storage has moved into the command. Clearing puts the vector in a known empty state, which
  // together with kept at 0 leaves a valid empty buffer if the refill fails.
  buffer.bytes.clear();
  set_register_sync(0x00, 0, 0x10000);
  auto result = read_result(refill, n, "buffer refill timeout");
  if (!result) return delivered;
  // Only the bytes that arrived (at the start of the storage) count.
  const std::size_t arrived = result->count;
  const std::size_t taken = std::min(arrived, rem);
  buffer.bytes = std::move(result->bytes);
  std::memcpy(data + delivered, buffer.bytes.data(), taken);
  buffer.kept = arrived - taken;
  // take() expects the kept bytes at the very end of the storage, which a full refill gives by
  // itself. After a short one they are moved: with n 1024, rem 452 and 800 bytes arrived, the 348
  // left over go from offset 452 to 676. The two ranges can overlap, hence memmove.
  if (buffer.kept != 0 && arrived != n) {
    std::memmove(buffer.bytes.data() + n - buffer.kept, buffer.bytes.data() + taken, buffer.kept);
  }
  return delivered + taken;
}

std::optional<std::string> OkDevice::get_status() {
  if (const char* reason = refusal()) return refused(reason, std::optional<std::string>{});
  try {
    const auto version = fmt::format("{:x}", get_register_sync(0x3F).value_or(0));
    const auto d = fmt::format("{}", get_register_sync(0x3F).value_or(0));
    // Cuts the decimal digits into a date and hour: 2024010112 becomes "2024-01-01 12:00:00". With
    // fewer than 8 digits, as with the 0 of a failed read, substr throws and the function returns
    // an empty optional.
    const auto build = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " +
                       d.substr(8, 2) + ":00:00";
    std::string mode = "rhd";
    // An empty optional compares unequal to 800, so a failed read leaves the mode at "rhd".
    if (get_register_sync(0x3E) == 800u) mode = "rhs";
    const bool expander = get_register_sync(0x35).value_or(0) != 0;
    return fmt::format(
        "{{\"Version\": \"{}\",\"Build\": \"{}\",\"Mode\": \"{}\" ,\"Expander\": {}}}", version,
        build, mode, expander);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> OkDevice::get_info() {
  if (const char* reason = refusal()) return refused(reason, std::optional<std::string>{});
  try {
    const auto serial = fmt::format("{:08X}", get_register_sync(0x32).value_or(0));
    // The word holds four fields of one byte. For 0x04020100, b0 is 0 and b1 is 1, so the model is
    // "Brev"; RHD is 4 * 32 halved to 64, and RHS is 2 * 16 = 32. A failed read gives 0, hence
    // "Unknown" with both counts 0.
    const std::uint32_t w = get_register_sync(0x31).value_or(0);
    const std::uint32_t b0 = w & 0xFF;
    const std::uint32_t b1 = (w >> 8) & 0xFF;
    std::string model = "Unknown";
    if ((b0 == 0 && b1 == 1) || b0 == 2) {
      model = "Brev";
    } else if ((b0 == 0 && b1 == 3) || b0 == 4) {
      model = "Nol";
    }
    std::uint32_t rhd = ((w >> 24) & 0xFF) * 32;
    if (model == "Brev") rhd /= 2;
    const std::uint32_t rhs = ((w >> 16) & 0xFF) * 16;
    return fmt::format(
        "{{\"FPGA Vender\": \"{}\",\"Serial Number\": \"{}\",\"ZEDA Model\": \"{}\",\"RHD\": "
        "{},\"RHS\": {} }}",
        "Opal Kelly", serial, model, rhd, rhs);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
