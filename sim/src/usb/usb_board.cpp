/*
 * Simulates one USB board in memory: FPGA configuration from a text bitfile, staged and committed
 * wire-ins, latched wire-outs, triggers, pipes and a timed data FIFO. open() gives out a session
 * number, and the FrontPanel calls pass it back so that refuse() can turn away a call of an
 * earlier open or of a board that is gone. The control calls need no session; they set what the
 * handles will read and return what they wrote. Methods of both sides take mutex_, while the
 * private helpers expect the caller to hold it. Reads that find too little data sleep on changed_,
 * so a change that could end such a wait has to notify it.
 */
#include "usb_board.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "trace.hpp"
#include "zeda/sim/frontpanel.h"

namespace zeda::sim {
namespace {

// The ranges include both ends. Each wire range has 32 endpoints, the size of the wire arrays:
// 0x3F - 0x20 = 31 is the last slot.
constexpr int wire_in_first = 0x00;
constexpr int wire_in_last = 0x1F;
constexpr int wire_out_first = 0x20;
constexpr int wire_out_last = 0x3F;
constexpr int trigger_first = 0x40;
constexpr int trigger_last = 0x5F;
constexpr int pipe_in_first = 0x80;
constexpr int pipe_in_last = 0x9F;
// Also the first pipe-out endpoint: read_block_pipe() serves it from the FIFO, and read_pipe()
// takes the range from 0xA1 on.
constexpr int data_pipe = 0xA0;
constexpr int pipe_out_last = 0xBF;
// The one block size that read_block_pipe() accepts; the length has to be a multiple of it.
constexpr long data_block = 1024;
constexpr long max_pipe_in_block = 16384;

// Flush and run are bits of wire-in 0x00, applied by update_wire_ins(). Busy and acquiring are
// bits of wire-out 0x22, put together by wire_out_now().
constexpr uint32_t flush_bit = 1u << 17;
constexpr uint32_t run_bit = 1u << 1;
constexpr uint32_t busy_bit = 1u << 2;  // wire-out 0x22: not ready yet
constexpr uint32_t acquiring_bit = 1u << 0;

// The pipe-ins that need a block size; write_pipe() refuses one here without it, and any other
// pipe-in with it.
bool block_pipe_in(int ep) { return ep == 0x81 || ep == 0x83 || ep == 0x85 || ep == 0x87; }
bool in(int ep, int first, int last) { return ep >= first && ep <= last; }
// Check the range first: an endpoint below `first` would wrap round to a huge index.
size_t slot(int ep, int first) { return static_cast<size_t>(ep - first); }

}  // namespace

// Strict by design of the loop: after the header, each line must be a mode or a build line, each
// at most once and in either order. A blank line, a repeated key or a trailing carriage return
// makes the whole text invalid.
std::optional<bitfile> parse_bitfile(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != "ZEDA-SIM-BITFILE") return std::nullopt;
  bitfile file;
  bool mode = false;
  bool build = false;
  while (std::getline(lines, line)) {
    if (!mode && (line == "mode: rhd" || line == "mode: rhs")) {
      mode = true;
      file.rhs = line == "mode: rhs";
    } else if (!build && line.starts_with("build: ") && line.size() == 17 &&
               std::all_of(line.begin() + 7, line.end(),
                           [](char c) { return c >= '0' && c <= '9'; })) {
      // The line has 7 characters of prefix and exactly 10 digits, so stoull can neither throw nor
      // overflow. Ten digits can still exceed 32 bits: 2025010112 fits, 9999999999 is refused.
      uint64_t stamp = std::stoull(line.substr(7));
      if (stamp > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      build = true;
      file.build = static_cast<uint32_t>(stamp);
    } else {
      return std::nullopt;
    }
  }
  // The mode is required, the build is not; without a build, wire-out 0x3F shows its stored value.
  if (!mode) return std::nullopt;
  return file;
}

// The keys of config.wire_outs must lie in 0x20-0x3F, since they index the array unchecked here;
// parse_board() refuses others.
usb_board::usb_board(int board_id, const board_config& config)
    : id(board_id), model(config.model), serial(config.serial), config_(config) {
  for (const auto& spec : config_.faults) faults_.add(spec);
  for (const auto& [ep, value] : config_.wire_outs)
    wire_outs_[slot(static_cast<int>(ep), 0x20)] = value;
  fifo_.reset(config_.data, std::chrono::milliseconds(0), clock::now());
}

// ---- Presence -------------------------------------------------------------------------------

bool usb_board::listed() {
  std::lock_guard lock(mutex_);
  return plugged_ && !removed_;
}

// The caller holds the lock. Removal is permanent: a later unplug cannot turn removed_ back to
// false. With session_ at 0, refuse() turns away the handle that had the board open.
void usb_board::go_away(bool removed) {
  plugged_ = false;
  removed_ = removed_ || removed;
  session_ = 0;
  holder_ = 0;
  changed_.notify_all();  // waiting reads fail at once
}

// A second unplug does nothing, so each disappearance is traced once.
void usb_board::unplug() {
  std::lock_guard lock(mutex_);
  if (!plugged_) return;
  go_away(false);
  trace(ZEDA_SIM_OP_USB_UNPLUG, id, 0, 0, 0, 0);
}

// Brings the board back as if freshly powered: no configuration, wire-ins at zero, a new FIFO, and
// the list of configure results starting again from its first entry. Stored wire-outs, records,
// queued pipe-out data and faults survive. Returns true without touching anything when the board
// is already plugged in.
bool usb_board::plug() {
  std::lock_guard lock(mutex_);
  if (removed_) return false;
  if (plugged_) return true;
  auto now = clock::now();
  plugged_ = true;
  mode_ = mode::none;
  build_.reset();
  configure_attempts_ = 0;
  staged_ = {};
  committed_ = {};
  fifo_.reset(config_.data, std::chrono::milliseconds(0), now);
  trace(ZEDA_SIM_OP_USB_PLUG, id, 0, 0, 0, 0);
  return true;
}

void usb_board::remove() {
  std::lock_guard lock(mutex_);
  // Traced before go_away() clears plugged_; a board that was already unplugged leaves no second
  // trace.
  if (plugged_) trace(ZEDA_SIM_OP_USB_UNPLUG, id, 0, 0, 0, 0);
  go_away(true);
}

void usb_board::detach() {
  std::lock_guard lock(mutex_);
  go_away(true);
}

// ---- FrontPanel calls -----------------------------------------------------------------------

std::optional<int> usb_board::refuse(uint64_t session, int code_when_gone) const {
  // The test for session 0 is needed because session_ is 0 while the board is closed, and a call
  // without an open would otherwise match it.
  if (!plugged_ || removed_ || session == 0 || session != session_) return code_when_gone;
  return std::nullopt;
}

bool usb_board::seen_by_faults(uint64_t session) const {
  // Only whether refuse() gives a code matters here; the 0 passed to it is never looked at.
  return session == 0 || !refuse(session, 0);
}

int usb_board::open(uint64_t handle, uint64_t& session, wire_outs& latched) {
  std::lock_guard lock(mutex_);
  if (!plugged_ || removed_) return ok_DeviceNotOpen;
  if (session_ != 0) return ok_Failed;  // another handle holds it
  // Numbers start at 1 and are not reused. If a handle opened as session 1, the board was
  // replugged and another handle opened it as 2, calls with 1 are still refused.
  session_ = next_session_++;
  holder_ = handle;
  session = session_;
  latched = {};
  return ok_NoError;
}

void usb_board::close(uint64_t session) {
  std::lock_guard lock(mutex_);
  // Closing with an outdated session must not take the board from its present holder.
  if (session != 0 && session == session_) {
    session_ = 0;
    holder_ = 0;
  }
}

// The session is checked before the fault list is asked, so a refused call never reaches it. The
// result is a copy of the spec, which the caller can use after the lock is released.
std::optional<fault_spec> usb_board::hit(uint32_t function, std::optional<uint32_t> address,
                                         uint64_t session) {
  std::lock_guard lock(mutex_);
  if (faults_.empty() || !seen_by_faults(session)) return std::nullopt;
  if (const fault* f = faults_.hit(fault_op::frontpanel, function, address)) return f->spec;
  return std::nullopt;
}

// The inner block ends the lock before unplug() takes the same mutex, which is not recursive;
// holding it across the call would deadlock.
bool usb_board::unplug_fault(uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    if (faults_.empty() || !plugged_ || !seen_by_faults(session) ||
        !faults_.hit(fault_op::board_unplug)) {
      return false;
    }
  }
  unplug();
  return true;
}

