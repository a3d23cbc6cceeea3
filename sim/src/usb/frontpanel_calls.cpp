/*
 * Implements the FrontPanel calls on top of simulated boards. A call object opens each traced
 * function: it looks up the handle, copies its board and session, gives fault injection its turn
 * and writes the trace record when it goes out of scope. Work that needs an open board goes
 * through on_board, while the rest uses the handle or the world's board list directly. A handle is
 * a number in a locked registry; open_by_serial gives it a board and a session, which later calls
 * pass back to that board until close_board takes both away.
 */
#include "frontpanel_calls.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trace.hpp"
#include "usb_board.hpp"
#include "world.hpp"
#include "zeda/sim/frontpanel.h"

namespace zeda::sim::fp {
namespace {

// Indexes into frontpanel_functions.
enum function : uint32_t {
  // The order has to match that table, because the value goes as it is into the trace record and
  // the fault lookup.
  Construct,
  Destruct,
  GetDeviceCount,
  GetDeviceListModel,
  GetDeviceListSerial,
  OpenBySerial,
  Close,
  ResetFPGA,
  ConfigureFPGA,
  IsFrontPanelEnabled,
  SetTimeout,
  SetWireInValue,
  UpdateWireIns,
  UpdateWireOuts,
  GetWireOutValue,
  ActivateTriggerIn,
  WriteToBlockPipeIn,
  WriteToPipeIn,
  ReadFromBlockPipeOut,
  ReadFromPipeOut,
};

constexpr int default_timeout_ms = 1000;
constexpr size_t serial_characters = 10;

struct handle_state {
  explicit handle_state(uint32_t number) : id(number) {}
  const uint32_t id;
  std::mutex mutex;  // guards the members below
  std::shared_ptr<usb_board> board;
  uint64_t session = 0;
  std::vector<std::shared_ptr<usb_board>> list;  // as of the last GetDeviceCount
  int timeout_ms = default_timeout_ms;
  // Atomic because calls count themselves in and out without holding the mutex.
  std::atomic<int> active{0};  // calls in progress
  // What the last UpdateWireOuts fetched: the handle's own, as in a host's library, so that no
  // call of another handle changes it. Guarded by the lock of the board that the handle holds.
  usb_board::wire_outs latched{};
};

// Numbers start at 1, so a null handle matches nothing. destruct does not give numbers back, so a
// stale handle stays unknown until the 32-bit counter wraps.
struct registry {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<handle_state>> handles;
  uint32_t next = 1;
  std::atomic<uint64_t> overlaps{0};
};

registry& handles() {
  static auto* instance = new registry;  // handles may be destructed during static teardown
  return *instance;
}

// The pointer is a number in disguise and is not dereferenced. Without the range check,
// 0x100000001 would be cut to 1 and find handle 1. The shared pointer returned keeps the state
// alive even if another thread destructs the handle meanwhile.
std::shared_ptr<handle_state> find(void* handle) {
  auto number = reinterpret_cast<uintptr_t>(handle);
  if (number > UINT32_MAX) return nullptr;
  auto& r = handles();
  std::lock_guard lock(r.mutex);
  auto it = r.handles.find(static_cast<uint32_t>(number));
  return it == r.handles.end() ? nullptr : it->second;
}

// One FrontPanel call: counts an overlap with another call on the same handle, applies the
// faults, and traces the call with its result when it ends.
class call {
 public:
  call(function f, void* h) : handle(find(h)) {
    record.function = f;
    if (!handle) return;
    record.handle = handle->id;
    // fetch_add gives the count before this call: 0 for the first, 1 for a second that comes in
    // while the first runs. The later one alone marks itself, so a pair counts as one overlap.
    if (handle->active.fetch_add(1) > 0) overlapped = true;
    // The copies let the rest of the call work without the handle's lock, and the board object
    // outlives a close from another thread.
    std::lock_guard lock(handle->mutex);
    board = handle->board;
    session = handle->session;
    if (board) record.board = board->id;
  }
  // Tracing here covers every return path, early ones included. Functions therefore fill in the
  // record as they go, and a result that did not pass through finish keeps the record's default.
  ~call() {
    if (handle) handle->active.fetch_sub(1);
    if (overlapped) {
      handles().overlaps.fetch_add(1);
      if (board) board->count_overlap();
    }
    trace_frontpanel(record);
  }
  call(const call&) = delete;
  call& operator=(const call&) = delete;

