#include "trace.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

namespace zeda::sim {
namespace {

constexpr size_t max_entries = 1'000'000;

struct trace_buffer {
  std::atomic<bool> enabled{true};
  std::mutex mutex;
  std::vector<zeda_sim_trace_entry> entries;
  uint64_t sequence = 0;
  size_t dropped = 0;
};

trace_buffer& buffer() {
  static auto* instance = new trace_buffer;  // outlives threads that trace during exit
  return *instance;
}

constexpr std::array<const char*, 16> op_names{
    "match",   "open", "close", "read",     "write",    "xdma_read", "xdma_write", "prepare",
    "release", "arm",  "call",  "complete", "dispatch", "iprog",     "boot",       "unplug"};

}  // namespace

uint64_t current_thread_id() {
  thread_local const auto id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

bool tracing() { return buffer().enabled.load(std::memory_order_relaxed); }

void trace(zeda_sim_op op, int service, uint32_t selector, uint32_t address, uint64_t value,
           int32_t result) {
  auto& b = buffer();
  if (!b.enabled.load(std::memory_order_relaxed)) return;
  zeda_sim_trace_entry entry{};
  entry.thread = current_thread_id();
  entry.service = service;
  entry.op = op;
  entry.selector = selector;
  entry.address = address;
  entry.value = value;
  entry.result = result;
  std::lock_guard lock(b.mutex);
  entry.sequence = b.sequence++;
  if (b.entries.size() >= max_entries) {
    ++b.dropped;
    return;
  }
  b.entries.push_back(entry);
}

int trace_enable(bool on) { return buffer().enabled.exchange(on) ? 1 : 0; }

void trace_clear() {
  auto& b = buffer();
  std::lock_guard lock(b.mutex);
  b.entries.clear();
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
  {
    std::lock_guard lock(b.mutex);
    copy = b.entries;
  }
  auto array = nlohmann::json::array();
  for (const auto& e : copy) {
    array.push_back({{"sequence", e.sequence},
                     {"thread", e.thread},
                     {"service", e.service},
                     {"op", op_name(e.op)},
                     {"selector", e.selector},
                     {"address", e.address},
                     {"value", e.value},
                     {"result", e.result}});
  }
  return array.dump();
}

const char* op_name(int op) {
  if (op < 0 || static_cast<size_t>(op) >= op_names.size()) return "";
  return op_names[static_cast<size_t>(op)];
}

}  // namespace zeda::sim