// Needs a configured FPGA, enough time since the configuration and enough ready pulses. With
// ready_after_ms 50 and ready_after_pulses 1, a board pulsed after 10 ms becomes ready at 50 ms.
// An empty ready_after_ms means it never does.
bool usb_board::ready(clock::time_point now) const {
  return mode_ != mode::none && config_.ready_after_ms &&
         now >= configured_at_ + std::chrono::milliseconds(*config_.ready_after_ms) &&
         ready_pulses_ >= config_.ready_after_pulses;
}

// Shared by reset_fpga() and configure(), with the lock held. The wire-ins go to zero without an
// entry in commits_, so the next update_wire_ins() records differences from zero. Raising and
// lowering the FIFO's reset empties it and leaves it usable.
void usb_board::reset_logic(clock::time_point now) {
  staged_ = {};
  committed_ = {};
  fifo_.force_acquiring(false, now);
  fifo_.set_reset(true, now);
  fifo_.set_reset(false, now);
  changed_.notify_all();
}

// The configuration, its start time and the ready pulses stay, so a ready board is still ready
// after a reset.
int usb_board::reset_fpga(uint64_t session) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  ++resets_;
  reset_logic(clock::now());
  return ok_NoError;
}

int usb_board::configure(uint64_t session, const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  auto now = clock::now();
  const auto& results = config_.configure;
  // Each attempt takes the next configured code and the last one repeats: with {-1, 0}, the first
  // attempt gives -1 and later ones 0. The list must not be empty, or size() - 1 would wrap;
  // parse_board() refuses an empty array.
  int32_t code = results[std::min(configure_attempts_, results.size() - 1)];
  ++configure_attempts_;
  // Configuring clears the FPGA, whatever comes of it.
  mode_ = mode::none;
  build_.reset();
  reset_logic(now);
  if (code != 0) return code;

  std::error_code error;
  auto status = std::filesystem::status(path, error);
  // A missing path or a directory is a file error; a readable file with the wrong text gets
  // ok_InvalidBitstream below. Either way the FPGA stays unconfigured.
  if (error || !std::filesystem::is_regular_file(status)) return ok_FileError;
  std::ifstream file(path, std::ios::binary);
  if (!file) return ok_FileError;
  std::ostringstream text;
  text << file.rdbuf();
  auto contents = parse_bitfile(text.str());
  if (!contents) return ok_InvalidBitstream;
  mode_ = contents->rhs ? mode::rhs : mode::rhd;
  build_ = contents->build;
  // ready() counts from here, so pulses sent before this configuration do not help.
  configured_at_ = now;
  ready_pulses_ = 0;
  return ok_NoError;
}