  // The code that a fault makes the call return instead of doing its work; a fault that only
  // delays the call has waited when this returns. `target`: the board the call is about;
  // `open`: the handle's open of it, 0 for a call that needs none.
  std::optional<int32_t> fault(const std::shared_ptr<usb_board>& target,
                               std::optional<uint32_t> address = std::nullopt, uint64_t open = 0) {
    auto spec = current_world()->usb_fault(record.function, address);
    if (target) {
      if (target->unplug_fault(open)) return std::nullopt;  // the call then finds the board gone
      // The board's own faults are asked when the world has none for this call, so a world fault
      // takes precedence.
      if (!spec) spec = target->hit(record.function, address, open);
    }
    if (!spec) return std::nullopt;
    // The delay comes first and combines with the other effects. A delay of 50 ms with a code
    // waits and then returns the code; with bytes and no code it waits and lets the work run with
    // short_read set. A fault with neither delay nor bytes returns its code at once.
    if (spec->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(spec->delay_ms));
    if (spec->bytes && !spec->code_given) {
      short_read = spec->bytes;
      return std::nullopt;
    }
    if (spec->delay_ms && !spec->code_given) return std::nullopt;
    return spec->code;
  }

  // A call on the open board: DeviceNotOpen (or `not_open`) without one.
  template <typename F>
  int64_t on_board(std::optional<uint32_t> address, int64_t not_open, F&& body) {
    if (!handle) return finish(not_open);
    // Faults come before the check for a board, so they can also hit a call on a handle that has
    // none open.
    if (auto code = fault(board, address, session)) return finish(*code);
    if (!board) return finish(not_open);
    return finish(body(*board, session));
  }

  int64_t finish(int64_t result) {
    record.result = result;
    return result;
  }

  fp_record record;
  std::shared_ptr<handle_state> handle;
  std::shared_ptr<usb_board> board;
  uint64_t session = 0;
  bool overlapped = false;
  std::optional<uint64_t> short_read;  // a fault's "bytes": the call moves at most these
};

int code(int64_t result) { return static_cast<int>(result); }

// Board and session are taken out together under the handle's lock, so of two threads closing at
// once just one gets them. The board is closed after the lock is released, which keeps the
// handle's lock from being held during the board's work.
void close_board(handle_state& h) {
  std::shared_ptr<usb_board> board;
  uint64_t session = 0;
  {
    std::lock_guard lock(h.mutex);
    board = std::exchange(h.board, nullptr);
    session = std::exchange(h.session, 0);
  }
  if (board) board->close(session);
}

// The index refers to the handle's stored list, not to the boards listed now. Negative and too
// large indexes give null, as does any index before the first count.
std::shared_ptr<usb_board> listed_at(handle_state& h, int index) {
  std::lock_guard lock(h.mutex);
  if (index < 0 || static_cast<size_t>(index) >= h.list.size()) return nullptr;
  return h.list[static_cast<size_t>(index)];
}

std::chrono::milliseconds timeout_of(handle_state& h) {
  std::lock_guard lock(h.mutex);
  return std::chrono::milliseconds(h.timeout_ms);
}

}  // namespace

void* construct() {
  call c(Construct, nullptr);
  if (c.fault(nullptr)) return nullptr;  // no handle made
  auto& r = handles();
  std::lock_guard lock(r.mutex);
  auto h = std::make_shared<handle_state>(r.next++);
  r.handles.emplace(h->id, h);
  // The call was made with a null handle, so its record has no number until this line supplies the
  // new one.
  c.record.handle = h->id;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(h->id));
}

void destruct(void* handle) {
  call c(Destruct, handle);
  if (!c.handle) return;
  c.fault(c.board, std::nullopt, c.session);  // only delays: the handle goes all the same
  close_board(*c.handle);
  auto& r = handles();
  std::lock_guard lock(r.mutex);
  // c still shares the state, so it lives until this call has ended; other calls in progress on
  // the handle keep it in the same way.
  r.handles.erase(c.handle->id);
}

int get_device_count(void* handle) {
  call c(GetDeviceCount, handle);
  if (!c.handle) return code(c.finish(0));
  if (auto fault = c.fault(nullptr)) return code(c.finish(*fault));
  auto boards = current_world()->listed_boards();
  int count = static_cast<int>(boards.size());
  std::lock_guard lock(c.handle->mutex);
  // Replaces the snapshot that the model and serial lookups index. A fault returns earlier and
  // leaves the old list in use.
  c.handle->list = std::move(boards);
  return code(c.finish(count));
}

