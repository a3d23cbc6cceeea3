/*
 * Models one card-to-host DMA channel as a set of registers plus a target block, a one-shot
 * completion and the transfer in flight. prepare and arm set up the first two in either order; a
 * rising edge of control bit 0 then uses up the completion and posts a message to the armed port.
 * When the message is dispatched, its callback leads to resolve, which takes the data from the
 * FIFO once a whole block is waiting. No lock is taken here, so callers must serialize access.
 */
#include "xdma_engine.hpp"

#include <bit>

#include "trace.hpp"

namespace zeda::sim {
namespace {

constexpr uint32_t reg_control = 0x1004;
constexpr uint32_t reg_status = 0x1044;
constexpr uint32_t reg_completed = 0x1048;
constexpr uint32_t status_busy = 0x1;
constexpr uint32_t status_done = 0x6;  // descriptor stopped and descriptor completed
constexpr size_t block_alignment = 16384;

}  // namespace

// next_sequence_ keeps counting, so a callback left from before the reset cannot match a transfer
// started after it.
void xdma_engine::reset() {
  cancel();
  registers_.clear();
  control_ = 0;
  status_ = 0;
  completed_descriptors_ = 0;
  block_.reset();
  completion_.reset();
}

IOReturn xdma_engine::prepare(uint64_t connection, void* data, size_t size) {
  if (!data || size == 0) return kIOReturnBadArgument;
  // The plug-in hands 16 KiB aligned blocks of a power of two; anything else is its bug.
  if (!std::has_single_bit(size) || reinterpret_cast<uintptr_t>(data) % block_alignment != 0) {
    // A size of 24576 is refused, as it has two bits set (16384 + 8192); 4096 passes, since the
    // 16384 rule is on the address alone.
    return kIOReturnBadArgument;
  }
  if (block_) return kIOReturnBusy;
  block_ = block{static_cast<uint8_t*>(data), size, connection};
  return kIOReturnSuccess;
}

IOReturn xdma_engine::release(uint64_t connection) {
  if (!block_ || block_->connection != connection) return kIOReturnNotReady;
  // The transfer must end before its block goes, because resolve writes into that memory.
  cancel();
  block_.reset();
  return kIOReturnSuccess;
}

IOReturn xdma_engine::arm(uint64_t connection, mach_port_t port, IOAsyncCallback0 callout,
                          void* refcon) {
  if (!callout || !port_exists(port)) return kIOReturnBadArgument;
  completion_ = completion{port, callout, refcon, connection};
  return kIOReturnSuccess;
}

void xdma_engine::drop_connection(uint64_t connection) {
  if (block_ && block_->connection == connection) {
    cancel();
    block_.reset();
  }
  // Tested apart from the block, since the two may belong to different connections.
  if (completion_ && completion_->connection == connection) completion_.reset();
}

uint32_t xdma_engine::peek(uint32_t address) const {
  switch (address) {
    case reg_control:
      return control_;
    case reg_status:
      // Busy is derived from transfer_, so it survives the clearing read and drops as soon as the
      // transfer ends.
      return status_ | (transfer_ ? status_busy : 0);
    case reg_completed:
      return completed_descriptors_;
    default: {
      auto it = registers_.find(address);
      return it == registers_.end() ? 0 : it->second;
    }
  }
}

uint32_t xdma_engine::read(uint32_t address) {
  uint32_t value = peek(address);
  if (address == reg_status) status_ = 0;
  return value;
}

// Has none of write's side effects: poking control bit 0 starts nothing, and a later write of 1
// then sees no rising edge.
void xdma_engine::poke(uint32_t address, uint32_t value) {
  switch (address) {
    case reg_control:
      control_ = value;
      break;
    case reg_status:
      status_ = value;
      break;
    case reg_completed:
      completed_descriptors_ = value;
      break;
    default:
      registers_[address] = value;
  }
}

void xdma_engine::write(uint32_t address, uint32_t value, context* ctx, clock::time_point now) {
  if (address == reg_status || address == reg_completed) return;  // read-only
  if (address != reg_control) {
    registers_[address] = value;
    return;
  }
  // Writing 1, 1 starts one transfer; 1, 0, 1 cancels the first if it is still in flight and tries
  // another.
  bool was_running = control_ & 1;
  control_ = value;
  if ((value & 1) && !was_running && ctx) start(*ctx, now);
  if (!(value & 1)) cancel();
}

void xdma_engine::start(context& ctx, clock::time_point now) {
  completed_descriptors_ = 0;
  // Control bit 0 stays set here, so preparing or arming afterwards needs a write of 0 and then 1
  // to start.
  if (!block_ || !completion_) return;  // nothing to transfer into, or nobody to tell
  auto armed = *completion_;
  completion_.reset();  // one completion per arm
  auto outcome = ctx.outcome();
  uint64_t sequence = next_sequence_++;
  if (outcome.never) {
    transfer_ = transfer{sequence, nullptr};
    return;
  }
  auto message = std::make_shared<port_message>();
  message->callout = armed.callout;
  message->refcon = armed.refcon;
  message->service = ctx.service;
  // transfer_ stays empty on this path: the channel does not read as busy, and neither the block
  // nor the done bits change.
  if (outcome.forced_result) {
    message->result = *outcome.forced_result;
    message->ready_at = now;
    trace(ZEDA_SIM_OP_COMPLETE, ctx.service, 0, 0, 0, message->result);
    post_message(armed.port, message);
    return;
  }
  ctx.fifo.advance(now);
  message->ready_at = ctx.fifo.ready_time(block_->size, now);
  message->resolve = ctx.resolver(sequence);
  transfer_ = transfer{sequence, message};
  if (!post_message(armed.port, message)) transfer_.reset();  // the port went away
}

void xdma_engine::cancel() {
  if (!transfer_) return;
  if (transfer_->message) cancel_message(transfer_->message);
  transfer_.reset();
}

resolution xdma_engine::resolve(uint64_t sequence, data_fifo& fifo, int service,
                                clock::time_point now) {
  if (!transfer_ || transfer_->sequence != sequence || !block_) return {};
  fifo.advance(now);
  // The due time was an estimate, so the level is checked again and a shortfall gives a new time.
  if (fifo.waiting_bytes() < block_->size) {
    return resolution{resolution::outcome::retry, 0, fifo.ready_time(block_->size, now)};
  }
  fifo.take(block_->data, block_->size);
  status_ |= status_done;
  completed_descriptors_ = 1;
  // Cleared without cancel, as its message is the one being resolved.
  transfer_.reset();
  trace(ZEDA_SIM_OP_COMPLETE, service, 0, 0, block_->size, kIOReturnSuccess);
  return resolution{resolution::outcome::complete, kIOReturnSuccess, {}};
}

void xdma_engine::reschedule(const data_fifo& fifo, clock::time_point now) {
  if (!transfer_ || !transfer_->message || !block_) return;
  reschedule_message(transfer_->message, fifo.ready_time(block_->size, now));
}

}  // namespace zeda::sim
