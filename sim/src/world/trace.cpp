/*
 * Keeps a log of calls and events in memory and hands it out as single entries or as one JSON
 * text. trace and trace_frontpanel fill in an entry; record adds the thread and sequence number
 * and appends it, or only counts it as dropped once the log is full. Texts lie in a map keyed by
 * entry index, so entries and texts have to change together under the buffer's mutex.
 */
#include "trace.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "faults.hpp"

namespace zeda::sim {
namespace {

constexpr size_t max_entries = 1'000'000;

struct trace_buffer {
  std::atomic<bool> enabled{true};
  std::mutex mutex;
  std::vector<zeda_sim_trace_entry> entries;
  std::map<size_t, std::string> texts;  // by entry index
  uint64_t sequence = 0;
  size_t dropped = 0;
};

trace_buffer& buffer() {
  static auto* instance = new trace_buffer;  // outlives threads that trace during exit
  return *instance;
}

// op_name uses the numeric operation as the index, so the position of a name is the value it
// stands for.
constexpr std::array<const char*, 19> op_names{
    "match",   "open",    "close",      "read",       "write",    "xdma_read", "xdma_write",
    "prepare", "release", "arm",        "call",       "complete", "dispatch",  "iprog",
    "boot",    "unplug",  "frontpanel", "usb_unplug", "usb_plug"};

void record(zeda_sim_trace_entry entry, std::string text = {}) {
  auto& b = buffer();
  if (!b.enabled.load(std::memory_order_relaxed)) return;
  entry.thread = current_thread_id();
  std::lock_guard lock(b.mutex);
  // Taken under the same lock as the append, so sequence numbers rise in the order of the entries.
  // A dropped entry uses up a number too, which leaves a gap before whatever is recorded after a
  // clear.
  entry.sequence = b.sequence++;
  if (b.entries.size() >= max_entries) {
    ++b.dropped;
    return;
  }
  // Has to come before push_back, while size() is still the index that the entry is about to get.
  // Empty texts are not stored, and readers take a missing one as empty.
  if (!text.empty()) b.texts.emplace(b.entries.size(), std::move(text));
  b.entries.push_back(entry);
}

// The arguments of a FrontPanel call as the trace packs them (see zeda/sim.h).
nlohmann::json frontpanel_args(const zeda_sim_trace_entry& e, const std::string& text) {
  using namespace std::string_view_literals;
  // An index outside the table gives an empty name, which matches no case below and ends in an
  // empty array.
  auto name = e.selector < frontpanel_functions.size() ? frontpanel_functions[e.selector] : ""sv;
  auto signed_value = static_cast<int64_t>(e.value);
  if (name == "GetDeviceListModel" || name == "GetDeviceListSerial" || name == "GetWireOutValue" ||
      name == "SetTimeout") {
    // The braces build an array of one element. The cast brings back the sign, so an address of
    // 0xFFFFFFFF appears as -1.
    return {static_cast<int32_t>(e.address)};
  }
  if (name == "OpenBySerial" || name == "ConfigureFPGA") return {text};
  if (name == "SetWireInValue") return {e.address, e.value, e.extra};
  if (name == "ActivateTriggerIn" || name == "WriteToPipeIn" || name == "ReadFromPipeOut") {
    return {e.address, signed_value};
  }
  if (name == "WriteToBlockPipeIn" || name == "ReadFromBlockPipeOut") {
    // Here extra is the second argument and value the last, the other way round from
    // SetWireInValue.
    return {e.address, static_cast<int64_t>(e.extra), signed_value};
  }
  return nlohmann::json::array();
}

}  // namespace

uint64_t current_thread_id() {
  // Cached for each thread, so the system call is made once per thread and not for each entry.
  thread_local const auto id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

bool tracing() { return buffer().enabled.load(std::memory_order_relaxed); }

void trace(zeda_sim_op op, int service, uint32_t selector, uint32_t address, uint64_t value,
           int32_t result) {
  zeda_sim_trace_entry entry{};
  entry.service = service;
  entry.op = op;
  entry.selector = selector;
  entry.address = address;
  entry.value = value;
  entry.result = result;
  record(entry);
}

void trace_frontpanel(const fp_record& r) {
  // record tests the flag again; this early test saves copying the text while tracing is off.
  if (!tracing()) return;
  zeda_sim_trace_entry entry{};
  entry.service = r.board;
  entry.op = ZEDA_SIM_OP_FRONTPANEL;
  entry.selector = r.function;
  entry.address = r.address;
  entry.value = r.value;
  entry.result = static_cast<int32_t>(r.result);
  entry.handle = r.handle;
  entry.extra = r.extra;
  record(entry, r.text);
}

// Gives the previous state, so a caller can restore it. Entries already recorded stay.
int trace_enable(bool on) { return buffer().enabled.exchange(on) ? 1 : 0; }

// The sequence is left running, so entries recorded after a clear continue the numbering rather
// than start at 0.
void trace_clear() {
  auto& b = buffer();
  std::lock_guard lock(b.mutex);
  b.entries.clear();
  b.texts.clear();
  b.dropped = 0;
}

size_t trace_count() {
  auto& b = buffer();
  std::lock_guard lock(b.mutex);
  return b.entries.size();
}

size_t trace_dropped() {
  auto& b = buffer();
  std::lock_guard lock(b.mutex);
  return b.dropped;
}

bool trace_get(size_t index, zeda_sim_trace_entry& entry) {
  auto& b = buffer();
  std::lock_guard lock(b.mutex);
  if (index >= b.entries.size()) return false;
  entry = b.entries[index];
  return true;
}

std::string trace_json() {
  auto& b = buffer();
  std::vector<zeda_sim_trace_entry> copy;
  std::map<size_t, std::string> texts;
  {
    // Both are copied under one lock so that the indices still fit together. The formatting then
    // runs without holding up threads that trace.
    std::lock_guard lock(b.mutex);
    copy = b.entries;
    texts = b.texts;
  }
  auto array = nlohmann::json::array();
  for (size_t i = 0; i < copy.size(); ++i) {
    const auto& e = copy[i];
    nlohmann::json item{{"sequence", e.sequence}, {"thread", e.thread},     {"service", e.service},
                        {"op", op_name(e.op)},    {"selector", e.selector}, {"address", e.address},
                        {"value", e.value},       {"result", e.result}};
    if (e.op == ZEDA_SIM_OP_FRONTPANEL) {
      auto text = texts.contains(i) ? texts[i] : std::string();
      item["function"] = e.selector < frontpanel_functions.size()
                             ? std::string(frontpanel_functions[e.selector])
                             : std::string();
      item["handle"] = e.handle;
      item["extra"] = e.extra;
      item["args"] = frontpanel_args(e, text);
      item["text"] = text;
    }
    array.push_back(std::move(item));
  }
  return array.dump();
}

std::string trace_text(size_t index) {
  auto& b = buffer();
  std::lock_guard lock(b.mutex);
  auto it = b.texts.find(index);
  return it == b.texts.end() ? std::string() : it->second;
}

const char* op_name(int op) {
  // The sign is tested before the cast, which would turn a negative number into a huge index.
  if (op < 0 || static_cast<size_t>(op) >= op_names.size()) return "";
  return op_names[static_cast<size_t>(op)];
}

}  // namespace zeda::sim
