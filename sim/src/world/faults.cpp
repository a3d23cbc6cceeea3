/*
 * Turns fault entries of a configuration into fault_spec values and decides, event by event, which
 * of them applies. parse_fault checks an entry against the operation table or the FrontPanel
 * function list and stops at the first field it can't accept. fault_list::add makes a numbered
 * fault of a spec and enters it both in the owner's list and in a process-wide registry. Events go
 * through fault_list::hit under the owner's lock, while find_fault goes by number through the
 * registry under the registry's own mutex.
 */
#include "faults.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "zeda/sim/iokit.h"

namespace zeda::sim {
namespace {

struct op_entry {
  std::string_view name;
  fault_op op;
  fault_scope scope;
  int32_t default_code;
};

// default_code is what a spec carries when its entry has no "code". A board's "unplug" and the
// FrontPanel functions are not listed here, so parse_fault and fault_op_name handle them before
// they turn to this table.
constexpr std::array op_table{
    op_entry{"selector", fault_op::selector, fault_scope::unit, kIOReturnError},
    op_entry{"read_value", fault_op::read_value, fault_scope::unit, 0},
    op_entry{"IOServiceOpen", fault_op::service_open, fault_scope::unit, kIOReturnError},
    op_entry{"IOServiceClose", fault_op::service_close, fault_scope::unit, kIOReturnError},
    op_entry{"completion", fault_op::completion, fault_scope::unit, kIOReturnTimeout},
    op_entry{"no_completion", fault_op::no_completion, fault_scope::unit, 0},
    op_entry{"no_leave", fault_op::no_leave, fault_scope::unit, 0},
    op_entry{"no_return", fault_op::no_return, fault_scope::unit, 0},
    op_entry{"icap_stuck", fault_op::icap_stuck, fault_scope::unit, 0},
    op_entry{"unplug", fault_op::unplug, fault_scope::unit, kIOReturnNotAttached},
    op_entry{"slow_erase", fault_op::slow_erase, fault_scope::unit, 0},
    op_entry{"slow_program", fault_op::slow_program, fault_scope::unit, 0},
    op_entry{"IOServiceNameMatching", fault_op::name_matching, fault_scope::world, 0},
    op_entry{"IOServiceGetMatchingServices", fault_op::get_matching_services, fault_scope::world,
             kIOReturnError},
    op_entry{"CFStringGetCString", fault_op::get_cstring, fault_scope::world, 0},
};

std::string known_ops(fault_scope scope) {
  std::string names;
  for (const auto& entry : op_table) {
    if (entry.scope != scope) continue;
    names += names.empty() ? "" : ", ";
    names += fmt::format("\"{}\"", entry.name);
  }
  return names;
}

// The references are weak, so the registry keeps no fault alive: a fault lives as long as its
// owner's list or another holder of the shared pointer.
struct registry {
  std::mutex mutex;
  int next = 0;
  std::map<int, std::weak_ptr<fault>> faults;
};

registry& fault_registry() {
  static auto* instance = new registry;  // never destroyed: units may outlive static teardown
  return *instance;
}

// Numbers start at 0 and only go up, so the number of a cleared fault is not given to a later one.
int register_handle() {
  auto& r = fault_registry();
  std::lock_guard lock(r.mutex);
  return r.next++;
}

// The FrontPanel functions that return nothing, so that a fault gives no code.
constexpr std::array<std::string_view, 5> without_result{"Construct", "Destruct", "Close",
                                                         "SetTimeout", "GetDeviceListSerial"};
// The functions that concern no board: only faults on every handle reach them.
constexpr std::array<std::string_view, 2> without_board{"Construct", "GetDeviceCount"};
// The functions with an endpoint argument, which a fault's "address" names.
constexpr std::array<std::string_view, 7> with_endpoint{
    "SetWireInValue", "GetWireOutValue",      "ActivateTriggerIn", "WriteToBlockPipeIn",
    "WriteToPipeIn",  "ReadFromBlockPipeOut", "ReadFromPipeOut"};

// A selector or address that the spec leaves empty matches every event of the operation. A spec
// with an address does not match an event that has none.
bool matches(const fault_spec& spec, fault_op op, uint32_t selector,
             std::optional<uint32_t> address) {
  if (spec.op != op) return false;
  if (spec.selector && *spec.selector != selector) return false;
  if (spec.address && (!address || *spec.address != *address)) return false;
  return true;
}

}  // namespace

const char* fault_op_name(fault_op op) {
  if (op == fault_op::frontpanel) return "frontpanel";
  if (op == fault_op::board_unplug) return "unplug";
  for (const auto& entry : op_table) {
    // data() can serve as a C string because the table's names are views of whole string literals,
    // which end in a null character.
    if (entry.op == op) return entry.name.data();
  }
  return "";
}

fault_spec parse_fault(const json& value, const std::string& path, fault_scope scope) {
  object_reader reader(value, path);
  fault_spec spec;
  std::string_view function_name;  // of a FrontPanel function
  const json* op = reader.get("op");
  if (!op) fail(reader.path("op"), "missing");
  auto name = read_string(*op, reader.path("op"));
  // "unplug" depends on the scope: a board gets board_unplug, the usb scope refuses it, and a unit
  // finds its own entry in op_table.
  if (scope == fault_scope::board && name == "unplug") {
    spec.op = fault_op::board_unplug;
  } else if (scope == fault_scope::usb && name == "unplug") {
    fail(reader.path("op"), "only for a board (usb.boards[].faults)");
  } else if (scope == fault_scope::board || scope == fault_scope::usb) {
    std::string_view short_name = name;
    // 13 is the length of "okFrontPanel_", so "okFrontPanel_Close" and "Close" name the same
    // function.
    if (short_name.starts_with("okFrontPanel_")) short_name.remove_prefix(13);
    auto function = std::ranges::find(frontpanel_functions, short_name);
    if (function == frontpanel_functions.end()) {
      fail(reader.path("op"),
           fmt::format("unknown FrontPanel function \"{}\" (or \"unplug\")", name));
    }
    if (scope == fault_scope::board &&
        std::ranges::find(without_board, *function) != without_board.end()) {
      fail(reader.path("op"), "only for every handle (usb.faults): the call concerns no board");
    }
    spec.op = fault_op::frontpanel;
    // The position in frontpanel_functions becomes the selector, 6 for "Close", so reordering that
    // array changes which calls a fault matches.
    spec.selector = static_cast<uint32_t>(function - frontpanel_functions.begin());
    spec.code = -1;
    function_name = *function;
  } else {
    auto entry = std::ranges::find(op_table, name, &op_entry::name);
    // A name that exists only in another scope counts as unknown, such as "CFStringGetCString" in
    // a unit's faults.
    if (entry == op_table.end() || entry->scope != scope) {
      fail(reader.path("op"),
           fmt::format("unknown operation \"{}\" (expected one of {})", name, known_ops(scope)));
    }
    spec.op = entry->op;
    spec.code = entry->default_code;
  }

  // Gives the member, or nullptr when it is absent, and refuses one that is present but doesn't
  // belong to the operation. Asking through the reader also marks the key as known, so finish()
  // later objects only to names that no line here reads.
  auto allowed = [&](std::string_view key, std::initializer_list<fault_op> ops) {
    const json* member = reader.get(key);
    if (member && std::ranges::find(ops, spec.op) == ops.end()) {
      fail(reader.path(key), fmt::format("not a field of operation \"{}\"", name));
    }
    return member;
  };
  if (const json* v = allowed(
          "code", {fault_op::selector, fault_op::service_open, fault_op::service_close,
                   fault_op::completion, fault_op::get_matching_services, fault_op::frontpanel})) {
    // function_name is empty for operations outside FrontPanel, so they pass this test.
    if (std::ranges::find(without_result, function_name) != without_result.end()) {
      fail(reader.path("code"),
           fmt::format("not a field of operation \"{}\" (it returns nothing)", name));
    }
    spec.code = read_code(*v, reader.path("code"));
    spec.code_given = true;
  }
  if (const json* v = allowed("delay_ms", {fault_op::frontpanel})) {
    spec.delay_ms = read_u32(*v, reader.path("delay_ms"));
  } else if (function_name == "Destruct") {
    fail(reader.path("delay_ms"), "missing (Destruct always frees its handle)");
  }
  if (const json* v = allowed("bytes", {fault_op::frontpanel})) {
    if (function_name != "ReadFromBlockPipeOut") {
      fail(reader.path("bytes"), fmt::format("not a field of operation \"{}\"", name));
    }
    spec.bytes = read_u32(*v, reader.path("bytes"));
  }
  if (const json* v = allowed("selector", {fault_op::selector, fault_op::read_value})) {
    spec.selector = static_cast<uint32_t>(read_unsigned(*v, reader.path("selector"), 7));
    if (spec.op == fault_op::read_value && *spec.selector != 0 && *spec.selector != 2) {
      fail(reader.path("selector"), "expected 0 or 2 (the register reads)");
    }
  }
  // Without this default the empty selector would match reads of either register.
  if (spec.op == fault_op::read_value && !spec.selector) spec.selector = 0;
  if (const json* v =
          allowed("address", {fault_op::selector, fault_op::read_value, fault_op::frontpanel})) {
    if (spec.op == fault_op::frontpanel &&
        std::ranges::find(with_endpoint, function_name) == with_endpoint.end()) {
      fail(reader.path("address"),
           fmt::format("not a field of operation \"{}\" (it takes no endpoint)", name));
    }
    spec.address = read_u32(*v, reader.path("address"));
  }
  if (const json* v = allowed("value", {fault_op::read_value})) {
    spec.value = read_u32(*v, reader.path("value"));
  }
  if (const json* v = allowed("ms", {fault_op::slow_erase}))
    spec.ms = read_u32(*v, reader.path("ms"));
  if (const json* v = allowed("us", {fault_op::slow_program}))
    spec.us = read_u32(*v, reader.path("us"));
  if (spec.op == fault_op::slow_erase && !value.contains("ms")) fail(reader.path("ms"), "missing");
  if (spec.op == fault_op::slow_program && !value.contains("us"))
    fail(reader.path("us"), "missing");
  if (const json* v = reader.get("skip")) {
    spec.skip = read_unsigned(*v, reader.path("skip"), std::numeric_limits<uint32_t>::max());
  }
  if (const json* v = reader.get("count")) {
    if (v->is_string() && v->get_ref<const std::string&>() == "always") {
      // An empty count means no limit; an entry without "count" keeps the spec's default of one
      // hit.
      spec.count.reset();
    } else {
      spec.count = read_unsigned(*v, reader.path("count"), std::numeric_limits<uint32_t>::max());
      if (*spec.count == 0) fail(reader.path("count"), "expected at least 1 or \"always\"");
    }
  }
  // Must come after every get(): a field first read below this line would be refused as unknown.
  reader.finish();
  return spec;
}

fault::fault(fault_spec s) : handle(register_handle()), spec(std::move(s)) {}

std::shared_ptr<fault> fault_list::add(const fault_spec& spec) {
  auto entry = std::make_shared<fault>(spec);
  {
    // The fault is built before this lock because its constructor takes the same mutex in
    // register_handle, and std::mutex can't be locked twice by one thread.
    auto& r = fault_registry();
    std::lock_guard lock(r.mutex);
    r.faults[entry->handle] = entry;
  }
  faults_.push_back(entry);
  return entry;
}

// The earliest added fault that is due wins, and the event does not count for those after it. Two
// equal faults with count 1 therefore hit on the first and second event in turn. The pointer
// belongs to the list, so use it before the owner's lock is released.
const fault* fault_list::hit(fault_op op, uint32_t selector, std::optional<uint32_t> address) {
  for (auto& entry : faults_) {
    if (!entry->active.load(std::memory_order_relaxed)) continue;
    if (!matches(entry->spec, op, selector, address)) continue;
    uint64_t index = entry->seen++;
    if (index < entry->spec.skip) continue;
    // With skip 2 and count 3, indexes 0 and 1 pass, 2 to 4 hit, and from 5 on the fault is spent.
    // The subtraction can't wrap, since smaller indexes have already left above.
    if (entry->spec.count && index - entry->spec.skip >= *entry->spec.count) continue;
    entry->hits.fetch_add(1, std::memory_order_relaxed);
    return entry.get();
  }
  return nullptr;
}

void fault_list::clear() {
  // Holders of a shared pointer may keep a fault after the list drops it; the flag tells them that
  // it is no longer in force.
  for (auto& entry : faults_) entry->active = false;
  faults_.clear();
}

// Gives nullptr for a number never registered or a fault already freed. A cleared fault that
// someone still holds is found, with active false.
std::shared_ptr<fault> find_fault(int handle) {
  auto& r = fault_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.faults.find(handle);
  if (it == r.faults.end()) return nullptr;
  auto entry = it->second.lock();
  if (!entry) r.faults.erase(it);
  return entry;
}

}  // namespace zeda::sim
