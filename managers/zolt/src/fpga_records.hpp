// The records an FPGA keeps for the host: the identity record, the status text, and what the
// Neuropixels firmware reports about itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "driver_link.hpp"

namespace zeda {

struct NP_Info {
  int np_count;
  int rhd_count;
  std::uint32_t serial;
  std::string model;
  std::string build;
};

// Engaged only when the Neuropixels firmware runs; a refused read throws.
std::optional<NP_Info> get_np_info(handler& h);

}  // namespace zeda

using identity_record = std::array<std::uint32_t, 32>;
using status_map = std::unordered_map<std::string, std::string>;

identity_record read_identity_record(handler& h);

// The status text parsed into key and value; empty (and logged) when it cannot be read.
std::optional<status_map> read_status(handler& h);

// An 8-byte text field of the identity record: up to the first NUL, printable ASCII only.
std::string get_info_text(const std::uint8_t* field);

// `text` as the contents of a JSON string: quotes, backslashes and control characters escaped,
// invalid UTF-8 replaced. Plain printable text comes back unchanged.
std::string json_escape(std::string_view text);
