// Strict reading of the world configuration: typed values, unknown fields refused, and every
// error naming the field by its path ("thunderbolt.services[1].unit.data.rate").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zeda::sim {

using json = nlohmann::json;

struct config_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& path, std::string_view message);

std::string member_path(const std::string& path, std::string_view key);
std::string element_path(const std::string& path, size_t index);

// Reads the members of one object; finish() refuses the members that were never asked for.
class object_reader {
 public:
  object_reader(const json& value, std::string path);
  // The member or nullptr when it is absent.
  const json* get(std::string_view key);
  std::string path(std::string_view key) const { return member_path(path_, key); }
  const std::string& path() const { return path_; }
  void finish() const;

 private:
  const json& value_;
  std::string path_;
  std::set<std::string, std::less<>> used_;
};

bool read_bool(const json& value, const std::string& path);
// Integers as JSON numbers or as texts in C notation ("0x1484", "12").
uint64_t read_unsigned(const json& value, const std::string& path, uint64_t max);
uint32_t read_u32(const json& value, const std::string& path);
// An IOReturn or error code: unsigned 32-bit patterns and negative 32-bit numbers both count.
int32_t read_code(const json& value, const std::string& path);
double read_number(const json& value, const std::string& path);
std::string read_string(const json& value, const std::string& path);
// Parses a key such as "0x300000" of an address map.
uint32_t read_address_key(std::string_view key, const std::string& path);

}  // namespace zeda::sim
