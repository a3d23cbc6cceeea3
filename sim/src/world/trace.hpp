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

int trace_enable(bool on);
void trace_clear();
size_t trace_count();
size_t trace_dropped();
bool trace_get(size_t index, zeda_sim_trace_entry& entry);
std::string trace_json();
const char* op_name(int op);

}  // namespace zeda::sim
