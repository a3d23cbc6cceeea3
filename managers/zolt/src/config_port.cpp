// The Neuropixels firmware's configuration access port: write words, read words back, IPROG.
#include "config_port.hpp"

#include <array>

namespace {

// Drives a configuration port through a handful of user registers: words are written one at a
// time, a start bit in the control register launches the transfer, and completion is found by
// polling. read_id_test chains a send and a read-back, while icap_boot sends without waiting.
// Timeouts come back as error strings, but a refused register read leaves as a register_read_error
// exception.
constexpr unsigned int write_data = 0x1500;
constexpr unsigned int read_data = 0x1504;
constexpr unsigned int read_count = 0x1508;
constexpr unsigned int control = 0x150C;
constexpr unsigned int status = 0x1510;

constexpr std::uint32_t start_send = 1;  // control bit 0
constexpr std::uint32_t start_read = 2;  // control bit 1
constexpr int poll_reads = 100;

// 7-series configuration packets.
constexpr std::uint32_t dummy_word = 0xFFFFFFFF;
constexpr std::uint32_t sync_word = 0xAA995566;
constexpr std::uint32_t noop = 0x20000000;
// In these packet headers the low bits hold the word count and bits 13 and up the register:
// 0x30020001 writes one word to register 16, so exactly one data word must follow it.
constexpr std::uint32_t write_wbstar = 0x30020001;
constexpr std::uint32_t write_cmd = 0x30008001;
constexpr std::uint32_t iprog = 0x0000000F;
constexpr std::uint32_t read_idcode = 0x28018001;

}  // namespace

namespace zeda {

bool poll_SR_done_bit(handler& h) {
  for (int i = 0; i < poll_reads; ++i) {
    // The limit counts reads, not time; there is no sleep between them.
    if (read_register(h, status) & 1) return true;
  }
  return false;
}

bool poll_CR_bit_clear(handler& h, std::uint32_t mask) {
  for (int i = 0; i < poll_reads; ++i) {
    if ((read_register(h, control) & mask) == 0) return true;
  }
  return false;
}

std::expected<void, std::string> send_command_sequence(handler& h,
                                                       std::span<const std::uint32_t> words,
                                                       bool no_wait) {
  for (std::uint32_t word : words) write_register(h, write_data, word);
  // The words must already be in the port when the start bit launches them.
  write_register(h, control, start_send);
  if (no_wait) return {};
  if (!poll_SR_done_bit(h)) return std::unexpected(std::string("write done timeout"));
  if (!poll_CR_bit_clear(h, start_send)) {
    return std::unexpected(std::string("write CR bit clear timeout"));
  }
  return {};
}

std::expected<std::vector<std::uint32_t>, std::string> read_data_sequence(handler& h,
                                                                          std::uint32_t count) {
  write_register(h, read_count, count);
  write_register(h, control, start_read);
  if (!poll_SR_done_bit(h)) return std::unexpected(std::string("read done timeout"));
  if (!poll_CR_bit_clear(h, start_read)) {
    return std::unexpected(std::string("read CR bit clear timeout"));
  }
  std::vector<std::uint32_t> words;
  words.reserve(count);
  // Every read uses the same address and yields the next word, so the number of reads must match
  // the count requested above.
  for (std::uint32_t i = 0; i < count; ++i) words.push_back(read_register(h, read_data));
  return words;
}

std::expected<void, std::string> icap_boot(handler& h, std::uint32_t address) {
  const std::array<std::uint32_t, 8> words{dummy_word, sync_word, noop,  write_wbstar,
                                           address,    write_cmd, iprog, noop};
  // The FPGA reconfigures and the unit leaves the bus: there is nothing to wait for.
  return send_command_sequence(h, words, true);
}

std::expected<std::uint32_t, std::string> read_id_test(handler& h) {
  const std::array<std::uint32_t, 6> words{dummy_word, sync_word, noop, noop, read_idcode, noop};
  if (auto sent = send_command_sequence(h, words, false); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // The IDCODE header asks for one word, hence the count of 1; on success front() therefore has an
  // element.
  auto read = read_data_sequence(h, 1);
  if (!read) return std::unexpected(std::move(read.error()));
  return read->front();
}

}  // namespace zeda
