// ZoltDevice bring-up: construction, FPGA initialisation, flush, and the status and identity texts.
#include "zolt_device.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "fpga_records.hpp"
#include "zolt_registers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zolt_registers;

// The firmware is relied upon to clear these bits; a stuck unit still must not hang its caller.
constexpr auto pipeline_stop_bound = 5s;
// Counted from the moment this wait starts, separately from the pipeline's bound, so an open that
// meets both conditions can take close to 10 s.
constexpr auto overflow_clear_bound = 5s;

// Splits each word least significant byte first, whatever the host's byte order: 0x76657242
// becomes the text "Brev" that fpga_init compares. The array has room for exactly 32 words, so the
// record must not be longer.
std::array<std::uint8_t, 128> record_bytes(const identity_record& record) {
  std::array<std::uint8_t, 128> bytes{};
  for (std::size_t i = 0; i < record.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      bytes[4 * i + b] = static_cast<std::uint8_t>(record[i] >> (8 * b));
    }
  }
  return bytes;
}

struct pipeline_state {
  unsigned int overflow;
  unsigned int running;
  unsigned int buffered_bytes;
};

// Three separate reads, so the values are not one snapshot. Bit 31 of the word register is not
// part of the count and drops out when the doubling wraps at 32 bits: 0x80000004 gives 8 bytes.
pipeline_state read_pipeline_state(handler& h) {
  unsigned int overflow = read_register(h, overflow_status);
  unsigned int running = read_register(h, pipeline_running);
  unsigned int words = read_register(h, words_waiting);
  return {overflow, running, static_cast<unsigned int>(words * 2u)};
}

// The registers are read even when debug logging is off, so the unit sees the same accesses at
// every log level.
void log_pipeline_status(handler& h) {
  auto state = read_pipeline_state(h);
  spdlog::debug("Pipeline status {} running {} buffer {}", state.overflow, state.running,
                state.buffered_bytes);
}

}  // namespace

bool Buffer::set_buffer_size(std::size_t n) {
  if (n < kept) return false;
  std::vector<std::uint8_t> storage(n, 0);
  // Relies on kept never exceeding bytes.size(). With 65536 bytes, 100 of them kept, and n = 1024,
  // offsets 65436 to 65535 land at 924 to 1023.
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(kept), bytes.end(),
            storage.end() - static_cast<std::ptrdiff_t>(kept));
  // Replaced last: if the allocation above throws, the old storage still holds the kept bytes.
  bytes = std::move(storage);
  return true;
}

ZoltDevice::ZoltDevice(std::string path) : device_path(path) {
  spdlog::debug("ZoltDevice::ZoltDevice {} {}", fmt::ptr(this), path);
  buffer = std::make_unique<Buffer>();
  buffer->bytes.assign(65536, 0);
  auto opened = ::open(path);
  if (!opened) throw std::runtime_error(opened.error());
  // The member must own the connection before fpga_init runs. A constructor that throws skips the
  // destructor but still destroys its finished members, and that closes the connection when
  // initialisation fails.
  driver = std::move(*opened);
  fpga_init();
}

ZoltDevice::~ZoltDevice() {
  spdlog::debug("ZoltDevice::~ZoltDevice() {}", fmt::ptr(this));
  buffer.reset();
  // device_path goes next, then the connection (if a reboot left one) through its deleter.
}

std::vector<std::string> ZoltDevice::list_devices() { return ::list_devices(); }

handler& ZoltDevice::connection() {
  if (!driver) throw std::runtime_error("ZoltDevice has no driver connection");
  return *driver;
}

