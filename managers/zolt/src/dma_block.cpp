// DMA blocks come from the plug-in's block cache (zeda/block_cache.hpp).
#include "driver_link.hpp"

unsigned char* allocate_aligned_block(std::size_t size) { return zeda::allocate_block(size); }

void free_aligned_block(unsigned char* block) { zeda::free_block(block); }
