// The block cache of zeda/block_cache.hpp. A stream takes a block per chunk. The deleter gets only
// the pointer, so each block carries its size in the alignment unit in front.
//
// The cache is a stack: the block freed last is handed out first (its pages are still in the
// processor's caches), and when the cache is full the block freed longest ago goes. So blocks of a
// chunk size no longer in use make way for those of the current one.
//
// A stream into Python takes blocks on the stream's thread while the delivery thread frees them:
// the lock is contended once every few chunks, and a mutex would then put a thread to sleep in the
// kernel for far longer than the few dozen instructions it guards. So the lock spins.
#include "zeda/block_cache.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

namespace zeda {

namespace {

constexpr std::size_t max_cached_blocks = 64;
constexpr std::size_t max_cached_bytes = std::size_t{64} << 20;

class spin_lock {
 public:
  void lock() noexcept {
    while (held.test_and_set(std::memory_order_acquire)) {
      // The holder may have lost its processor: after a few looks, let it run.
      for (int looks = 0; held.test(std::memory_order_relaxed); ++looks) {
        if (looks >= 64) std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { held.clear(std::memory_order_release); }

 private:
  std::atomic_flag held;
};

// Trivially destructible, so that a block freed during the plug-in's static teardown still finds
// valid state; `drain` empties it at unload. blocks[0] is the oldest.
struct block_cache {
  spin_lock guard;
  std::array<std::uint8_t*, max_cached_blocks> blocks{};
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool closed = false;
} cache;
#if defined(__GLIBCXX__)
static_assert(std::is_trivially_destructible_v<block_cache>);
#endif

std::size_t& size_of(std::uint8_t* block) {
  return *std::launder(reinterpret_cast<std::size_t*>(block - block_alignment));
}

void release(std::uint8_t* block) {
  ::operator delete[](block - block_alignment, std::align_val_t{block_alignment});
}

// Takes blocks[i] out of the cache; the caller holds the lock.
std::uint8_t* take(std::size_t i) {
  std::uint8_t* block = cache.blocks[i];
  std::copy(cache.blocks.begin() + static_cast<std::ptrdiff_t>(i + 1),
            cache.blocks.begin() + static_cast<std::ptrdiff_t>(cache.count),
            cache.blocks.begin() + static_cast<std::ptrdiff_t>(i));
  --cache.count;
  cache.bytes -= size_of(block);
  return block;
}

struct drain {
  ~drain() {
    std::lock_guard lock(cache.guard);
    for (std::size_t i = 0; i < cache.count; ++i) release(cache.blocks[i]);
    cache.count = 0;
    cache.bytes = 0;
    cache.closed = true;
  }
} drain_at_unload;

}  // namespace

std::uint8_t* allocate_block(std::size_t size) {
  {
    std::lock_guard lock(cache.guard);
    for (std::size_t i = cache.count; i-- > 0;) {
      if (size_of(cache.blocks[i]) == size) return take(i);
    }
  }
  auto* storage = new (std::align_val_t{block_alignment}) std::uint8_t[size + block_alignment];
  std::uint8_t* block = storage + block_alignment;
  size_of(block) = size;
  return block;
}

void free_block(std::uint8_t* block) {
  if (!block) return;
  // Blocks that make room, released after the lock: unmapping one may take a while.
  std::array<std::uint8_t*, max_cached_blocks> evicted;
  std::size_t evicted_count = 0;
  {
    std::lock_guard lock(cache.guard);
    const std::size_t size = size_of(block);
    if (!cache.closed && size <= max_cached_bytes) {
      while (cache.count == max_cached_blocks || cache.bytes + size > max_cached_bytes) {
        evicted[evicted_count++] = take(0);
      }
      cache.blocks[cache.count++] = block;
      cache.bytes += size;
      block = nullptr;
    }
  }
  if (block) release(block);
  for (std::size_t i = 0; i < evicted_count; ++i) release(evicted[i]);
}

}  // namespace zeda