int usb_board::frontpanel_enabled(uint64_t session) {
  std::lock_guard lock(mutex_);
  if (refuse(session, 0)) return 0;
  return mode_ != mode::none && config_.frontpanel_enabled ? 1 : 0;
}

// Changes only the staged value, and in it only the bits of the mask: staged 0x05 with value 0xF2
// and mask 0xF0 gives 0xF5. Nothing takes effect before update_wire_ins().
int usb_board::set_wire_in(uint64_t session, int ep, uint32_t value, uint32_t mask) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  if (!in(ep, wire_in_first, wire_in_last)) return ok_InvalidEndpoint;
  auto& staged = staged_[slot(ep, wire_in_first)];
  staged = (staged & ~mask) | (value & mask);
  return ok_NoError;
}

int usb_board::update_wire_ins(uint64_t session) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  auto now = clock::now();
  for (size_t i = 0; i < staged_.size(); ++i) {
    // Only changes are recorded. An endpoint set several times between two updates appears once,
    // with its last value, and not at all if it ends where it began.
    if (staged_[i] != committed_[i]) commits_.push_back({static_cast<uint32_t>(i), staged_[i]});
  }
  committed_ = staged_;
  uint32_t control = committed_[0];
  fifo_.set_reset((control & flush_bit) != 0, now);  // held empty while the bit is set
  fifo_.set_run((control & run_bit) != 0, now);
  changed_.notify_all();
  return ok_NoError;
}

// The caller holds the lock and passes an endpoint in 0x20-0x3F. Endpoints that follow the board's
// state are computed; the others, and those with nothing to show yet, fall through to the stored
// value.
uint32_t usb_board::wire_out_now(uint32_t ep, clock::time_point now) {
  switch (ep) {
    case 0x20:
      // The FIFO moves only when told the time, so bring it up to date before looking. The wire
      // counts 16-bit words, 4096 waiting bytes reading as 2048, and stops at the largest 32-bit
      // value instead of wrapping.
      fifo_.advance(now);
      return static_cast<uint32_t>(
          std::min<uint64_t>(fifo_.waiting_bytes() / 2, std::numeric_limits<uint32_t>::max()));
    case 0x22:
      fifo_.advance(now);
      return (ready(now) ? 0 : busy_bit) | (fifo_.acquiring() ? acquiring_bit : 0);
    case 0x3E:
      if (mode_ == mode::rhd) return 700;
      if (mode_ == mode::rhs) return 800;
      break;
    case 0x3F:
      if (build_) return *build_;
      break;
    default:
      break;
  }
  return wire_outs_[ep - 0x20];
}

