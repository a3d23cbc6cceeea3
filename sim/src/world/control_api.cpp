// The C control API of zeda/sim.h over the world, its units and the traces.
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cf_object.hpp"
#include "frontpanel_calls.hpp"
#include "image.hpp"
#include "io_objects.hpp"
#include "run_loop.hpp"
#include "trace.hpp"
#include "world.hpp"
#include "zeda/sim.h"

using namespace zeda::sim;

namespace {

// Each thread has its own message, so a failure on one thread can't overwrite what another is
// about to read. Calls that go through neither failed nor succeeded, such as zeda_sim_trace_count,
// leave the text as it was.
thread_local std::string last_error;

// Stores the message and gives -1, so a caller can write return failed(...) in one step. The -1 is
// the failure mark that callers test for, which is why ids, counts and handles are returned
// through the same int.
int failed(std::string message) {
  last_error = std::move(message);
  return -1;
}

// Clears the message of an earlier failure before giving the result, so that text does not linger
// after a call that worked. Value carries a count, id or handle where the call has one.
int succeeded(int value = 0) {
  last_error.clear();
  return value;
}

// Keeps a returned text alive until the thread's next call of the same function.
template <int Slot>
const char* keep(std::string text) {
  // Each Slot number instantiates its own buffer, which is what separates the functions from one
  // another. A new text-returning function needs an unused number: with a shared one, calling
  // either function would invalidate the pointer the other had given out.
  thread_local std::string kept;
  kept = std::move(text);
  return kept.c_str();
}

// Runs a control call, turning exceptions into a failure with their message.
template <typename F>
int guarded(F&& f) {
  // The callers of the API are C code, which cannot handle a C++ exception, so parse errors thrown
  // deep inside f end here as -1 plus a message. Lambdas passed in may therefore throw instead of
  // checking each step.
  try {
    return f();
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

// Tells an unknown id from a service configured without a unit, such as the first service of the
// default world, whose unit is null. The reason goes to error rather than to last_error, so the
// caller decides how to report it. The returned shared_ptr keeps the unit alive while the caller
// works on it.
std::shared_ptr<tb_unit> unit_of(int id, std::string& error) {
  auto service = current_world()->service(id);
  if (!service) {
    error = fmt::format("no Thunderbolt service with id {}", id);
    return nullptr;
  }
  if (!service->unit) {
    error = fmt::format("service {} has no unit", id);
    return nullptr;
  }
  return service->unit;
}

// Looks up the unit and runs f on it inside guarded, so f starts with a valid reference and its
// int becomes the result of the API call. When the lookup fails, f is not run at all, and output
// variables it would have set keep their initial values.
template <typename F>
int with_unit(int id, F&& f) {
  return guarded([&] {
    std::string error;
    auto unit = unit_of(id, error);
    if (!unit) return failed(error);
    return f(*unit);
  });
}

// Turns a unit's expected result into the int convention: 0 for success, -1 with the unit's own
// message for failure. The value itself is dropped, so callers that need it copy it out first.
template <typename T>
int from(const std::expected<T, std::string>& r) {
  return r ? succeeded() : failed(r.error());
}

// The counterpart of with_unit for USB boards, with a single failure case because a board has no
// optional part beneath it.
template <typename F>
int with_board(int id, F&& f) {
  return guarded([&] {
    auto board = current_world()->board(id);
    if (!board) return failed(fmt::format("no USB board with id {}", id));
    return f(*board);
  });
}

// Copies up to capacity recorded pairs into two arrays and gives how many there are in all.
template <typename T, typename A, typename B>
int copy_pairs(const std::vector<T>& recorded, uint32_t* first, uint32_t* second, size_t capacity,
               A a, B b) {
  // The total is returned even when less was copied, so a caller can detect truncation or ask for
  // the size first. With 10 recorded pairs and capacity 4, four are written and 10 is returned;
  // with capacity 0, none are written and the result is still 10. Either array may be null when
  // just the other half is wanted.
  for (size_t i = 0; i < recorded.size() && i < capacity; ++i) {
    if (first) first[i] = recorded[i].*a;
    if (second) second[i] = recorded[i].*b;
  }
  return succeeded(static_cast<int>(recorded.size()));
}

// The data generator's state and rate, alike for units and boards.
template <typename T>
int data_of(T& owner, zeda_sim_data_state* state) {
  if (!state) return failed("no state pointer");
  // The state is taken in one call, so the fields below come from one snapshot. They are filled by
  // position and must follow the member order of zeda_sim_data_state; swapping two of the counters
  // would still compile.
  auto s = owner.data_state();
  *state = zeda_sim_data_state{s.produced_words,  s.lost_words,        s.fifo_bytes,
                               s.delivered_bytes, s.acquiring ? 1 : 0, s.overflow ? 1 : 0};
  return succeeded();
}

// A rate that is not above zero selects the mode in which the FIFO is kept full. Thus 16000000
// gives max = false with that rate, while 0 and -5 give max = true with rate 0.
template <typename T>
int rate_of(T& owner, double bytes_per_second) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // selects max rather than passing through as a rate.
  bool max = !(bytes_per_second > 0);
  owner.set_rate(max, max ? 0 : bytes_per_second);
  return succeeded();
}

// Throws instead of returning a failure, so it has to be called inside guarded, with_unit or
// with_board. Syntax errors are rethrown as config_error, the type also used for a missing text,
// so both kinds read alike to the caller.
json parse_json(const char* text) {
  if (!text) throw config_error("no JSON text");
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    throw config_error(fmt::format("not valid JSON: {}", error.what()));
  }
}

}  // namespace

