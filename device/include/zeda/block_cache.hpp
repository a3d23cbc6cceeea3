// Data blocks for a plug-in's stream events, 16384-byte aligned, kept for reuse once freed: without
// reuse the C library maps and unmaps every large block, and the pages of each fault in anew. Each
// plug-in that links zeda_block_cache compiles its own cache, so a block goes back to the plug-in
// that made it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeda {

inline constexpr std::size_t block_alignment = 16384;

// A block of `size` bytes; its contents are undefined (a reused block holds earlier data).
std::uint8_t* allocate_block(std::size_t size);
// Gives back a block of allocate_block; null is ignored. Any thread may free any block.
void free_block(std::uint8_t* block);

}  // namespace zeda
