// The host read buffer of pipe-out 0xA0: bytes read from the device and not yet delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct OkBuffer {
  std::vector<std::uint8_t> bytes;
  // The kept bytes are the last `kept` bytes of `bytes`, in stream order.
  std::size_t kept = 0;

  // Resizes to n zero bytes, keeping the kept bytes at the end; false (nothing changed) when they
  // do not fit.
  bool set_buffer_size(std::size_t n) {
    if (n < kept) return false;
    std::vector<std::uint8_t> resized(n);
    if (kept != 0) std::memcpy(resized.data() + n - kept, bytes.data() + bytes.size() - kept, kept);
    bytes = std::move(resized);
    return true;
  }

  // Moves up to `length` kept bytes to `data`; returns how many.
  std::size_t take(std::size_t length, std::uint8_t* data) {
    std::size_t n = length < kept ? length : kept;
    if (n != 0) std::memcpy(data, bytes.data() + bytes.size() - kept, n);
    kept -= n;
    return n;
  }
};
