// A simulated USB board behind the FrontPanel bridge: wire-ins staged and committed, wire-outs
// latched, trigger-ins, pipes, FPGA configuration from a bitfile, readiness, and the data
// pipeline of pipe-out 0xA0.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "data_fifo.hpp"
#include "faults.hpp"

namespace zeda::sim {

class usb_board {
 public:
  using clock = std::chrono::steady_clock;
  using wire_outs = std::array<uint32_t, 32>;  // 0x20-0x3F

  usb_board(int id, const board_config& config);
  const int id;
  const uint32_t model;
  const std::string serial;

  // ---- Presence: listed while present and plugged in.
  bool listed();
  // Unplugged (or removed, or gone with its world): the handles that had it open fail from then
  // on; after plug() it can be opened again.
  void unplug();
  bool plug();
  void remove();
  // Gone with a replaced world: like removed, without a trace.
  void detach();

  // ---- The FrontPanel stand-in's side. Each call names the open of the calling handle (what
  // open() returned); calls of an earlier open, or while unplugged, fail and change nothing.
  // 0 when the board was taken, else a negative FrontPanel code. `latched`: the handle's
  // wire-outs, cleared by the open and from then on guarded by the board's lock.
  int open(uint64_t handle, uint64_t& session, wire_outs& latched);
  void close(uint64_t session);
  // The board's fault in force for this call, if any. `session`: the call's open, or 0 for a
  // call that needs none (listing, opening); the faults do not see a call of an earlier open.
  std::optional<fault_spec> hit(uint32_t function, std::optional<uint32_t> address,
                                uint64_t session);
  // True when the call unplugged the board (a board "unplug" fault).
  bool unplug_fault(uint64_t session);
  int reset_fpga(uint64_t session);
  int configure(uint64_t session, const std::string& path);
  int frontpanel_enabled(uint64_t session);
  int set_wire_in(uint64_t session, int ep, uint32_t value, uint32_t mask);
  int update_wire_ins(uint64_t session);
  // Latches the wire-outs as they are now into the handle's; reads one of them.
  int update_wire_outs(uint64_t session, wire_outs& latched);
  uint32_t wire_out(uint64_t session, int ep, const wire_outs& latched);
  int trigger(uint64_t session, int ep, int bit);
  long write_pipe(uint64_t session, int ep, std::optional<int> block, long length,
                  const unsigned char* data);
  // `limit`: a fault's short read, which moves at most that many bytes and returns their count.
  long read_block_pipe(uint64_t session, int ep, int block, long length, unsigned char* data,
                       std::chrono::milliseconds timeout,
                       std::optional<uint64_t> limit = std::nullopt);
  long read_pipe(uint64_t session, int ep, long length, unsigned char* data,
                 std::chrono::milliseconds timeout);

  // ---- The control API's side
  struct pulse {
    uint32_t ep;
    uint32_t bit;
  };
  struct wire_in_commit {
    uint32_t ep;
    uint32_t value;
  };
  bool set_wire_out(uint32_t ep, uint32_t value);
  std::optional<uint32_t> committed_wire_in(uint32_t ep);
  std::vector<wire_in_commit> wire_in_commits();
  std::vector<pulse> pulses();
  std::vector<uint8_t> pipe_in(uint32_t ep);
  bool queue_pipe_out(uint32_t ep, const uint8_t* data, size_t length);
  void clear_records();
  data_fifo::state data_state();
  void set_rate(bool max, double rate);
  void fill(uint64_t bytes);
  std::shared_ptr<fault> add_fault(const fault_spec& spec);
  void clear_faults();
  void count_overlap();
  uint64_t overlaps();
  std::string state_json();

 private:
  enum class mode { none, rhd, rhs };

  // A call of the open session on a board that is there; else the code to fail with.
  std::optional<int> refuse(uint64_t session, int code_when_gone) const;
  // Whether a call of the session counts against the board's faults.
  bool seen_by_faults(uint64_t session) const;
  bool ready(clock::time_point now) const;
  void reset_logic(clock::time_point now);
  uint32_t wire_out_now(uint32_t ep, clock::time_point now);

  std::mutex mutex_;
  std::condition_variable changed_;  // data or presence changed: waiting reads look again
  void go_away(bool removed);

  const board_config config_;
  fault_list faults_;
  bool plugged_ = true;
  bool removed_ = false;
  uint64_t session_ = 0;  // the open session; 0 when not open
  uint64_t next_session_ = 1;
  uint64_t holder_ = 0;  // the handle that holds it open

  size_t configure_attempts_ = 0;
  mode mode_ = mode::none;
  std::optional<uint32_t> build_;  // from the bitfile
  clock::time_point configured_at_{};
  uint32_t ready_pulses_ = 0;
  uint64_t resets_ = 0;

  std::array<uint32_t, 32> staged_{};
  std::array<uint32_t, 32> committed_{};
  wire_outs wire_outs_{};  // set by the world or the control API
  std::vector<wire_in_commit> commits_;
  std::vector<pulse> pulses_;
  std::map<uint32_t, std::vector<uint8_t>> pipe_ins_;
  std::map<uint32_t, std::deque<uint8_t>> pipe_outs_;
  data_fifo fifo_;
  uint64_t overlaps_ = 0;
};

// Bitfiles of the simulator: "ZEDA-SIM-BITFILE", then "mode: rhd|rhs" and optionally
// "build: YYYYMMDDHH", one a line.
struct bitfile {
  bool rhs = false;
  std::optional<uint32_t> build;
};
// The bitfile's contents, or nothing when the text is not a simulator bitfile.
std::optional<bitfile> parse_bitfile(const std::string& text);

}  // namespace zeda::sim
