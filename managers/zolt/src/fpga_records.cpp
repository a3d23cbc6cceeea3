// Reading and parsing the identity record, the status text and the Neuropixels firmware's report.
#include "fpga_records.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>

namespace {

// The top 16 bits of this register must equal np_signature; the low 16 bits carry the two counts
// and the model.
constexpr unsigned int np_signature_register = 0x208;
constexpr unsigned int np_build_register = 0x008;  // USR_ACCESS layout
constexpr unsigned int np_serial_register = 0x1600;
constexpr unsigned int np_signature = 0x4E50;
constexpr unsigned int identity_base = 0x1800;
constexpr unsigned int status_registers = 256;

// Unpacks, from the low bits up, 6 bits each of seconds and minutes, 5 of hours, 6 of years since
// 2000, 4 of month and 5 of day. For example, 0x7B30DB5E gives "2024-06-15 13:45:30".
std::string build_time_text(unsigned int t) {
  return fmt::format("{:4d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", ((t >> 17) & 0x3F) + 2000,
                     (t >> 23) & 0xF, (t >> 27) & 0x1F, (t >> 12) & 0x1F, (t >> 6) & 0x3F,
                     t & 0x3F);
}

}  // namespace

namespace zeda {

std::optional<NP_Info> get_np_info(handler& h) {
  unsigned int signature = read_register(h, np_signature_register);
  // Nothing else is read until the signature matches. 0x4E500241 passes and decodes to np_count 4,
  // rhd_count 2 and model "Nol 2".
  if ((signature >> 16) != np_signature) return std::nullopt;
  unsigned int build = read_register(h, np_build_register);
  unsigned int serial = read_register(h, np_serial_register);
  return NP_Info{static_cast<int>((signature >> 4) & 0xF), static_cast<int>((signature >> 8) & 0xF),
                 serial, (signature & 0xF) == 1 ? "Nol 2" : "Brev 2", build_time_text(build)};
}

}  // namespace zeda

identity_record read_identity_record(handler& h) {
  identity_record record{};
  for (unsigned int i = 0; i < record.size(); ++i) {
    // Registers are 4 bytes apart, so the 32 words span 0x1800 to 0x187C.
    record[i] = read_register(h, identity_base + 4 * i);
  }
  return record;
}

std::optional<status_map> read_status(handler& h) {
  try {
    std::string text;
    text.reserve(status_registers);
    for (unsigned int i = 0; i < status_registers; ++i) {
      // Each register carries one character, in its low byte.
      text.push_back(static_cast<char>(read_register(h, 4 * i) & 0xFF));
    }
    // Without a NUL, all 256 characters are parsed.
    if (auto end = text.find('\0'); end != std::string::npos) text.resize(end);

    status_map status;
    std::string_view rest = text;
    while (!rest.empty()) {
      auto line_end = rest.find('\n');
      std::string_view line = rest.substr(0, line_end);
      rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 1);
      // A blank or malformed line ends the parsing, but the pairs found so far are still returned.
      if (line.size() < 2) break;
      auto separator = line.find(": ");
      if (separator == std::string_view::npos) break;
      std::string key(line.substr(0, separator));
      std::string value(line.substr(separator + 2));
      if (key == "Target") {
        key = "Mode";
      } else if (key == "Git") {
        key = "Version";
        // "Git: 1a2b - x" is stored as Version = "1a2b".
        if (auto suffix = value.find(" -"); suffix != std::string::npos) value.resize(suffix);
      }
      // A repeated key keeps its last value.
      status[std::move(key)] = std::move(value);
    }
    return status;
  } catch (const std::exception& e) {
    spdlog::error("Cannot Get Status: {}", e.what());
    return std::nullopt;
  }
}

std::string get_info_text(const std::uint8_t* field) {
  std::string text;
  // The bound of 8 lets a full field go without a NUL. Unprintable bytes are skipped and do not
  // end the text.
  for (int i = 0; i < 8 && field[i] != 0; ++i) {
    if (field[i] >= 0x20 && field[i] <= 0x7E) text.push_back(static_cast<char>(field[i]));
  }
  return text;
}

std::string json_escape(std::string_view text) {
  // The replace handler keeps dump from throwing on invalid UTF-8.
  std::string quoted = nlohmann::json(std::string(text))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // dump puts quotes around the string; they are cut off here.
  return quoted.substr(1, quoted.size() - 2);
}