int get_device_list_model(void* handle, int index) {
  call c(GetDeviceListModel, handle);
  // An index of -1 is recorded as 0xFFFFFFFF, while the lookup below gets the signed value and
  // rejects it.
  c.record.address = static_cast<uint32_t>(index);
  if (!c.handle) return code(c.finish(0));
  auto board = listed_at(*c.handle, index);
  if (board) c.record.board = board->id;
  if (auto fault = c.fault(board)) return code(c.finish(*fault));
  return code(c.finish(board ? static_cast<int>(board->model) : 0));
}

void get_device_list_serial(void* handle, int index, char* buffer) {
  call c(GetDeviceListSerial, handle);
  c.record.address = static_cast<uint32_t>(index);
  if (!c.handle || !buffer) return;
  auto board = listed_at(*c.handle, index);
  if (board) c.record.board = board->id;
  if (c.fault(board)) return;  // the buffer stays as it was
  auto serial = board ? board->serial.substr(0, serial_characters) : std::string();
  // Copies the terminator too, so the buffer needs room for 11 bytes: up to 10 characters and the
  // zero. An index without a board writes just an empty string.
  std::memcpy(buffer, serial.c_str(), serial.size() + 1);
  c.record.text = serial;
}

int open_by_serial(void* handle, const char* serial) {
  call c(OpenBySerial, handle);
  std::string wanted = serial ? serial : "";
  c.record.text = wanted;
  if (!c.handle) return code(c.finish(ok_DeviceNotOpen));
  close_board(*c.handle);  // an open handle lets its board go first
  auto boards = current_world()->listed_boards();
  // A null or empty serial takes the first listed board; otherwise the whole serial has to match.
  auto it = wanted.empty() ? boards.begin() : std::ranges::find(boards, wanted, &usb_board::serial);
  std::shared_ptr<usb_board> board = it == boards.end() ? nullptr : *it;
  if (board) c.record.board = board->id;
  // The earlier board is already closed, so a failure from here on leaves the handle with no
  // board.
  if (auto fault = c.fault(board)) return code(c.finish(*fault));
  if (!board) return code(c.finish(ok_DeviceNotOpen));
  uint64_t session = 0;
  int result = board->open(c.handle->id, session, c.handle->latched);
  if (result == ok_NoError) {
    // Taken after the board has finished opening, and the handle is given the board on success
    // alone.
    std::lock_guard lock(c.handle->mutex);
    c.handle->board = board;
    c.handle->session = session;
  }
  return code(c.finish(result));
}

void close(void* handle) {
  call c(Close, handle);
  if (!c.handle) return;
  if (c.fault(c.board, std::nullopt, c.session)) return;  // the board stays open
  close_board(*c.handle);
}

int reset_fpga(void* handle) {
  call c(ResetFPGA, handle);
  return code(c.on_board(std::nullopt, ok_DeviceNotOpen,
                         [](usb_board& b, uint64_t s) { return b.reset_fpga(s); }));
}

int configure_fpga(void* handle, const char* path) {
  call c(ConfigureFPGA, handle);
  // A null path becomes an empty one and goes to the board like any other name.
  std::string file = path ? path : "";
  c.record.text = file;
  return code(c.on_board(std::nullopt, ok_DeviceNotOpen,
                         [&](usb_board& b, uint64_t s) { return b.configure(s, file); }));
}

int is_frontpanel_enabled(void* handle) {
  call c(IsFrontPanelEnabled, handle);
  // The answer is a yes or no, so a handle without a board gives 0 instead of an error code.
  return code(c.on_board(std::nullopt, 0,
                         [](usb_board& b, uint64_t s) { return b.frontpanel_enabled(s); }));
}

void set_timeout(void* handle, int ms) {
  call c(SetTimeout, handle);
  c.record.address = static_cast<uint32_t>(ms);
  if (!c.handle) return;
  if (c.fault(c.board, std::nullopt, c.session)) return;  // the time-out stays
  std::lock_guard lock(c.handle->mutex);
  // Needs no open board and outlasts a close, as close_board leaves it alone. Pipe reads fetch it
  // as they begin, so a read already under way keeps the old value.
  c.handle->timeout_ms = ms;
}

int set_wire_in_value(void* handle, int ep, unsigned long value, unsigned long mask) {
  call c(SetWireInValue, handle);
  c.record.address = static_cast<uint32_t>(ep);
  // unsigned long has 64 bits on macOS; the record and the board both get the low 32.
  c.record.value = static_cast<uint32_t>(value);
  c.record.extra = static_cast<uint32_t>(mask);
  return code(
      c.on_board(static_cast<uint32_t>(ep), ok_DeviceNotOpen, [&](usb_board& b, uint64_t s) {
        return b.set_wire_in(s, ep, static_cast<uint32_t>(value), static_cast<uint32_t>(mask));
      }));
}

