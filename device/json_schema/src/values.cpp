#include "values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zeda::json_schema::detail {
namespace {

using nlohmann::json;

// An integer as sign and magnitude, wide enough for every int64 and every uint64.
struct integer {
  bool negative;
  std::uint64_t magnitude;
};

integer as_integer(const json& number) {
  if (number.is_number_unsigned()) return {false, number.get<std::uint64_t>()};
  const auto value = number.get<std::int64_t>();
  const auto bits = static_cast<std::uint64_t>(value);
  return value < 0 ? integer{true, ~bits + 1} : integer{false, bits};
}

std::strong_ordering compare(integer a, integer b) {
  if (a.negative != b.negative) {
    return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.negative ? b.magnitude <=> a.magnitude : a.magnitude <=> b.magnitude;
}

std::partial_ordering compare(integer a, double b) {
  constexpr double two_to_64 = 18446744073709551616.0;
  if (std::isnan(b)) return std::partial_ordering::unordered;
  if (b >= two_to_64) return std::partial_ordering::less;
  if (b <= -two_to_64) return std::partial_ordering::greater;
  // The whole part of b is exact and fits an integer; its fraction breaks a tie.
  const double whole = std::trunc(b);
  const integer whole_part{whole < 0, static_cast<std::uint64_t>(std::fabs(whole))};
  if (const auto order = compare(a, whole_part); order != 0) return order;
  return 0.0 <=> (b - whole);
}

}  // namespace

std::partial_ordering compare_numbers(const json& a, const json& b) {
  const bool a_integer = !a.is_number_float();
  const bool b_integer = !b.is_number_float();
  if (a_integer && b_integer) return compare(as_integer(a), as_integer(b));
  if (a_integer) return compare(as_integer(a), b.get<double>());
  if (b_integer) return 0 <=> compare(as_integer(b), a.get<double>());
  return a.get<double>() <=> b.get<double>();
}

bool equal_values(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_values(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !equal_values(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool is_integral(const json& number) {
  if (!number.is_number_float()) return number.is_number();
  const double value = number.get<double>();
  return std::isfinite(value) && std::trunc(value) == value;
}

bool nests_deeper_than(const json& value, std::size_t levels) {
  struct pending {
    const json* value;
    std::size_t level;  // of the arrays and objects that hold it
  };
  std::vector<pending> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [current, level] = stack.back();
    stack.pop_back();
    if (!current->is_structured()) continue;
    if (level + 1 > levels) return true;
    for (const auto& element : *current) stack.push_back({&element, level + 1});
  }
  return false;
}

bool is_multiple_of(const json& value, const json& divisor) {
  if (!value.is_number_float() && !divisor.is_number_float()) {
    const auto d = as_integer(divisor).magnitude;
    return d != 0 && as_integer(value).magnitude % d == 0;
  }
  const double x = value.get<double>();
  if (x == 0) return true;
  const double quotient = x / divisor.get<double>();
  // Beyond the range of doubles every quotient is a whole number anyway.
  if (std::isinf(quotient)) return true;
  // Decimal divisors such as 0.0001 have no exact binary form: allow a few units of rounding.
  const double error = std::fabs(quotient - std::round(quotient));
  return error <= std::fabs(quotient) * 4 * std::numeric_limits<double>::epsilon();
}

}  // namespace zeda::json_schema::detail
