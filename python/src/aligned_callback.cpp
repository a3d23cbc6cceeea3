/*
 * Data events enter operator(), which hands their bytes to on_data; that joins them to what
 * `carry` and `used` kept from earlier events and sends whole units on through pass. Stop first
 * flushes an incomplete unit, so the last view may be shorter than `alignment`. Other events go
 * straight to the inner callback, ahead of bytes still waiting in the carry.
 */
#include "aligned_callback.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

namespace pyzeda {

namespace Events = zeda::DataStream::Events;

namespace {

std::vector<std::uint8_t> make_carry(std::size_t alignment) {
  // With no room in the carry no remainder could be formed.
  if (alignment == 0) throw std::invalid_argument("alignment must be at least 1");
  return std::vector<std::uint8_t>(alignment);
}

}  // namespace

// The carry is initialized first, so a unit of 0 throws before `next` is moved from.
AlignedCallback::AlignedCallback(std::size_t unit, zeda::StreamCallback&& next)
    : carry(make_carry(unit)), inner(std::move(next)), alignment(unit) {}

void AlignedCallback::operator()(zeda::StreamEvent&& event) {
  if (auto* owned = std::get_if<Events::OwnedData>(&event)) {
    // The block stays with the event; the delivery loop frees it after this call.
    on_data(owned->data.get(), owned->size);
  } else if (auto* view = std::get_if<Events::DataView>(&event)) {
    on_data(view->data, view->size);
  } else if (std::holds_alternative<Events::Stop>(event)) {
    if (used > 0) pass(carry.data(), used);
    inner(std::move(event));
  } else {
    inner(std::move(event));
  }
}

void AlignedCallback::on_data(const std::uint8_t* data, std::size_t size) {
  if (used == 0) {
    const std::size_t remainder = size % alignment;
    used = remainder;
    if (remainder > 0) std::copy_n(data + (size - remainder), remainder, carry.begin());
    if (size > remainder) pass(data, size - remainder);
    return;
  }
  if (used + size < alignment) {
    std::copy_n(data, size, carry.begin() + static_cast<std::ptrdiff_t>(used));
    used += size;
    return;
  }
  // With alignment 4, used 3 and size 6, fill is 1: the carried unit goes out, then 4 bytes from
  // data + 1, and the last byte is kept.
  const std::size_t fill = alignment - used;
  std::copy_n(data, fill, carry.begin() + static_cast<std::ptrdiff_t>(used));
  // Must precede the copy of the new tail, which overwrites the carry.
  pass(carry.data(), alignment);
  const std::size_t rest = size - fill;
  const std::size_t remainder = rest % alignment;
  used = remainder;
  if (remainder > 0) std::copy_n(data + (size - remainder), remainder, carry.begin());
  if (rest > remainder) pass(data + fill, rest - remainder);
}

void AlignedCallback::pass(const std::uint8_t* data, std::size_t size) {
  inner(zeda::StreamEvent(Events::DataView{data, size}));
}

}  // namespace pyzeda