int update_wire_ins(void* handle) {
  call c(UpdateWireIns, handle);
  return code(c.on_board(std::nullopt, ok_DeviceNotOpen,
                         [](usb_board& b, uint64_t s) { return b.update_wire_ins(s); }));
}

int update_wire_outs(void* handle) {
  call c(UpdateWireOuts, handle);
  return code(c.on_board(std::nullopt, ok_DeviceNotOpen, [&](usb_board& b, uint64_t s) {
    return b.update_wire_outs(s, c.handle->latched);
  }));
}

unsigned long get_wire_out_value(void* handle, int ep) {
  call c(GetWireOutValue, handle);
  c.record.address = static_cast<uint32_t>(ep);
  auto value =
      static_cast<uint32_t>(c.on_board(static_cast<uint32_t>(ep), 0, [&](usb_board& b, uint64_t s) {
        return b.wire_out(s, ep, c.handle->latched);
      }));
  // on_board stored the wire value as the call's result, so it is moved to value and the result
  // set to 0. A fault's code comes back as if it were wire data: -1 would read as 0xFFFFFFFF.
  c.record.value = value;
  c.record.result = 0;
  return value;
}

int activate_trigger_in(void* handle, int ep, int bit) {
  call c(ActivateTriggerIn, handle);
  c.record.address = static_cast<uint32_t>(ep);
  c.record.value = static_cast<uint64_t>(bit);
  return code(c.on_board(static_cast<uint32_t>(ep), ok_DeviceNotOpen,
                         [&](usb_board& b, uint64_t s) { return b.trigger(s, ep, bit); }));
}

long write_to_pipe_in(void* handle, int ep, long length, const unsigned char* data) {
  call c(WriteToPipeIn, handle);
  c.record.address = static_cast<uint32_t>(ep);
  c.record.value = static_cast<uint64_t>(length);
  return c.on_board(static_cast<uint32_t>(ep), ok_DeviceNotOpen, [&](usb_board& b, uint64_t s) {
    // The empty option stands where write_to_block_pipe_in passes its block size.
    return b.write_pipe(s, ep, std::nullopt, length, data);
  });
}

long read_from_pipe_out(void* handle, int ep, long length, unsigned char* data) {
  call c(ReadFromPipeOut, handle);
  c.record.address = static_cast<uint32_t>(ep);
  c.record.value = static_cast<uint64_t>(length);
  // Checked ahead of on_board because timeout_of needs a handle state to lock.
  if (!c.handle) return c.finish(ok_DeviceNotOpen);
  auto timeout = timeout_of(*c.handle);
  return c.on_board(static_cast<uint32_t>(ep), ok_DeviceNotOpen, [&](usb_board& b, uint64_t s) {
    return b.read_pipe(s, ep, length, data, timeout);
  });
}

long write_to_block_pipe_in(void* handle, int ep, int block, long length,
                            const unsigned char* data) {
  call c(WriteToBlockPipeIn, handle);
  c.record.address = static_cast<uint32_t>(ep);
  c.record.value = static_cast<uint64_t>(length);
  c.record.extra = static_cast<uint64_t>(block);
  return c.on_board(static_cast<uint32_t>(ep), ok_DeviceNotOpen, [&](usb_board& b, uint64_t s) {
    return b.write_pipe(s, ep, block, length, data);
  });
}

long read_from_block_pipe_out(void* handle, int ep, int block, long length, unsigned char* data) {
  call c(ReadFromBlockPipeOut, handle);
  c.record.address = static_cast<uint32_t>(ep);
  c.record.value = static_cast<uint64_t>(length);
  c.record.extra = static_cast<uint64_t>(block);
  if (!c.handle) return c.finish(ok_DeviceNotOpen);
  auto timeout = timeout_of(*c.handle);
  return c.on_board(static_cast<uint32_t>(ep), ok_DeviceNotOpen, [&](usb_board& b, uint64_t s) {
    // on_board runs the fault step before this body, and c is captured by reference, so a limit
    // set there is seen here. The other pipe calls do not pass short_read on.
    return b.read_block_pipe(s, ep, block, length, data, timeout, c.short_read);
  });
}

// The total covers all handles. An overlap is added when the later call ends, so one still running
// is not in it yet.
uint64_t overlaps() { return handles().overlaps.load(); }

int live_handles() {
  auto& r = handles();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.handles.size());
}

}  // namespace zeda::sim::fp
