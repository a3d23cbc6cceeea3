// Access traces: every stand-in call that reaches a unit, and the unit's own events, recorded
// with the calling thread so that tests can check order and threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeda/sim.h"

namespace zeda::sim {

uint64_t current_thread_id();
bool tracing();
void trace(zeda_sim_op op, int service, uint32_t selector, uint32_t address, uint64_t value,
           int32_t result);
// A FrontPanel call: function as selector, the handle, the board (-1: none), its integer
// arguments and result, and a text argument (serial, path) when it has one.
struct fp_record {
  uint32_t function = 0;
  uint32_t handle = 0;
  int board = -1;
  uint32_t address = 0;
  uint64_t value = 0;
  uint64_t extra = 0;
  int64_t result = 0;
  std::string text;
};
void trace_frontpanel(const fp_record& record);

int trace_enable(bool on);
void trace_clear();
size_t trace_count();
size_t trace_dropped();
bool trace_get(size_t index, zeda_sim_trace_entry& entry);
std::string trace_json();
std::string trace_text(size_t index);
const char* op_name(int op);

}  // namespace zeda::sim
