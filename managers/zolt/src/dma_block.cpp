// DMA blocks, kept for reuse once freed. A stream takes a block per chunk; without reuse the C
// library maps and unmaps every large block, which costs more than the transfer itself. The
// deleter gets only the pointer, so each block carries its size in the alignment unit in front.
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "driver_link.hpp"

namespace {

constexpr std::size_t max_cached_blocks = 64;
constexpr std::size_t max_cached_bytes = std::size_t{64} << 20;

// Trivially destructible, so that a block freed during the plug-in's static teardown still finds
// valid state; `drain` empties it at unload.
struct block_cache {
  std::mutex mutex;
  std::array<unsigned char*, max_cached_blocks> blocks{};
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool closed = false;
} cache;
#if defined(__GLIBCXX__)
static_assert(std::is_trivially_destructible_v<block_cache>);
#endif

std::size_t& size_of(unsigned char* block) {
  return *std::launder(reinterpret_cast<std::size_t*>(block - block_alignment));
}

void release(unsigned char* block) {
  ::operator delete[](block - block_alignment, std::align_val_t{block_alignment});
}

struct drain {
  ~drain() {
    std::lock_guard lock(cache.mutex);
    for (std::size_t i = 0; i < cache.count; ++i) release(cache.blocks[i]);
    cache.count = 0;
    cache.closed = true;
  }
} drain_at_unload;

}  // namespace

unsigned char* allocate_aligned_block(std::size_t size) {
  {
    std::lock_guard lock(cache.mutex);
    for (std::size_t i = 0; i < cache.count; ++i) {
      unsigned char* block = cache.blocks[i];
      if (size_of(block) != size) continue;
      cache.blocks[i] = cache.blocks[--cache.count];
      cache.bytes -= size;
      return block;
    }
  }
  auto* storage = new (std::align_val_t{block_alignment}) unsigned char[size + block_alignment];
  unsigned char* block = storage + block_alignment;
  size_of(block) = size;
  return block;
}

void free_aligned_block(unsigned char* block) {
  if (!block) return;
  {
    std::lock_guard lock(cache.mutex);
    const std::size_t size = size_of(block);
    if (!cache.closed && cache.count < max_cached_blocks &&
        cache.bytes + size <= max_cached_bytes) {
      cache.blocks[cache.count++] = block;
      cache.bytes += size;
      return;
    }
  }
  release(block);
}