int usb_board::update_wire_outs(uint64_t session, wire_outs& latched) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  // One time for the whole set, so that the data count and the status bits describe the same
  // moment.
  auto now = clock::now();
  for (uint32_t i = 0; i < latched.size(); ++i) latched[i] = wire_out_now(0x20 + i, now);
  return ok_NoError;
}

// Gives the value of the handle's last update_wire_outs(), not the present one. A refused call or
// a wrong endpoint also reads as 0.
uint32_t usb_board::wire_out(uint64_t session, int ep, const wire_outs& latched) {
  std::lock_guard lock(mutex_);
  if (refuse(session, 0) || !in(ep, wire_out_first, wire_out_last)) return 0;
  return latched[slot(ep, wire_out_first)];
}

int usb_board::trigger(uint64_t session, int ep, int bit) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  if (!in(ep, trigger_first, trigger_last)) return ok_InvalidEndpoint;
  if (bit < 0 || bit > 31) return ok_InvalidParameter;
  pulses_.push_back({static_cast<uint32_t>(ep), static_cast<uint32_t>(bit)});
  // This one pulse counts towards ready(); the others are only recorded.
  if (ep == 0x48 && bit == 3) ++ready_pulses_;
  return ok_NoError;
}

long usb_board::write_pipe(uint64_t session, int ep, std::optional<int> block, long length,
                           const unsigned char* data) {
  std::lock_guard lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  // A pipe is a block pipe or a plain one by the firmware's design.
  if (!in(ep, pipe_in_first, pipe_in_last) || block_pipe_in(ep) != block.has_value()) {
    return ok_InvalidEndpoint;
  }
  if (length < 0 || (!data && length > 0)) return ok_InvalidParameter;
  // The test for a block of 0 or less must come before the modulo. With blocks of 1024, a length
  // of 3072 passes and 1500 does not.
  if (block && (*block <= 0 || *block > max_pipe_in_block || length % *block != 0)) {
    return ok_InvalidBlockSize;
  }
  auto& recorded = pipe_ins_[static_cast<uint32_t>(ep)];
  recorded.insert(recorded.end(), data, data + length);
  return length;
}

// Gives the whole amount or none: it waits until all the wanted bytes are there, and on a timeout
// leaves the FIFO as it was for the next read.
long usb_board::read_block_pipe(uint64_t session, int ep, int block, long length,
                                unsigned char* data, std::chrono::milliseconds timeout,
                                std::optional<uint64_t> limit) {
  std::unique_lock lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  if (ep != data_pipe) return ok_InvalidEndpoint;
  if (block != data_block) return ok_InvalidBlockSize;
  if (length < 0 || (!data && length > 0)) return ok_InvalidParameter;
  if (length % data_block != 0) return ok_InvalidBlockSize;
  if (length == 0) return 0;
  // With length 4096 and limit 100, the read waits for 100 bytes only and returns 100. A limit of
  // 0 returns at once.
  auto bytes = std::min(static_cast<uint64_t>(length), limit.value_or(UINT64_MAX));
  if (bytes == 0) return 0;
  auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    auto now = clock::now();
    fifo_.advance(now);
    if (fifo_.waiting_bytes() >= bytes) {
      fifo_.take(data, bytes);
      return static_cast<long>(bytes);
    }
    // Tested after the FIFO, so data that is there at the deadline still counts, and a timeout of
    // 0 or less gets one look.
    if (now >= deadline) return ok_Timeout;
    // Sleeps until the FIFO expects to hold the bytes, the deadline passes or something changes.
    // The wait releases the lock, so the board may be unplugged or reopened meanwhile; that is why
    // the session is checked again.
    changed_.wait_until(lock, std::min(deadline, fifo_.ready_time(bytes, now)));
    if (auto code = refuse(session, ok_CommunicationError)) return *code;
  }
}

// Unlike read_block_pipe(), returns as soon as there is anything: with 10 bytes queued, a read of
// 64 returns 10. It waits only while the queue is empty.
long usb_board::read_pipe(uint64_t session, int ep, long length, unsigned char* data,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (auto code = refuse(session, ok_CommunicationError)) return *code;
  if (!in(ep, data_pipe + 1, pipe_out_last)) return ok_InvalidEndpoint;
  if (length < 0 || (!data && length > 0)) return ok_InvalidParameter;
  if (length == 0) return 0;
  // The reference stays valid across the wait: map entries do not move on insertion, and no method
  // erases from pipe_outs_.
  auto& queue = pipe_outs_[static_cast<uint32_t>(ep)];
  auto deadline = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  while (queue.empty()) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && queue.empty()) {
      return ok_Timeout;
    }
    if (auto code = refuse(session, ok_CommunicationError)) return *code;
  }
  auto n = std::min(queue.size(), static_cast<size_t>(length));
  std::copy_n(queue.begin(), n, data);
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<long>(n);
}

