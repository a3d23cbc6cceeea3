// The driver link: free functions through which the plug-in reaches a unit served by the
// ZEDA_Dext_Driver extension. Listing and opening units, user and DMA-engine registers, and the
// card-to-host DMA transfer of one chunk.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "zeda/block_cache.hpp"
#include "zeda/register_error.hpp"
#include "zeda/released_threads.hpp"

// A connection to one unit's user client. Owned through `handler_ptr`; everything else borrows it.
struct handler {
  io_connect_t connection = 0;
  // One notification port per run loop that waits for completions on this connection.
  std::vector<std::pair<CFRunLoopRef, IONotificationPortRef>> notification_ports;
  // Result code of the last DMA completion; written only by the completion function.
  int async_result = 0;
  // Guards `notification_ports`; held only inside the port functions below.
  std::mutex ports_mutex;
  // A connection has a single card-to-host channel and completion: whoever transfers (receive,
  // a stream's pass from prepare to release) holds this for the whole transfer.
  std::mutex receive_mutex;
  // Workers of streams destroyed from their own callback: they still finish on this connection,
  // so closing it joins them first.
  zeda::released_threads released_streams;
};

// The plug-in's own: workers whose connection was closed from their own callback, with no
// connection left to join them. The manager joins them when it goes, the unloading at the latest.
zeda::released_threads& orphaned_threads();

// Closes the connection. From the callback of a stream destroyed there, that stream's worker
// goes to orphaned_threads().
void close_driver_connection(handler* h);

using handler_ptr = std::unique_ptr<handler, void (*)(handler*)>;

// The exception of a refused user-register read: std::bad_expected_access<int> carrying the IOKit
// code, with the text that hosts see on the target platform, and the register. Not a type of the
// plug-in's own, so that a host may keep it after the plug-in is unloaded.
using register_read_error = zeda::register_error;

// ---- Connection and register access ------------------------------------------------------------

// Device paths of the units, without the first service's entry.
std::vector<std::string> list_devices();

// The service at `index` among those matching `name`; the caller releases it.
std::expected<io_service_t, std::string> find_driver_service(const std::string& name,
                                                             unsigned int index);

std::expected<io_connect_t, int> establish_driver_connection(unsigned int service);

// Opens the unit named by a device path and brings its card-to-host channel to rest. A malformed
// card index throws std::invalid_argument or std::out_of_range (std::stoi).
std::expected<handler_ptr, std::string> open(const std::string& path);

// User register (selector 0); a refused read throws register_read_error.
unsigned int read_register(handler& h, unsigned int addr);

// User register (selector 1); a refused write is logged only.
void write_register(handler& h, unsigned int addr, unsigned int value);

// Register access by selector: read_register<2> reads a DMA-engine register and returns the code
// on failure; write_register<3> writes one, ignoring the code.
template <int Selector>
std::expected<unsigned int, int> read_register(handler& h, unsigned int addr);
template <>
std::expected<unsigned int, int> read_register<2>(handler& h, unsigned int addr);

template <int Selector>
void write_register(handler& h, unsigned int addr, unsigned int value);
template <>
void write_register<3>(handler& h, unsigned int addr, unsigned int value);

// Sets the DMA chunk to the power of two at or below `size`, its exponent clamped to [lo, hi];
// `size` 0 reads the unit's current chunk. Returns the chunk in bytes.
unsigned long set_chunk_size(handler& h, unsigned long size, int lo, int hi);

// Host-to-card transfers are not implemented: always the error "Unimplemented".
std::expected<std::size_t, std::string> send(handler& h, std::span<const unsigned char> bytes);

// ---- DMA receive -------------------------------------------------------------------------------

inline constexpr std::size_t block_alignment = zeda::block_alignment;
inline constexpr int min_chunk_exponent = 14;
inline constexpr int max_chunk_exponent = 20;

// A DMA block: allocated 16384-byte aligned from the plug-in's block cache, freed by
// free_aligned_block (which keeps it for reuse by a later chunk).
using aligned_block = std::unique_ptr<unsigned char[], void (*)(unsigned char*)>;

unsigned char* allocate_aligned_block(std::size_t size);
void free_aligned_block(unsigned char* block);

// Registers `block` with the extension as the target of the next transfer (selector 5); the code
// on refusal. release_buffer (selector 6) ends that registration.
std::expected<void, int> prepare_buffer(handler& h, unsigned char* block, std::size_t size);
void release_buffer(handler& h);

// Start and stop sequences of card-to-host channel 0.
void enable_xdma_engine(handler& h);
void disable_xdma_engine(handler& h);

mach_port_t get_async_notification_mach_port_for_current_thread(handler& h);
void remove_async_notification_mach_port_for_current_thread(handler& h);

// The completion function armed by selector 7: stores the result in the handler's async_result.
void receive_completion(void* refcon, IOReturn result);

// One transfer into the block prepared by the caller, who holds `h.receive_mutex` throughout.
std::expected<void, std::string> receive_once(handler& h, double timeout_seconds);

// One chunk of `size` (0: the unit's chunk size), with its own block and guard. Throws
// register_read_error when the buffered-data register cannot be read.
std::expected<std::pair<aligned_block, unsigned long>, std::string> receive(handler& h,
                                                                            unsigned long size);
