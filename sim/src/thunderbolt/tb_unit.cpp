/*
 * Simulates one attached unit: it boots an image from its flash, answers user-client calls against
 * a register map, and lets a control interface inspect and alter its state. Host calls pass the
 * checks in enter and are then routed to the register file, flash bridge, configuration port, FIFO
 * or transfer engine. Nothing here runs on a timer: settle completes a due reboot, and the FIFO is
 * advanced when it is looked at. Entry points lock mutex_, and helpers such as settle, enter and
 * write_user rely on that lock. incarnation_ rises at each boot and departure, which makes earlier
 * connections stale.
 */
#include "tb_unit.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "image.hpp"
#include "trace.hpp"

namespace zeda::sim {
namespace {

constexpr uint32_t user_space_bytes = 0x10000;  // the BAR of the user registers
constexpr uint32_t xdma_space_bytes = 0x10000;

constexpr uint32_t reg_np_build = 0x008;
constexpr uint32_t reg_np_signature = 0x208;
constexpr uint32_t reg_chunk_exponent = 0x1008;
constexpr uint32_t reg_overflow_clear = 0x100C;
constexpr uint32_t reg_overflow = 0x1010;
constexpr uint32_t reg_expander = 0x101C;
constexpr uint32_t reg_wire_in_00 = 0x1404;
constexpr uint32_t reg_words_waiting = 0x1484;  // wire-out 0x20
constexpr uint32_t reg_pipeline = 0x148C;       // wire-out 0x22
constexpr uint32_t reg_wire_out_3f = 0x1500;
constexpr uint32_t reg_trigger_first = 0x1504;  // trigger-ins 0x40-0x45
constexpr uint32_t reg_trigger_last = 0x1518;
constexpr uint32_t reg_pipe_strobe = 0x151C;
constexpr uint32_t reg_pipe_data = 0x1520;  // 0x1520-0x152C: pipes 0x81, 0x83, 0x85, 0x87
constexpr uint32_t reg_np_serial = 0x1600;
constexpr uint32_t reg_identity = 0x1800;
constexpr uint32_t reg_unit_id_high = 0x1C00;
constexpr uint32_t reg_unit_id_low = 0x1C04;

bool in(uint32_t address, uint32_t first, uint32_t last) {
  return address >= first && address <= last;
}
// Covers more addresses than the bridge implements; the others in the range read as 0 and ignore
// writes.
bool spi_register(uint32_t address) { return in(address, 0x800, 0x8FC) || address == 0xC00; }
// Applies to host writes only. poke does not consult it, so the control interface can set values
// that the host can merely read.
bool read_only(uint32_t address) {
  return address < 0x400 || address == reg_overflow || address == reg_expander ||
         in(address, reg_words_waiting, 0x14FC) || in(address, reg_identity, 0x187C) ||
         address == reg_unit_id_high || address == reg_unit_id_low;
}

// Only labels the trace entry. Selectors without an operation of their own, 4 and those above 7,
// are recorded as a plain call.
zeda_sim_op op_of(uint32_t selector) {
  switch (selector) {
    case 0:
      return ZEDA_SIM_OP_READ;
    case 1:
      return ZEDA_SIM_OP_WRITE;
    case 2:
      return ZEDA_SIM_OP_XDMA_READ;
    case 3:
      return ZEDA_SIM_OP_XDMA_WRITE;
    case 5:
      return ZEDA_SIM_OP_PREPARE;
    case 6:
      return ZEDA_SIM_OP_RELEASE;
    case 7:
      return ZEDA_SIM_OP_ARM;
    default:
      return ZEDA_SIM_OP_CALL;
  }
}

std::string address_text(uint32_t address) { return fmt::format("0x{:06X}", address); }

}  // namespace

tb_unit::tb_unit(int service, const unit_config& config)
    : service_(service),
      config_(config),
      registers_(user_space_bytes / 4),
      flash_([this](spi_flash::busy_kind kind) -> clock::duration {
        // Called under the unit's lock while a command finishes.
        if (kind == spi_flash::busy_kind::erase) {
          // A slow_erase fault replaces the configured erase time for this command; otherwise
          // config_.erase_ms applies. Programming below works the same way, but in microseconds.
          if (auto* f = faults_.hit(fault_op::slow_erase))
            return std::chrono::milliseconds(f->spec.ms);
          return std::chrono::milliseconds(config_.erase_ms);
        }
        if (auto* f = faults_.hit(fault_op::slow_program))
          return std::chrono::microseconds(f->spec.us);
        return std::chrono::microseconds(config_.program_us);
      }) {
  for (const auto& spec : config_.faults) faults_.add(spec);
  // Images must be in flash before boot, which finds them by decoding the bytes at the boot
  // address.
  for (const auto& [address, image] : config_.images) {
    auto bytes = encode_image(image);
    std::ranges::copy(bytes, flash_.bytes().begin() + address);
  }
  // Sets the initial WBSTAR. It has to come before boot, because boot resets the port again and
  // carries over the WBSTAR it finds there.
  port_.reset({config_.idcode, config_.icap_done_polls}, config_.boot);
  boot(config_.boot, clock::now(), true);
}

// ---- Lifecycle ------------------------------------------------------------------------------

// Boots a unit whose reboot time has come. The FIFO is brought up to date where it is looked at.
void tb_unit::settle(clock::time_point now) {
  // The reboot happens in the first call that settles after return_ms has passed, not at the due
  // moment itself, and the FIFO starts from that later time. With no_return_ set, the unit stays
  // in reconfiguration.
  if (power_ == power::reconfiguring && !no_return_ &&
      now >= iprog_at_ + std::chrono::milliseconds(config_.return_ms)) {
    boot(reboot_address_, now, false);
  }
}

void tb_unit::boot(uint32_t address, clock::time_point now, bool power_up) {
  ++incarnation_;
  auto image = decode_image(flash_.bytes(), address);
  uint32_t at = address;
  // Falls back to the image at 0, as a failed load from another address would on the FPGA. When
  // address is already 0 there is nothing else to try.
  if (!image && address != 0) {
    spdlog::debug("simulated unit {}: no valid image at {}, booting the image at 0", service_,
                  address_text(address));
    image = decode_image(flash_.bytes(), 0);
    at = 0;
  }
  if (!image) {
    spdlog::warn("simulated unit {}: no valid image at {} or 0; the unit stays off", service_,
                 address_text(address));
    // The early return leaves registers and engines as they were. settle only boots a
    // reconfiguring unit, so it does not retry from this state.
    power_ = power::off;
    return;
  }
  power_ = power::running;
  image_ = *image;
  image_address_ = at;
  ++boots_;
  // Zeroing comes first, since the read-only values and the chunk exponent are then written into
  // the same array.
  std::ranges::fill(registers_, 0);
  load_read_only_registers();
  registers_[reg_chunk_exponent / 4] = 0x10;
  connections_.clear();
  pipes_ = {};
  pulses_.clear();
  xdma_.reset();
  flash_.reset_bridge();
  // WBSTAR is read before reset clears the port, so it survives the reboot while queued words and
  // a pending operation do not.
  port_.reset({config_.idcode, config_.icap_done_polls}, port_.wbstar());
  fifo_.reset(config_.data, std::chrono::milliseconds(config_.stop_delay_ms), now);
  // These starting conditions apply when the unit is constructed, not after a reboot through
  // IPROG.
  if (power_up) {
    // generate is given units of 8 bytes, so a remainder is dropped: 20 bytes become 2 units.
    if (config_.waiting_bytes_at_power_up) fifo_.generate(config_.waiting_bytes_at_power_up / 8);
    if (config_.overflow_at_power_up) fifo_.set_overflow(true);
    if (config_.running_at_power_up) fifo_.force_acquiring(true, now);
  }
  trace(ZEDA_SIM_OP_BOOT, service_, 0, at, boots_, kIOReturnSuccess);
}

void tb_unit::load_read_only_registers() {
  if (np_firmware()) {
    const auto& np = image_.np;
    registers_[reg_np_build / 4] = np.usr_access;
    // Packs the counts and the model into one nibble each. With rhd_count 2, np_count 1 and model
    // 3 the register reads 0x4E500213; larger values lose their upper bits.
    registers_[reg_np_signature / 4] =
        0x4E500000 | (np.rhd_count & 0xF) << 8 | (np.np_count & 0xF) << 4 | (np.model & 0xF);
    registers_[reg_np_serial / 4] = np.serial;
  } else {
    const auto& text = image_.status_text;
    // One character per 32-bit register, so 256 characters fill 0x000-0x3FC, just below the
    // request block at 0x400. Shorter text is followed by the zeros boot wrote. The unsigned cast
    // keeps bytes from 0x80 up from being sign-extended.
    for (size_t i = 0; i < text.size() && i < 256; ++i) {
      registers_[i] = static_cast<unsigned char>(text[i]);
    }
  }
  // The record maps to the 32 registers from 0x1800 to 0x187C. Its text fields are 8 bytes wide:
  // shorter text is padded with zeros and longer text is cut, so a full field has no terminator.
  std::array<uint8_t, 128> record{};
  auto put_text = [&](size_t offset, const std::string& text) {
    std::memcpy(record.data() + offset, text.data(), std::min<size_t>(text.size(), 8));
  };
  auto put_word = [&](size_t offset, uint32_t word) {
    for (size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<uint8_t>(word >> (8 * i));
  };
  put_text(0, config_.identity.vendor);
  put_text(8, config_.identity.flash);
  put_text(16, config_.identity.model);
  put_word(24, config_.identity.serial);
  put_word(28, config_.identity.rhd);
  put_word(32, config_.identity.rhs);
  for (size_t i = 0; i < 32; ++i) {
    uint32_t word = 0;
    // Bytes are joined little-endian: text starting with "ABCD" reads as 0x44434241. Fields stored
    // by put_word come back unchanged, for example the serial at offset 24 in register 0x1818.
    for (size_t b = 0; b < 4; ++b) word |= uint32_t{record[4 * i + b]} << (8 * b);
    registers_[reg_identity / 4 + i] = word;
  }
  registers_[reg_unit_id_high / 4] = config_.unit_id[0];
  registers_[reg_unit_id_low / 4] = config_.unit_id[1];
  registers_[reg_expander / 4] = config_.expander ? 0x81 : 0;
}

void tb_unit::begin_iprog(uint32_t wbstar, clock::time_point now) {
  trace(ZEDA_SIM_OP_IPROG, service_, 0, wbstar, 0, kIOReturnSuccess);
  // Checked before any state changes, so the running image and its connections carry on. The trace
  // above still records the command.
  if (faults_.hit(fault_op::no_leave)) return;  // the FPGA ignores the command
  // Decided once, when the unit leaves; settle then consults the stored flag instead of the fault
  // list.
  no_return_ = faults_.hit(fault_op::no_return) != nullptr;
  power_ = power::reconfiguring;
  iprog_at_ = now;
  reboot_address_ = wbstar;
  ++incarnation_;  // the connections of the image that ran fail from now on
  connections_.clear();
  xdma_.reset();
}

// Shared by the ways a unit disappears. Raising incarnation_ makes calls on old connection objects
// fail in enter, and resetting the engine drops its state for them.
void tb_unit::go_away(power state) {
  power_ = state;
  ++incarnation_;
  connections_.clear();
  xdma_.reset();
}

void tb_unit::unplug() {
  std::lock_guard lock(mutex_);
  // Unplugging twice has no further effect and leaves a single trace entry.
  if (power_ == power::unplugged) return;
  go_away(power::unplugged);
  trace(ZEDA_SIM_OP_UNPLUG, service_, 0, 0, 0, kIOReturnSuccess);
}

// Takes the unit away like unplug but without a trace entry.
void tb_unit::detach() {
  std::lock_guard lock(mutex_);
  go_away(power::unplugged);
}

bool tb_unit::listed() {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  settle(now);
  switch (power_) {
    case power::running:
      return true;
    case power::reconfiguring:
      // The unit stays listed for leave_ms after IPROG. With leave_ms 100 and return_ms 500 it is
      // listed up to 100 ms, missing until 500 ms, and listed again once settle has booted it.
      return now < iprog_at_ + std::chrono::milliseconds(config_.leave_ms);
    default:
      return false;
  }
}

uint64_t tb_unit::incarnation() {
  std::lock_guard lock(mutex_);
  return incarnation_;
}

// ---- Connections ----------------------------------------------------------------------------

IOReturn tb_unit::open(uint64_t incarnation, uint64_t& connection) {
  std::lock_guard lock(mutex_);
  settle(clock::now());
  IOReturn code = kIOReturnSuccess;
  // The injected error takes precedence over the real state. On failure connection is left
  // untouched.
  if (auto* f = faults_.hit(fault_op::service_open)) {
    code = f->spec.code;
  } else if (power_ == power::reconfiguring) {
    code = kIOReturnNotReady;
  } else if (power_ != power::running || incarnation != incarnation_) {
    code = kIOReturnNoDevice;
  } else {
    // boot does not restart this counter, so an id from before a reboot cannot match a newer
    // connection.
    connection = next_connection_++;
    connections_.emplace(connection, incarnation_);
  }
  trace(ZEDA_SIM_OP_OPEN, service_, 0, 0, code == kIOReturnSuccess ? connection : 0, code);
  return code;
}

// Does not go through enter, so closing also works after the unit has gone. Closing a connection
// that is no longer registered succeeds and leaves the transfer engine alone, because only a
// successful erase reaches it.
IOReturn tb_unit::close(const connection_object& connection) {
  std::lock_guard lock(mutex_);
  IOReturn code = kIOReturnSuccess;
  if (auto* f = faults_.hit(fault_op::service_close)) code = f->spec.code;
  // The connection goes either way: the caller cannot use it after a failed close.
  if (connections_.erase(connection.id)) xdma_.drop_connection(connection.id);
  trace(ZEDA_SIM_OP_CLOSE, service_, 0, 0, connection.id, code);
  return code;
}

// The common gate for the three user-client calls; anything but success makes them skip the
// operation and only trace the code. The order matters: a due reboot comes first, then a simulated
// unplug, then the checks for a stale or closed connection. Injected selector errors come last, so
// they are tried only on a connection that is valid.
IOReturn tb_unit::enter(const connection_object& connection, uint32_t selector,
                        std::optional<uint32_t> address, lazy_now& now) {
  if (power_ == power::reconfiguring) settle(now());
  if (power_ == power::running && faults_.hit(fault_op::unplug)) {
    go_away(power::unplugged);
    trace(ZEDA_SIM_OP_UNPLUG, service_, 0, 0, 0, kIOReturnSuccess);
  }
  if (power_ != power::running || connection.incarnation != incarnation_) {
    return kIOReturnNotAttached;
  }
  if (!connections_.contains(connection.id)) return kIOReturnNotOpen;
  if (auto* f = faults_.hit(fault_op::selector, selector, address)) return f->spec.code;
  return kIOReturnSuccess;
}

// ---- User-client calls ----------------------------------------------------------------------

IOReturn tb_unit::scalar_call(const connection_object& connection, uint32_t selector,
                              const uint64_t* input, uint32_t input_count, uint64_t* output,
                              uint32_t* output_count) {
  std::lock_guard lock(mutex_);
  lazy_now now;
  std::optional<uint32_t> address;
  // Taken before enter so that a selector fault can be matched by address. For selectors above 3
  // the first input is not an address and is left out.
  if (selector <= 3 && input && input_count >= 1) address = static_cast<uint32_t>(input[0]);
  uint64_t traced_value = 0;
  IOReturn code = enter(connection, selector, address, now);
  if (code == kIOReturnSuccess) {
    bool reads = selector == 0 || selector == 2;
    bool writes = selector == 1 || selector == 3;
    if (!reads && !writes) {
      // Selectors 5 to 7 exist but take another call form, hence a bad argument; 4 and those above
      // 7 are not supported in any form.
      code = selector == 4 || selector > 7 ? kIOReturnUnsupported : kIOReturnBadArgument;
    } else if (!address || (writes && input_count < 2) ||
               (reads && (!output || !output_count || *output_count < 1))) {
      code = kIOReturnBadArgument;
    } else if (selector == 0) {
      uint32_t value = 0;
      code = read_user(*address, value, now);
      if (code == kIOReturnSuccess) {
        // The fault replaces the value after the real read, so side effects such as popping a
        // received byte or counting a poll have still happened.
        if (auto* f = faults_.hit(fault_op::read_value, 0, address)) value = f->spec.value;
        output[0] = value;
        *output_count = 1;
        traced_value = value;
      }
    } else if (selector == 1) {
      // Inputs are 64 bits wide but registers hold 32, so the upper half is dropped. The value is
      // set before the write so that a failed write is traced with it.
      traced_value = static_cast<uint32_t>(input[1]);
      code = write_user(*address, static_cast<uint32_t>(input[1]), now);
    } else if (selector == 2) {
      if (*address % 4 || *address >= xdma_space_bytes) {
        code = kIOReturnBadArgument;
      } else {
        uint32_t value = xdma_.read(*address);
        if (auto* f = faults_.hit(fault_op::read_value, 2, address)) value = f->spec.value;
        output[0] = value;
        *output_count = 1;
        traced_value = value;
      }
    } else {
      traced_value = static_cast<uint32_t>(input[1]);
      if (*address % 4 || *address >= xdma_space_bytes) {
        code = kIOReturnBadArgument;
      } else if (*address == 0x1004) {  // the channel control: may start a transfer
        // Only this register gets a context and the time; the other writes below pass neither.
        auto ctx = transfer_context();
        xdma_.write(*address, static_cast<uint32_t>(input[1]), &ctx, now());
      } else {
        xdma_.write(*address, static_cast<uint32_t>(input[1]), nullptr, {});
      }
    }
    // Writes return no scalars, and the caller learns this through the count.
    if (code == kIOReturnSuccess && writes && output_count) *output_count = 0;
  }
  trace(op_of(selector), service_, selector, address.value_or(0), traced_value, code);
  return code;
}

IOReturn tb_unit::struct_call(const connection_object& connection, uint32_t selector, void* output,
                              size_t* output_count) {
  std::lock_guard lock(mutex_);
  lazy_now now;
  IOReturn code = enter(connection, selector, {}, now);
  // Taken before prepare runs, so the trace shows the size the caller passed in.
  uint64_t size = output_count ? *output_count : 0;
  if (code == kIOReturnSuccess) {
    if (selector == 5) {
      code =
          output_count ? xdma_.prepare(connection.id, output, *output_count) : kIOReturnBadArgument;
    } else if (selector == 6) {
      code = xdma_.release(connection.id);
    } else {
      code = selector == 4 || selector > 7 ? kIOReturnUnsupported : kIOReturnBadArgument;
    }
  }
  trace(op_of(selector), service_, selector, 0, size, code);
  return code;
}

IOReturn tb_unit::async_call(const connection_object& connection, uint32_t selector,
                             mach_port_t wake_port, const uint64_t* reference,
                             uint32_t reference_count) {
  std::lock_guard lock(mutex_);
  lazy_now now;
  IOReturn code = enter(connection, selector, {}, now);
  if (code == kIOReturnSuccess) {
    if (selector != 7) {
      code = selector == 4 || selector > 7 ? kIOReturnUnsupported : kIOReturnBadArgument;
    } else if (!reference || reference_count <= kIOAsyncCalloutRefconIndex) {
      code = kIOReturnBadArgument;
    } else {
      auto callout = reinterpret_cast<IOAsyncCallback0>(reference[kIOAsyncCalloutFuncIndex]);
      auto* refcon = reinterpret_cast<void*>(reference[kIOAsyncCalloutRefconIndex]);
      code = xdma_.arm(connection.id, wake_port, callout, refcon);
    }
  }
  trace(op_of(selector), service_, selector, wake_port, 0, code);
  return code;
}

xdma_engine::context tb_unit::transfer_context() {
  // The resolver outlives this call and so holds the unit weakly: a waiting transfer does not keep
  // the unit alive, and once it is destroyed the resolver returns an empty resolution. This needs
  // the unit to be owned by a shared_ptr.
  return xdma_engine::context{fifo_, service_,
                              [weak = weak_from_this()](uint64_t sequence) {
                                return [weak, sequence](clock::time_point now) -> resolution {
                                  auto unit = weak.lock();
                                  return unit ? unit->resolve_transfer(sequence, now)
                                              : resolution{};
                                };
                              },
                              [this] {
                                xdma_engine::start_outcome outcome;
                                // A forced result wins over a missing completion: no_completion is
                                // tried only when no completion fault applies, so one start uses
                                // up at most one of the two.
                                if (auto* f = faults_.hit(fault_op::completion)) {
                                  outcome.forced_result = f->spec.code;
                                } else if (faults_.hit(fault_op::no_completion)) {
                                  outcome.never = true;
                                }
                                return outcome;
                              }};
}

// Reached later through the closure from transfer_context, so it takes the lock itself and checks
// the state again. The unit may have rebooted or gone since the transfer started; if it is not
// running, the result is empty.
resolution tb_unit::resolve_transfer(uint64_t sequence, clock::time_point now) {
  std::lock_guard lock(mutex_);
  settle(now);
  if (power_ != power::running) return {};
  return xdma_.resolve(sequence, fifo_, service_, now);
}

// ---- User registers -------------------------------------------------------------------------

uint32_t tb_unit::peek_user(uint32_t address, lazy_now& now) {
  // Callers must have checked that address is aligned and inside the user space, since it indexes
  // registers_ directly. The firmware decides what an address means: 0x1504 is the read-back data
  // of the port on one and a trigger on the other.
  bool np = np_firmware();
  if (!np && in(address, 0x400, 0x40C)) return port_.peek_request(address);
  if (spi_register(address)) return flash_.peek(address);
  if (np && in(address, 0x1500, 0x1510)) return port_.peek_port(address);
  switch (address) {
    case reg_overflow:
      fifo_.advance(now());
      return fifo_.overflow() ? 1 : 0;
    case reg_words_waiting:
      fifo_.advance(now());
      // Counts 16-bit words, so 4096 waiting bytes read as 2048. The cap keeps a very large
      // backlog from wrapping when it is narrowed to 32 bits.
      return static_cast<uint32_t>(std::min<uint64_t>(fifo_.waiting_bytes() / 2, 0x7FFFFFFF));
    case reg_pipeline:
      fifo_.advance(now());
      // Bit 0 follows the FIFO's acquisition state; the other bits come from the register array,
      // where poke can set them.
      return (registers_[reg_pipeline / 4] & ~1u) | (fifo_.acquiring() ? 1 : 0);
    case reg_pipe_strobe:
      return 0;
    default:
      break;
  }
  if (!np && in(address, reg_trigger_first, reg_trigger_last)) return 0;  // pulses only
  return registers_[address / 4];
}

IOReturn tb_unit::read_user(uint32_t address, uint32_t& value, lazy_now& now) {
  if (address % 4 || address >= user_space_bytes) return kIOReturnBadArgument;
  bool np = np_firmware();
  // These three blocks change state when read, by counting a poll or popping a word, so they need
  // their own read functions. The remaining registers can share peek_user with the control
  // interface.
  if (!np && in(address, 0x400, 0x40C)) {
    value = port_.read_request(address);
  } else if (spi_register(address)) {
    value = flash_.read(address, now());
  } else if (np && in(address, 0x1500, 0x1510)) {
    value = port_.read_port(address);
  } else {
    value = peek_user(address, now);
  }
  return kIOReturnSuccess;
}

IOReturn tb_unit::write_user(uint32_t address, uint32_t value, lazy_now& now) {
  if (address % 4 || address >= user_space_bytes) return kIOReturnBadArgument;
  bool np = np_firmware();
  if (!np && in(address, 0x400, 0x40C)) {
    // The fault is tried only when this write starts an operation, so other writes cannot use it
    // up. The question must come before write_request, which updates the strobe it depends on.
    bool stuck = port_.starts_operation(address, value) && faults_.hit(fault_op::icap_stuck);
    handle(port_.write_request(address, value, stuck), now);
  } else if (spi_register(address)) {
    flash_.write(address, value, now());
  } else if (np && in(address, 0x1500, 0x1510)) {
    bool stuck = port_.starts_operation(address, value) && faults_.hit(fault_op::icap_stuck);
    handle(port_.write_port(address, value, stuck), now);
  } else if (!np && in(address, reg_trigger_first, reg_trigger_last)) {
    // Triggers are recorded in order rather than stored, which is why they read back as 0.
    pulses_.emplace_back(address, value);
  } else if (address == reg_pipe_strobe) {
    strobe_pipes(value);
  } else if (address == reg_wire_out_3f || read_only(address)) {
    // Read-only for the host.
  } else {
    registers_[address / 4] = value;
    if (address == reg_wire_in_00) {
      // Bit 1 is the run flag. Changing it alters when data will be available, so the engine has
      // to reschedule against the updated FIFO.
      fifo_.set_run((value & 0x2) != 0, now());
      xdma_.reschedule(fifo_, now());
    } else if (address == reg_overflow_clear) {
      fifo_.set_reset((value & 0x1) != 0, now());
      xdma_.reschedule(fifo_, now());
    }
  }
  return kIOReturnSuccess;
}

void tb_unit::strobe_pipes(uint32_t strobe) {
  for (size_t k = 0; k < pipes_.size(); ++k) {
    // Bit k + 1 selects pipe k: a strobe of 0x0A takes 0x1520 into pipe 0x81 and 0x1528 into pipe
    // 0x85. The host must write the data registers first, because their current contents are what
    // is recorded.
    if (strobe & (0x2u << k)) pipes_[k].push_back(registers_[reg_pipe_data / 4 + k]);
  }
}

void tb_unit::handle(const config_port::action& action, lazy_now& now) {
  // The register write that led here still returns success; if the unit leaves, it is the
  // following calls that fail.
  if (action.iprog) begin_iprog(*action.iprog, now());
}

// ---- Control API ----------------------------------------------------------------------------

tb_unit::result<uint32_t> tb_unit::peek(uint32_t address) {
  // Needs no connection and does not pass through enter, so it triggers no faults. It also pops no
  // data and counts no polls.
  std::lock_guard lock(mutex_);
  settle(clock::now());
  if (power_ != power::running) return std::unexpected("the unit is not running");
  if (address % 4 || address >= user_space_bytes) {
    return std::unexpected(fmt::format("no user register at 0x{:X}", address));
  }
  lazy_now now;
  return peek_user(address, now);
}

tb_unit::result<void> tb_unit::poke(uint32_t address, uint32_t value) {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  settle(now);
  if (power_ != power::running) return std::unexpected("the unit is not running");
  if (address % 4 || address >= user_space_bytes) {
    return std::unexpected(fmt::format("no user register at 0x{:X}", address));
  }
  // Registers backed by the FIFO need their own cases, because a value stored in registers_ would
  // not be seen by peek_user.
  switch (address) {
    case reg_words_waiting:
      return std::unexpected("0x1484 follows the FIFO; fill it with zeda_sim_tb_fill");
    case reg_overflow:
      fifo_.set_overflow(value & 1);
      return {};
    case reg_pipeline:
      // Bit 0 is kept out of the array since the FIFO owns it; the next line hands it over.
      registers_[address / 4] = value & ~1u;
      fifo_.force_acquiring(value & 1, now);
      xdma_.reschedule(fifo_, now);
      return {};
    default:
      registers_[address / 4] = value;
      return {};
  }
}

tb_unit::result<uint32_t> tb_unit::xdma_peek(uint32_t address) {
  std::lock_guard lock(mutex_);
  settle(clock::now());
  if (power_ != power::running) return std::unexpected("the unit is not running");
  return xdma_.peek(address);
}

tb_unit::result<void> tb_unit::xdma_poke(uint32_t address, uint32_t value) {
  std::lock_guard lock(mutex_);
  settle(clock::now());
  if (power_ != power::running) return std::unexpected("the unit is not running");
  xdma_.poke(address, value);
  return {};
}

tb_unit::result<void> tb_unit::flash_read(uint32_t address, uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  if (length && !data) return std::unexpected("no buffer");
  auto bytes = flash_.bytes();
  // Works in any power state and wraps at the end of the flash: 4 bytes from 0xFFFFFE come from
  // 0xFFFFFE, 0xFFFFFF, 0 and 1.
  for (size_t i = 0; i < length; ++i) data[i] = bytes[(address + i) % flash_bytes];
  return {};
}

tb_unit::result<void> tb_unit::flash_write(uint32_t address, const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  if (length && !data) return std::unexpected("no data");
  auto bytes = flash_.bytes();
  // Stores bytes directly, without write enable, erase or the AND of a page program. The running
  // image is a decoded copy, so a change to it shows after the next boot.
  for (size_t i = 0; i < length; ++i) bytes[(address + i) % flash_bytes] = data[i];
  return {};
}

std::vector<uint32_t> tb_unit::pipe_words(uint32_t pipe) {
  std::lock_guard lock(mutex_);
  // pipe must be 0x81, 0x83, 0x85 or 0x87, which is not checked here; 0x85 gives index 2.
  return pipes_[(pipe - 0x81) / 2];
}

std::vector<std::pair<uint32_t, uint32_t>> tb_unit::pulses() {
  std::lock_guard lock(mutex_);
  return pulses_;
}

void tb_unit::clear_records() {
  std::lock_guard lock(mutex_);
  pipes_ = {};
  pulses_.clear();
}

data_fifo::state tb_unit::data_state() {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  settle(now);
  // Accounts for the time since the last look, so the snapshot is current.
  fifo_.advance(now);
  return fifo_.snapshot();
}

void tb_unit::set_rate(bool max, double rate) {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  settle(now);
  fifo_.set_rate(max, rate, now);
  xdma_.reschedule(fifo_, now);
}

void tb_unit::fill(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  settle(now);
  // Brings the FIFO up to the present before adding data, so the fill comes on top of what has
  // accumulated by now. As at power-up, bytes beyond a multiple of 8 are dropped.
  fifo_.advance(now);
  fifo_.generate(bytes / 8);
  xdma_.reschedule(fifo_, now);
}

std::shared_ptr<fault> tb_unit::add_fault(const fault_spec& spec) {
  std::lock_guard lock(mutex_);
  return faults_.add(spec);
}

void tb_unit::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::string tb_unit::state_json() {
  std::lock_guard lock(mutex_);
  auto now = clock::now();
  settle(now);
  // Repeats the rule of listed(), which takes the lock itself, while the lock is already held
  // here.
  bool listed =
      power_ == power::running || (power_ == power::reconfiguring &&
                                   now < iprog_at_ + std::chrono::milliseconds(config_.leave_ms));
  auto data = fifo_.snapshot();
  auto faults = nlohmann::json::array();
  for (const auto& f : faults_.all()) {
    if (!f->active) continue;
    faults.push_back(
        {{"handle", f->handle}, {"op", fault_op_name(f->spec.op)}, {"hits", f->hits.load()}});
  }
  auto open =
      std::ranges::count_if(connections_, [&](auto& c) { return c.second == incarnation_; });
  nlohmann::json state{{"listed", listed},
                       {"running", power_ == power::running},
                       {"image", address_text(image_address_)},
                       {"kind", np_firmware() ? "np" : "normal"},
                       {"status_text", np_firmware() ? "" : image_.status_text},
                       {"boots", boots_},
                       {"wbstar", address_text(port_.wbstar())},
                       {"acquiring", data.acquiring},
                       {"overflow", data.overflow},
                       {"fifo_bytes", data.fifo_bytes},
                       {"produced_words", data.produced_words},
                       {"lost_words", data.lost_words},
                       {"delivered_bytes", data.delivered_bytes},
                       {"connections", open},
                       {"prepared", xdma_.prepared()},
                       {"armed", xdma_.armed()},
                       {"faults", faults}};
  return state.dump();
}

}  // namespace zeda::sim