// ---- Control API ----------------------------------------------------------------------------

bool usb_board::set_wire_out(uint32_t ep, uint32_t value) {
  // 0x20 and 0x22 are computed from the FIFO and readiness, so a stored value would never show. A
  // handle sees a new value after its next update_wire_outs().
  if (ep < 0x20 || ep > 0x3F || ep == 0x20 || ep == 0x22) return false;
  std::lock_guard lock(mutex_);
  wire_outs_[ep - 0x20] = value;
  return true;
}

std::optional<uint32_t> usb_board::committed_wire_in(uint32_t ep) {
  if (ep > 0x1F) return std::nullopt;
  std::lock_guard lock(mutex_);
  return committed_[ep];
}

std::vector<usb_board::wire_in_commit> usb_board::wire_in_commits() {
  std::lock_guard lock(mutex_);
  return commits_;
}

std::vector<usb_board::pulse> usb_board::pulses() {
  std::lock_guard lock(mutex_);
  return pulses_;
}

std::vector<uint8_t> usb_board::pipe_in(uint32_t ep) {
  std::lock_guard lock(mutex_);
  // Looked up with find so that asking about an unused pipe adds no entry.
  auto it = pipe_ins_.find(ep);
  return it == pipe_ins_.end() ? std::vector<uint8_t>{} : it->second;
}

bool usb_board::queue_pipe_out(uint32_t ep, const uint8_t* data, size_t length) {
  // 0xA0 is excluded because its data comes from the FIFO; use fill() for it.
  if (ep <= 0xA0 || ep > 0xBF || (!data && length > 0)) return false;
  std::lock_guard lock(mutex_);
  auto& queue = pipe_outs_[ep];
  queue.insert(queue.end(), data, data + length);
  changed_.notify_all();
  return true;
}

// Drops the history only; committed wire-ins, queued pipe-out data, faults and counters stay.
void usb_board::clear_records() {
  std::lock_guard lock(mutex_);
  commits_.clear();
  pulses_.clear();
  pipe_ins_.clear();
}

data_fifo::state usb_board::data_state() {
  std::lock_guard lock(mutex_);
  fifo_.advance(clock::now());
  return fifo_.snapshot();
}

void usb_board::set_rate(bool max, double rate) {
  std::lock_guard lock(mutex_);
  fifo_.set_rate(max, rate, clock::now());
  // A waiting read chose its wake-up time at the old rate and has to work it out again.
  changed_.notify_all();
}

void usb_board::fill(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  fifo_.advance(clock::now());
  // Only whole 8-byte words are made: 20 bytes become 2 words. Time is brought up to date first,
  // so data already due goes in ahead of the new words.
  fifo_.generate(bytes / 8);
  changed_.notify_all();
}

std::shared_ptr<fault> usb_board::add_fault(const fault_spec& spec) {
  std::lock_guard lock(mutex_);
  return faults_.add(spec);
}

void usb_board::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void usb_board::count_overlap() {
  std::lock_guard lock(mutex_);
  ++overlaps_;
}

uint64_t usb_board::overlaps() {
  std::lock_guard lock(mutex_);
  return overlaps_;
}

// Taken under one lock and at one time, so the fields agree with each other. "configurations"
// counts attempts since the last plug, failed ones included, and "mode" is empty while
// unconfigured.
std::string usb_board::state_json() {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  fifo_.advance(now);
  auto data = fifo_.snapshot();
  const char* mode_name = mode_ == mode::rhd ? "rhd" : mode_ == mode::rhs ? "rhs" : "";
  nlohmann::json state{{"serial", serial},
                       {"model", model},
                       {"listed", plugged_ && !removed_},
                       {"plugged", plugged_},
                       {"open", session_ != 0},
                       {"handle", holder_},
                       {"mode", mode_name},
                       {"configurations", configure_attempts_},
                       {"ready", ready(now)},
                       {"ready_pulses", ready_pulses_},
                       {"resets", resets_},
                       {"acquiring", data.acquiring},
                       {"overflow", data.overflow},
                       {"fifo_bytes", data.fifo_bytes},
                       {"produced_words", data.produced_words},
                       {"lost_words", data.lost_words},
                       {"delivered_bytes", data.delivered_bytes},
                       {"overlaps", overlaps_}};
  return state.dump();
}

}  // namespace zeda::sim
