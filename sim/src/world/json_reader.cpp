/*
 * Reads typed values out of parsed JSON and throws config_error, with the path of the field, at
 * the first value that does not fit. object_reader remembers the keys passed to get(), and
 * finish() compares the members with them, so it belongs after the last get(). Unsigned integers
 * pass through read_unsigned, which checks the upper limit before a caller narrows the result.
 */
#include "json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>

namespace zeda::sim {

void fail(const std::string& path, std::string_view message) {
  throw config_error(path.empty() ? std::string(message) : fmt::format("{}: {}", path, message));
}

std::string member_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string element_path(const std::string& path, size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// Keeps a reference to the value, so the JSON has to outlive the reader and the pointers from
// get().
object_reader::object_reader(const json& value, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) fail(path_, "expected an object");
}

const json* object_reader::get(std::string_view key) {
  used_.emplace(key);
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

void object_reader::finish() const {
  for (const auto& [key, member] : value_.items()) {
    if (!used_.contains(key)) fail(member_path(path_, key), "unknown field");
  }
}

bool read_bool(const json& value, const std::string& path) {
  if (!value.is_boolean()) fail(path, "expected true or false");
  return value.get<bool>();
}

namespace {

std::optional<uint64_t> parse_unsigned_text(std::string_view text) {
  int base = 10;
  // "0x1484" gives 5252. A bare "0x" stays decimal and fails at the x, and a leading zero does not
  // mean octal: "010" gives 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t result = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result, base);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // "12ab". A number beyond 64 bits sets the error.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return {};
  return result;
}

}  // namespace

uint64_t read_unsigned(const json& value, const std::string& path, uint64_t max) {
  std::optional<uint64_t> result;
  // is_number_integer() holds for unsigned numbers too, so this test has to come first, or 12
  // would be refused as negative.
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    fail(path, "expected a number of at least 0");
  } else if (value.is_string()) {
    result = parse_unsigned_text(value.get_ref<const std::string&>());
    if (!result) fail(path, "expected a number such as 12 or \"0x1484\"");
  } else {
    fail(path, "expected a number");
  }
  if (*result > max) fail(path, fmt::format("expected a number of at most {}", max));
  return *result;
}

uint32_t read_u32(const json& value, const std::string& path) {
  return static_cast<uint32_t>(read_unsigned(value, path, std::numeric_limits<uint32_t>::max()));
}

int32_t read_code(const json& value, const std::string& path) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto number = value.get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min()) fail(path, "expected a 32-bit code");
    return static_cast<int32_t>(number);
  }
  // Values above the signed range wrap, so 4294967295 and -1 give the same code. Negative numbers
  // are accepted only as JSON numbers, not as texts.
  return static_cast<int32_t>(read_u32(value, path));
}

double read_number(const json& value, const std::string& path) {
  if (!value.is_number()) fail(path, "expected a number");
  return value.get<double>();
}

std::string read_string(const json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "expected a text");
  return value.get<std::string>();
}

uint32_t read_address_key(std::string_view key, const std::string& path) {
  auto result = parse_unsigned_text(key);
  if (!result || *result > std::numeric_limits<uint32_t>::max()) {
    fail(path, "expected an address such as \"0x300000\"");
  }
  return static_cast<uint32_t>(*result);
}

}  // namespace zeda::sim