extern "C" {

// The pointer refers to the calling thread's live string, so the text must be copied before
// another control call on that thread changes it.
const char* zeda_sim_last_error(void) { return last_error.c_str(); }

int zeda_sim_load_world(const char* text) {
  return guarded([&] {
    // A null text is passed on as an empty one, because a std::string or string view cannot be
    // built from a null pointer.
    load_world_text(text ? text : "");
    return succeeded();
  });
}

int zeda_sim_load_world_file(const char* path) {
  return guarded([&] {
    if (!path) return failed("no path");
    // Binary mode hands the bytes to the parser unchanged, without newline translation on
    // platforms that do it.
    std::ifstream file(path, std::ios::binary);
    if (!file) return failed(fmt::format("cannot read {}", path));
    std::ostringstream text;
    text << file.rdbuf();
    load_world_text(text.str());
    return succeeded();
  });
}

int zeda_sim_check_world(const char* text) {
  return guarded([&] {
    // The parsed world is discarded; what counts is whether parsing throws, which guarded turns
    // into the message. The running world is not replaced. Null or empty text passes without being
    // parsed.
    if (text && *text) parse_world_text(text);
    return succeeded();
  });
}

const char* zeda_sim_default_world(void) { return default_world_text(); }

const char* zeda_sim_config_error(void) {
  current_world();  // the file is read at first use
  return keep<0>(config_file_error());
}

int zeda_sim_tb_service_count(void) {
  return guarded(
      [] { return succeeded(static_cast<int>(current_world()->present_services().size())); });
}

int zeda_sim_tb_service_id(int position) {
  return guarded([&] {
    // The list is fetched anew on each call, so a position can mean another service once services
    // are added or removed. Callers should keep the id, which is what the other calls take.
    auto services = current_world()->present_services();
    if (position < 0 || static_cast<size_t>(position) >= services.size()) {
      return failed(fmt::format("no service at position {}", position));
    }
    return succeeded(services[static_cast<size_t>(position)]->id);
  });
}

int zeda_sim_tb_add_service(const char* text, int position) {
  return guarded([&] {
    // Parsing finishes before the world is touched, so a bad description leaves the list of
    // services as it was. The word "service" is the path from which error messages name the field
    // at fault.
    auto config = parse_service(parse_json(text), "service");
    return succeeded(current_world()->add_service(config, position));
  });
}

int zeda_sim_tb_remove_service(int id) {
  return guarded([&] {
    if (!current_world()->remove_service(id)) {
      return failed(fmt::format("no Thunderbolt service with id {}", id));
    }
    return succeeded();
  });
}

int zeda_sim_tb_is_listed(int id) {
  return guarded([&] {
    auto service = current_world()->service(id);
    if (!service) return failed(fmt::format("no Thunderbolt service with id {}", id));
    // Three outcomes share the int: 1 listed, 0 present but not listed, -1 unknown id. Testing the
    // result for non-zero would count an unknown id as listed.
    return succeeded(service->listed() ? 1 : 0);
  });
}

const char* zeda_sim_tb_unit_state(int id) {
  std::string state;
  // The int result is ignored because the function returns text. If the id is unknown, state stays
  // empty and last_error holds the reason.
  with_unit(id, [&](tb_unit& unit) {
    state = unit.state_json();
    return succeeded();
  });
  return keep<1>(std::move(state));
}

// An id of -1 puts the fault on the world instead of on one unit, and the scope passed to
// parse_fault follows that choice. The result is a handle for zeda_sim_fault_hits and
// zeda_sim_remove_fault, which take no id because they look the handle up directly.
int zeda_sim_add_fault(int id, const char* text) {
  return guarded([&] {
    if (id == -1) {
      auto spec = parse_fault(parse_json(text), "fault", fault_scope::world);
      return succeeded(current_world()->add_fault(spec)->handle);
    }
    std::string error;
    // The unit is looked up before the text is parsed, so an unknown id is reported even when the
    // JSON is bad as well.
    auto unit = unit_of(id, error);
    if (!unit) return failed(error);
    auto spec = parse_fault(parse_json(text), "fault", fault_scope::unit);
    return succeeded(unit->add_fault(spec)->handle);
  });
}

int zeda_sim_fault_hits(int handle) {
  // Does not look at the active flag, so the hits of a removed fault can still be read as long as
  // find_fault returns it.
  auto f = find_fault(handle);
  if (!f) return failed(fmt::format("no fault with handle {}", handle));
  return succeeded(static_cast<int>(f->hits.load()));
}

int zeda_sim_remove_fault(int handle) {
  auto f = find_fault(handle);
  // Removal just switches the fault off, so the flag has to be tested too: removing the same
  // handle a second time fails like an unknown one.
  if (!f || !f->active) return failed(fmt::format("no fault with handle {}", handle));
  f->active = false;
  return succeeded();
}

int zeda_sim_clear_faults(int id) {
  if (id == -1) {
    return guarded([] {
      current_world()->clear_faults();
      return succeeded();
    });
  }
  return with_unit(id, [](tb_unit& unit) {
    unit.clear_faults();
    return succeeded();
  });
}

int zeda_sim_tb_peek(int id, uint32_t address, uint32_t* value) {
  return with_unit(id, [&](tb_unit& unit) {
    if (!value) return failed("no value pointer");
    auto r = unit.peek(address);
    // The caller's variable is written on success alone; after a failed read it keeps its earlier
    // value.
    if (r) *value = *r;
    return from(r);
  });
}

int zeda_sim_tb_poke(int id, uint32_t address, uint32_t value) {
  return with_unit(id, [&](tb_unit& unit) { return from(unit.poke(address, value)); });
}

int zeda_sim_tb_xdma_peek(int id, uint32_t address, uint32_t* value) {
  return with_unit(id, [&](tb_unit& unit) {
    if (!value) return failed("no value pointer");
    auto r = unit.xdma_peek(address);
    if (r) *value = *r;
    return from(r);
  });
}

int zeda_sim_tb_xdma_poke(int id, uint32_t address, uint32_t value) {
  return with_unit(id, [&](tb_unit& unit) { return from(unit.xdma_poke(address, value)); });
}

int zeda_sim_tb_flash_read(int id, uint32_t address, uint8_t* data, size_t length) {
  return with_unit(id, [&](tb_unit& unit) { return from(unit.flash_read(address, data, length)); });
}

int zeda_sim_tb_flash_write(int id, uint32_t address, const uint8_t* data, size_t length) {
  return with_unit(id,
                   [&](tb_unit& unit) { return from(unit.flash_write(address, data, length)); });
}

int zeda_sim_tb_flash_write_image(int id, uint32_t address, const char* descriptor) {
  return with_unit(id, [&](tb_unit& unit) {
    // The descriptor is parsed and encoded in full before the write begins, so an invalid one
    // changes nothing in flash.
    auto bytes = encode_image(parse_image(parse_json(descriptor), "image"));
    return from(unit.flash_write(address, bytes.data(), bytes.size()));
  });
}

int zeda_sim_tb_pipe_words(int id, int pipe, uint32_t* words, size_t capacity) {
  return with_unit(id, [&](tb_unit& unit) {
    if (pipe != 0x81 && pipe != 0x83 && pipe != 0x85 && pipe != 0x87) {
      return failed(fmt::format("no register pipe 0x{:X}", pipe));
    }
    auto recorded = unit.pipe_words(static_cast<uint32_t>(pipe));
    // Capacity counts 32-bit words while memcpy counts bytes, hence the factor 4. With 10 words
    // recorded and capacity 4, 16 bytes are copied and the call returns 10. A null words pointer
    // asks for the count alone.
    if (words) std::memcpy(words, recorded.data(), std::min(capacity, recorded.size()) * 4);
    return succeeded(static_cast<int>(recorded.size()));
  });
}

int zeda_sim_tb_pulses(int id, uint32_t* addresses, uint32_t* values, size_t capacity) {
  return with_unit(id, [&](tb_unit& unit) {
    using pulse = std::pair<uint32_t, uint32_t>;
    return copy_pairs(unit.pulses(), addresses, values, capacity, &pulse::first, &pulse::second);
  });
}

int zeda_sim_tb_clear_records(int id) {
  return with_unit(id, [](tb_unit& unit) {
    unit.clear_records();
    return succeeded();
  });
}

int zeda_sim_tb_data(int id, struct zeda_sim_data_state* state) {
  return with_unit(id, [&](tb_unit& unit) { return data_of(unit, state); });
}

int zeda_sim_tb_set_rate(int id, double bytes_per_second) {
  return with_unit(id, [&](tb_unit& unit) { return rate_of(unit, bytes_per_second); });
}

int zeda_sim_tb_fill(int id, uint64_t bytes) {
  return with_unit(id, [&](tb_unit& unit) {
    unit.fill(bytes);
    return succeeded();
  });
}

int zeda_sim_usb_board_count(void) {
  return guarded(
      [] { return succeeded(static_cast<int>(current_world()->present_boards().size())); });
}

int zeda_sim_usb_board_id(int position) {
  return guarded([&] {
    auto boards = current_world()->present_boards();
    if (position < 0 || static_cast<size_t>(position) >= boards.size()) {
      return failed(fmt::format("no board at position {}", position));
    }
    return succeeded(boards[static_cast<size_t>(position)]->id);
  });
}

int zeda_sim_usb_add_board(const char* text, int position) {
  return guarded([&] {
    auto config = parse_board(parse_json(text), "board");
    return succeeded(current_world()->add_board(config, position));
  });
}

int zeda_sim_usb_remove_board(int id) {
  return guarded([&] {
    if (!current_world()->remove_board(id)) {
      return failed(fmt::format("no USB board with id {}", id));
    }
    return succeeded();
  });
}

int zeda_sim_usb_unplug(int id) {
  return with_board(id, [](usb_board& board) {
    board.unplug();
    return succeeded();
  });
}

int zeda_sim_usb_plug(int id) {
  return with_board(id, [](usb_board& board) {
    // A false result from plug is reported as removal: unplugging can be undone, but
    // zeda_sim_usb_remove_board cannot be undone this way.
    return board.plug() ? succeeded() : failed("the board was removed");
  });
}

const char* zeda_sim_usb_board_state(int id) {
  std::string state;
  with_board(id, [&](usb_board& board) {
    state = board.state_json();
    return succeeded();
  });
  return keep<3>(std::move(state));
}

int zeda_sim_usb_set_wire_out(int id, int ep, uint32_t value) {
  return with_board(id, [&](usb_board& board) {
    // The sign is tested before the cast, since -1 would otherwise become 0xFFFFFFFF. Which
    // endpoints may be set is decided by the board, and the message repeats that range, so the two
    // have to be changed together.
    if (ep < 0 || !board.set_wire_out(static_cast<uint32_t>(ep), value)) {
      return failed(fmt::format("wire-out 0x{:X} cannot be set (0x21-0x3F except 0x22)", ep));
    }
    return succeeded();
  });
}

int zeda_sim_usb_wire_in(int id, int ep, uint32_t* value) {
  return with_board(id, [&](usb_board& board) {
    if (!value) return failed("no value pointer");
    // Reads the committed value, not one that is still waiting to be committed. A negative
    // endpoint becomes an empty optional and so shares the error path with endpoints the board
    // does not know.
    auto committed = ep < 0 ? std::nullopt : board.committed_wire_in(static_cast<uint32_t>(ep));
    if (!committed) return failed(fmt::format("no wire-in 0x{:X}", ep));
    *value = *committed;
    return succeeded();
  });
}

int zeda_sim_usb_wire_in_commits(int id, uint32_t* eps, uint32_t* values, size_t capacity) {
  return with_board(id, [&](usb_board& board) {
    using commit = usb_board::wire_in_commit;
    return copy_pairs(board.wire_in_commits(), eps, values, capacity, &commit::ep, &commit::value);
  });
}

int zeda_sim_usb_triggers(int id, uint32_t* eps, uint32_t* bits, size_t capacity) {
  return with_board(id, [&](usb_board& board) {
    using pulse = usb_board::pulse;
    return copy_pairs(board.pulses(), eps, bits, capacity, &pulse::ep, &pulse::bit);
  });
}

int zeda_sim_usb_pipe_in(int id, int ep, uint8_t* data, size_t capacity) {
  return with_board(id, [&](usb_board& board) {
    if (ep < 0x80 || ep > 0x9F) return failed(fmt::format("no pipe-in 0x{:X}", ep));
    auto recorded = board.pipe_in(static_cast<uint32_t>(ep));
    // Capacity is in bytes here, unlike in zeda_sim_tb_pipe_words, so no factor is applied. The
    // return value is again the full recorded length.
    if (data) std::memcpy(data, recorded.data(), std::min(capacity, recorded.size()));
    return succeeded(static_cast<int>(recorded.size()));
  });
}

int zeda_sim_usb_queue_pipe_out(int id, int ep, const uint8_t* data, size_t length) {
  return with_board(id, [&](usb_board& board) {
    if (ep < 0 || !board.queue_pipe_out(static_cast<uint32_t>(ep), data, length)) {
      return failed(fmt::format("no plain pipe-out 0x{:X} (0xA1-0xBF), or no data", ep));
    }
    return succeeded();
  });
}

int zeda_sim_usb_clear_records(int id) {
  return with_board(id, [](usb_board& board) {
    board.clear_records();
    return succeeded();
  });
}

int zeda_sim_usb_data(int id, struct zeda_sim_data_state* state) {
  return with_board(id, [&](usb_board& board) { return data_of(board, state); });
}

int zeda_sim_usb_set_rate(int id, double bytes_per_second) {
  return with_board(id, [&](usb_board& board) { return rate_of(board, bytes_per_second); });
}

int zeda_sim_usb_fill(int id, uint64_t bytes) {
  return with_board(id, [&](usb_board& board) {
    board.fill(bytes);
    return succeeded();
  });
}

int zeda_sim_usb_add_fault(int id, const char* text) {
  return guarded([&] {
    // The text is parsed before the board is looked up, the reverse of zeda_sim_add_fault, so with
    // a bad text and an unknown id the JSON error is the one reported. An id of -1 addresses the
    // USB side as a whole.
    auto spec =
        parse_fault(parse_json(text), "fault", id == -1 ? fault_scope::usb : fault_scope::board);
    if (id == -1) return succeeded(current_world()->add_usb_fault(spec)->handle);
    auto board = current_world()->board(id);
    if (!board) return failed(fmt::format("no USB board with id {}", id));
    return succeeded(board->add_fault(spec)->handle);
  });
}

int zeda_sim_usb_clear_faults(int id) {
  if (id == -1) {
    return guarded([] {
      current_world()->clear_usb_faults();
      return succeeded();
    });
  }
  return with_board(id, [](usb_board& board) {
    board.clear_faults();
    return succeeded();
  });
}

int64_t zeda_sim_usb_overlaps(int id) {
  if (id == -1) return static_cast<int64_t>(fp::overlaps());
  // Starts at -1 so that an unknown board, for which the lambda never runs, is returned as a
  // failure rather than as zero overlaps.
  int64_t count = -1;
  with_board(id, [&](usb_board& board) {
    count = static_cast<int64_t>(board.overlaps());
    return succeeded();
  });
  return count;
}

int zeda_sim_trace_enable(int on) { return trace_enable(on != 0); }
void zeda_sim_trace_clear(void) { trace_clear(); }
size_t zeda_sim_trace_count(void) { return trace_count(); }
size_t zeda_sim_trace_dropped(void) { return trace_dropped(); }

int zeda_sim_trace_get(size_t index, struct zeda_sim_trace_entry* entry) {
  // The trace calls work without the world, so they skip guarded and report their failures
  // directly.
  if (!entry) return failed("no entry pointer");
  if (!trace_get(index, *entry)) return failed(fmt::format("no trace entry {}", index));
  return succeeded();
}

const char* zeda_sim_trace_json(void) { return keep<2>(trace_json()); }
const char* zeda_sim_trace_text(size_t index) { return keep<4>(trace_text(index)); }

const char* zeda_sim_fp_function_name(int function) {
  // An index outside the table gives an empty string rather than null, so callers can print the
  // result unchecked.
  if (function < 0 || static_cast<size_t>(function) >= frontpanel_functions.size()) return "";
  return frontpanel_functions[static_cast<size_t>(function)].data();
}
const char* zeda_sim_op_name(int op) { return op_name(op); }
uint64_t zeda_sim_thread_id(void) { return current_thread_id(); }

int zeda_sim_live_objects(const char* kind) {
  // The counts below are returned directly and leave last_error alone, so its text is meaningful
  // here just when the result is negative.
  if (!kind) return failed("no kind");
  std::string_view k = kind;
  if (k == "cf") return live_cf_objects();
  if (k == "port") return live_ports();
  if (k == "message") return live_messages();
  if (k == "frontpanel") return fp::live_handles();
  // Kinds not matched above are left to the I/O objects, whose negative count marks a name they do
  // not know either.
  int count = live_io_objects(k);
  if (count < 0) return failed(fmt::format("unknown kind \"{}\"", k));
  return count;
}

}  // extern "C"
