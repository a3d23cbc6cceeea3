// Re-chunks a stream to whole units of `alignment` bytes without copying the aligned middle of a
// block: each data event becomes views (Events::DataView) whose sizes are multiples of the unit;
// only the bytes that straddle block edges are gathered in a carry buffer of one unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zeda/device.hpp"

namespace pyzeda {

class AlignedCallback {
 public:
  // Passes views of whole multiples of `unit` bytes to `next`. Throws std::invalid_argument for 0,
  // std::length_error or std::bad_alloc when the carry buffer cannot be allocated.
  AlignedCallback(std::size_t unit, zeda::StreamCallback&& next);

  // Views are valid only during the inner call: a view of the carry buffer is overwritten by the
  // next data event, a view into a block is freed after the event.
  void operator()(zeda::StreamEvent&& event);

 private:
  void on_data(const std::uint8_t* data, std::size_t size);
  void pass(const std::uint8_t* data, std::size_t size);

  std::vector<std::uint8_t> carry;
  // Bytes at the start of carry that wait for the rest of their unit.
  std::size_t used = 0;
  zeda::StreamCallback inner;
  std::size_t alignment;
};

}  // namespace pyzeda
