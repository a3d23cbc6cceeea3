// The identity record and the Neuropixels report as the unit's registers hold them, through
// get_info and get_status. Input words (little-endian): 0-31 the record (0x1800-0x187C), 32-33 the
// unit ID (0x1C00, 0x1C04), 34 the signature 0x208, 35 the build time 0x008, 36 the serial 0x1600.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver.hpp"
#include "unit_fixture.hpp"

namespace {

using unit_fixture::keys;

// A rendered text field: printable ASCII, at most 8 characters, taken in order from the field.
void check_field(const nlohmann::ordered_json& value, std::span<const std::uint8_t> field,
                 const std::string& info) {
  if (!value.is_string()) fail("a text field that is not a text", info);
  const auto text = value.get<std::string>();
  std::size_t at = 0;
  // `at` only moves forward, past bytes the rendering left out but not past a zero. With field
  // bytes 41 01 42 00, the text "AB" matches at 0, skips 01 and matches at 2. Each character uses
  // up one byte, so a text longer than the field fails.
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) fail("an unprintable character", info);
    while (at < field.size() && field[at] != static_cast<std::uint8_t>(c)) {
      if (field[at] == 0) fail("a character after the NUL", info);
      ++at;
    }
    if (at == field.size()) fail("a character not in the field", info);
    ++at;
  }
}

void check_np(std::uint32_t signature, std::uint32_t serial) {
  auto info = unit_fixture::device()->get_info();
  if (!info) fail("no information", "");
  auto parsed = unit_fixture::parse_object(*info);
  // ordered_json keeps members in text order, so their order is checked along with their names.
  if (keys(parsed) != std::vector<std::string>{"ZEDA Model", "Serial Number", "RHD", "NP"}) {
    fail("other members", *info);
  }
  // Signature 0x4E500321, for example, must give "Nol 2" for its low digit 1, NP 2 and RHD 3.
  if (parsed["ZEDA Model"] != ((signature & 0xF) == 1 ? "Nol 2" : "Brev 2") ||
      parsed["Serial Number"] != fmt::format("{:08X}", serial) ||
      parsed["RHD"] != ((signature >> 8) & 0xF) || parsed["NP"] != ((signature >> 4) & 0xF)) {
    fail("wrong values", *info);
  }
  auto status = unit_fixture::device()->get_status();
  if (!status) fail("no status", "");
  auto np_status = unit_fixture::parse_object(*status);
  if (np_status["Mode"] != "np" || np_status["Build"] != np_status["Version"]) {
    fail("wrong status", *status);
  }
}

}  // namespace

void fuzz_setup() { unit_fixture::open(); }

void fuzz_one(std::span<const std::uint8_t> input) {
  auto word = [&](std::size_t i) { return unit_fixture::word(input, i); };
  // Words past the end of a short input are 0, so each input rewrites all these registers and no
  // value carries over from the one before.
  for (std::uint32_t i = 0; i < 32; ++i) unit_fixture::poke(0x1800 + 4 * i, word(i));
  unit_fixture::poke(0x1C00, word(32));
  unit_fixture::poke(0x1C04, word(33));
  unit_fixture::poke(0x208, word(34));
  unit_fixture::poke(0x008, word(35));
  unit_fixture::poke(0x1600, word(36));

  // The upper half of the signature selects the report: with 0x4E50 there the other member set
  // applies, and the record is not compared.
  if ((word(34) >> 16) == 0x4E50) return check_np(word(34), word(36));

  auto info = unit_fixture::device()->get_info();
  if (!info) fail("no information", "");
  auto parsed = unit_fixture::parse_object(*info);
  if (keys(parsed) != std::vector<std::string>{"FPGA Vender", "Flash Memory", "ZEDA Model",
                                               "Serial Number", "RHD", "RHS", "ID"}) {
    fail("other members", *info);
  }
  std::uint8_t record[128];
  // Rebuilt from the words rather than taken from the input, which may be shorter than 128 bytes.
  // Byte 6 is bits 16-23 of word 1.
  for (std::size_t i = 0; i < sizeof record; ++i) {
    record[i] = static_cast<std::uint8_t>(word(i / 4) >> (8 * (i % 4)));
  }
  const std::span<const std::uint8_t> bytes(record);
  check_field(parsed["FPGA Vender"], bytes.subspan(0, 8), *info);
  check_field(parsed["Flash Memory"], bytes.subspan(8, 8), *info);
  check_field(parsed["ZEDA Model"], bytes.subspan(16, 8), *info);
  // The shifts drop high bits in 32-bit unsigned arithmetic before the result is read as signed:
  // word 7 = 0x01000000 becomes 0x80000000, so RHD must be -2147483648.
  if (parsed["Serial Number"] != fmt::format("{:08X}", word(6)) ||
      parsed["RHD"] != static_cast<std::int32_t>(word(7) << 7) ||
      parsed["RHS"] != static_cast<std::int32_t>(word(8) << 4) ||
      parsed["ID"] != fmt::format("{:08X}{:08X}", word(32), word(33))) {
    fail("wrong values", *info);
  }
}