void ZoltDevice::fpga_init() {
  handler& h = connection();
  // Returning here keeps all the register writes below away from this firmware.
  if (auto np = zeda::get_np_info(h)) {
    spdlog::info("Found NeuroPixel {}, skipping initialization.", np->build);
    return;
  }

  auto identity = record_bytes(read_identity_record(h));
  auto status = read_status(h);
  if (!status) throw std::runtime_error("Cannot Get Status");

  // The configuration word depends on the model; the bytes are compared as they stand.
  const std::uint8_t* model = identity.data() + 16;
  // Empty means the register is not written at all, as for a "Brev" unit whose mode is
  // "bootloader". That is different from writing 0, which other models get.
  std::optional<unsigned int> configuration;
  // Compares a prefix without a terminator: "Brevity" matches, "Bre" does not. Only this branch
  // needs the status to hold a mode.
  if (std::memcmp(model, "Brev", 4) == 0) {
    auto mode = status->find("Mode");
    if (mode == status->end()) throw std::out_of_range("unordered_map::at: key not found");
    if (mode->second == "rhd") {
      configuration = 0x55;
    } else if (mode->second == "rhs") {
      configuration = 0xFF;
    }
  } else if (std::memcmp(model, "Nol", 3) == 0 || std::memcmp(model, "Qiv", 3) == 0) {
    configuration = 0xFF;
  } else {
    configuration = 0x00;
  }
  if (configuration) write_register(h, configuration_word, *configuration);

  // Sampled before the writes below, after which the bit may already have dropped. The last branch
  // needs the earlier value to decide on a flush.
  const bool was_running = (read_register(h, pipeline_running) & 1) != 0;
  // Starts one register below wire-in 0x00 and includes the last one, which makes 33 writes from
  // 0x1400 to 0x1480.
  for (unsigned int r = below_wire_ins; r <= last_wire_in; r += 4) {
    write_register(h, r, 0);
  }
  // A pulse on bit 0 of wire-in 0x00, which ends at 0 like the other wire-ins.
  write_register(h, wire_in_base, 1);
  write_register(h, wire_in_base, 0);

  if (was_running) {
    spdlog::warn("pipeline was running");
    const auto start = std::chrono::steady_clock::now();
    while (read_register(h, pipeline_running) & 1) {
      // Checked only while the bit is still set, so a pipeline that stops late but before this
      // read is accepted.
      if (std::chrono::steady_clock::now() - start > pipeline_stop_bound) {
        spdlog::error("Pipeline did not stop");
        throw std::runtime_error("Pipeline did not stop");
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  for (unsigned int r = 0x2000; r <= 0x2054; r += 4) write_register(h, r, 0);
  write_register(h, overflow_clear, 0);
  log_pipeline_status(h);

  if (read_register(h, overflow_status) & 1) {
    spdlog::warn("Pipeline overflow detected, clearing...");
    // The clear bit is held at 1 while polling and must return to 0 on both ways out of the loop.
    write_register(h, overflow_clear, 1);
    const auto start = std::chrono::steady_clock::now();
    while (read_register(h, overflow_status) & 1) {
      if (std::chrono::steady_clock::now() - start > overflow_clear_bound) {
        // Lowered before throwing, so that a failed open does not leave the clear request standing
        // in the unit.
        write_register(h, overflow_clear, 0);
        spdlog::error("Pipeline overflow did not clear");
        throw std::runtime_error("Pipeline overflow did not clear");
      }
      auto state = read_pipeline_state(h);
      spdlog::debug("Pipeline overflow detected, clearing... wait ... {} {} {}", state.overflow,
                    state.running, state.buffered_bytes);
      std::this_thread::sleep_for(10ms);
    }
    write_register(h, overflow_clear, 0);
    (void)receive(h, 0);
  } else if (read_register(h, words_waiting) != 0 || was_running) {
    // A pipeline that had been running is drained even when the word count reads 0.
    spdlog::debug("Pipeline Clearing");
    // This chunk is missing from flush's total: with 196608 bytes waiting and 65536 taken per
    // receive, flush logs 131072.
    auto first = receive(h, 0);
    flush(0);
  }
  log_pipeline_status(h);
}

void ZoltDevice::flush(std::size_t chunk) {
  handler& h = connection();
  std::int64_t total = 0;
  for (;;) {
    auto received = receive(h, chunk);
    // A failed receive ends the loop just as an empty one does; the caller gets no error, only the
    // total so far in the trace log.
    if (!received) break;
    total += static_cast<std::int64_t>(received->second);
    if (received->second == 0) break;
  }
  // The kept bytes come before the dropped ones in the stream. Delivering them later would join
  // them to data that does not follow them. This happens after a failed receive too.
  buffer->kept = 0;
  spdlog::trace("Flushed Total {}", total);
}

namespace {

// A register read that the texts let through leaves with the same code and register, and a text
// that names them, since "bad access to std::expected" tells a host nothing.
template <typename Texts>
std::optional<std::string> naming_refused_reads(const char* failure, Texts texts) {
  try {
    return texts();
  } catch (const register_read_error& e) {
    throw register_read_error(e.address(), e.error(),
                              fmt::format("{}: register 0x{:X} read failed: 0x{:08X}", failure,
                                          e.address(), static_cast<std::uint32_t>(e.error())));
  }
}

std::optional<std::string> status_text(handler& h) {
  if (auto np = zeda::get_np_info(h)) {
    auto build = json_escape(np->build);
    // This firmware has one build text, which serves as the version too. Doubled braces are
    // literal braces to fmt.
    return fmt::format("{{\"Build\": \"{}\",\"Mode\": \"np\",\"Version\": \"{}\"}}", build, build);
  }
  auto status = read_status(h);
  if (!status) return std::nullopt;
  auto build = status->find("Build");
  auto mode = status->find("Mode");
  auto version = status->find("Version");
  // A status lacking any of the three keys counts as no status, so callers never get a partial
  // object.
  if (build == status->end() || mode == status->end() || version == status->end()) {
    return std::nullopt;
  }
  // Not guarded here: a refused read leaves as register_read_error, which naming_refused_reads
  // turns into a message naming register 0x101C.
  const bool expander = read_register(h, expander_id) == 0x81;
  return fmt::format("{{\"Build\": \"{}\",\"Mode\": \"{}\",\"Version\": \"{}\",\"Expander\": {}}}",
                     json_escape(build->second), json_escape(mode->second),
                     json_escape(version->second), expander);
}

std::optional<std::string> info_text(handler& h) {
  if (auto np = zeda::get_np_info(h)) {
    return fmt::format(
        "{{\"ZEDA Model\": \"{}\",\"Serial Number\": \"{:08X}\",\"RHD\": {},\"NP\": {} }}",
        json_escape(np->model), np->serial, np->rhd_count, np->np_count);
  }
  // Failures from here on are logged and give nullopt. The firmware check above lies outside, so a
  // refused read there reaches naming_refused_reads instead.
  try {
    auto record = read_identity_record(h);
    // Held in 64 bits because the high half is shifted left by 32 below, which a 32-bit value does
    // not allow.
    const std::uint64_t id_high = read_register(h, unit_id_high);
    const std::uint64_t id_low = read_register(h, unit_id_low);
    auto bytes = record_bytes(record);
    // The record stores counts in units of 128 here and 16 in the next line: a 8 becomes 1024, a 2
    // becomes 32.
    const auto rhd = static_cast<std::int32_t>(record[7] << 7);
    const auto rhs = static_cast<std::int32_t>(record[8] << 4);
    return fmt::format(
        "{{\"FPGA Vender\": \"{}\",\"Flash Memory\": \"{}\",\"ZEDA Model\": \"{}\",\"Serial "
        "Number\": \"{:08X}\",\"RHD\": {},\"RHS\": {},\"ID\": \"{:016X}\" }}",
        json_escape(get_info_text(bytes.data())), json_escape(get_info_text(bytes.data() + 8)),
        json_escape(get_info_text(bytes.data() + 16)), record[6], rhd, rhs,
        (id_high << 32) | id_low);
  } catch (const std::exception& e) {
    spdlog::error("Cannot Get Info: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ZoltDevice::get_status() {
  // connection() is called inside the lambda, but its std::runtime_error is not the type caught
  // there and passes through unchanged.
  return naming_refused_reads("Cannot Get Status", [this] { return status_text(connection()); });
}

std::optional<std::string> ZoltDevice::get_info() {
  return naming_refused_reads("Cannot Get Info", [this] { return info_text(connection()); });
}
