// The FrontPanel functions over the simulated boards, exported from libzeda_sim.so for
// libokFrontPanel.so, whose C functions only forward here. Handles are numbers (1, 2, ... in
// Construct order) that look like pointers; a handle that was never made or is destructed is
// refused like one that is not open.
#pragma once

#include <cstdint>

#define ZEDA_SIM_EXPORT __attribute__((visibility("default")))

namespace zeda::sim::fp {

ZEDA_SIM_EXPORT void* construct();
ZEDA_SIM_EXPORT void destruct(void* handle);
ZEDA_SIM_EXPORT int get_device_count(void* handle);
ZEDA_SIM_EXPORT int get_device_list_model(void* handle, int index);
ZEDA_SIM_EXPORT void get_device_list_serial(void* handle, int index, char* buffer);
ZEDA_SIM_EXPORT int open_by_serial(void* handle, const char* serial);
ZEDA_SIM_EXPORT void close(void* handle);
ZEDA_SIM_EXPORT int reset_fpga(void* handle);
ZEDA_SIM_EXPORT int configure_fpga(void* handle, const char* path);
ZEDA_SIM_EXPORT int is_frontpanel_enabled(void* handle);
ZEDA_SIM_EXPORT void set_timeout(void* handle, int ms);
ZEDA_SIM_EXPORT int set_wire_in_value(void* handle, int ep, unsigned long value,
                                      unsigned long mask);
ZEDA_SIM_EXPORT int update_wire_ins(void* handle);
ZEDA_SIM_EXPORT int update_wire_outs(void* handle);
ZEDA_SIM_EXPORT unsigned long get_wire_out_value(void* handle, int ep);
ZEDA_SIM_EXPORT int activate_trigger_in(void* handle, int ep, int bit);
ZEDA_SIM_EXPORT long write_to_pipe_in(void* handle, int ep, long length, const unsigned char* data);
ZEDA_SIM_EXPORT long read_from_pipe_out(void* handle, int ep, long length, unsigned char* data);
ZEDA_SIM_EXPORT long write_to_block_pipe_in(void* handle, int ep, int block, long length,
                                            const unsigned char* data);
ZEDA_SIM_EXPORT long read_from_block_pipe_out(void* handle, int ep, int block, long length,
                                              unsigned char* data);

// Overlapping calls on one handle seen so far, over every handle.
uint64_t overlaps();

}  // namespace zeda::sim::fp
