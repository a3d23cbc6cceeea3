#include "values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zeda::json_schema::detail {
namespace {

using nlohmann::json;

// An integer as sign and magnitude, wide enough for every int64 and every uint64.
struct integer {
  // Zero must never be marked negative, or two zeros would compare as different.
  bool negative;
  std::uint64_t magnitude;
};

integer as_integer(const json& number) {
  // Asked first because a value above the int64 maximum would not survive the signed read below.
  if (number.is_number_unsigned()) return {false, number.get<std::uint64_t>()};
  const auto value = number.get<std::int64_t>();
  const auto bits = static_cast<std::uint64_t>(value);
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has no
  // int64 form.
  return value < 0 ? integer{true, ~bits + 1} : integer{false, bits};
}

std::strong_ordering compare(integer a, integer b) {
  if (a.negative != b.negative) {
    return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Among negative numbers the larger magnitude is the smaller number, so the operands are
  // swapped: -5 against -3 compares 3 with 5 and gives less.
  return a.negative ? b.magnitude <=> a.magnitude : a.magnitude <=> b.magnitude;
}

// Converting the integer to double instead would round it: 2^53 + 1 would then equal 2^53.
std::partial_ordering compare(integer a, double b) {
  constexpr double two_to_64 = 18446744073709551616.0;
  // The order of these checks matters: NaN would slip past both range checks, and they in turn
  // catch the infinities and keep the cast below within uint64.
  if (std::isnan(b)) return std::partial_ordering::unordered;
  if (b >= two_to_64) return std::partial_ordering::less;
  if (b <= -two_to_64) return std::partial_ordering::greater;
  // The whole part of b is exact and fits an integer; its fraction breaks a tie.
  const double whole = std::trunc(b);
  const integer whole_part{whole < 0, static_cast<std::uint64_t>(std::fabs(whole))};
  if (const auto order = compare(a, whole_part); order != 0) return order;
  // Reached when the whole parts are equal. For 3 against 3.5 the fraction 0.5 makes the integer
  // less; for -3 against -3.5 the fraction -0.5 makes it greater.
  return 0.0 <=> (b - whole);
}

// Kinds of values in the order of compare_values; the three number types are one kind.
int kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return 0;
    case json::value_t::boolean:
      return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return 2;
    case json::value_t::string:
      return 3;
    case json::value_t::array:
      return 4;
    case json::value_t::object:
      return 5;
    default:
      return 6;
  }
}

bool is_nan(const json& number) {
  return number.is_number_float() && std::isnan(number.get<double>());
}

// A decimal number `digits` * 10^`exponent`, its digits without trailing zeros (zero is 0 * 10^0).
struct decimal {
  std::uint64_t digits;
  int exponent;
};

// Gives each number one form, which is_multiple_of relies on: 1200 becomes 12 * 10^2. Zero returns
// early because it divides by 10 without end.
decimal normalized(std::uint64_t digits, int exponent) {
  if (digits == 0) return {0, 0};
  for (; digits % 10 == 0; digits /= 10) ++exponent;
  return {digits, exponent};
}

// The magnitude of a number as a decimal; a double as its shortest round-trip form, which has at
// most 17 digits. Empty for infinities and NaN.
std::optional<decimal> magnitude_as_decimal(const json& number) {
  // The sign is dropped, since it has no bearing on whether one number divides another.
  if (!number.is_number_float()) return normalized(as_integer(number).magnitude, 0);
  const double value = std::fabs(number.get<double>());
  if (!std::isfinite(value)) return std::nullopt;
  std::array<char, 32> text{};
  const auto written =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
  // "d[.ddd]e[+-]xx"
  std::uint64_t digits = 0;
  // Each digit after the point lowers the exponent by one. 12.5 is written "1.25e+01", which gives
  // digits 125 and exponent -2, and adding the power 1 makes it 125 * 10^-1.
  int exponent = 0;
  bool fraction = false;
  const char* at = text.data();
  for (; at != written.ptr && *at != 'e'; ++at) {
    if (*at == '.') {
      fraction = true;
      continue;
    }
    digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
    if (fraction) --exponent;
  }
  if (at != written.ptr) ++at;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  if (at != written.ptr && *at == '+') ++at;
  int power = 0;
  std::from_chars(at, written.ptr, power);
  return normalized(digits, exponent + power);
}

// Holds a remainder times ten: the remainder can be close to 2^64, so the product would overflow
// 64 bits.
__extension__ typedef unsigned __int128 wide;

}  // namespace

// Both arguments must be numbers. Only a pair of doubles is compared as doubles; the other pairs
// take the exact integer paths. The result is unordered when either side is NaN.
std::partial_ordering compare_numbers(const json& a, const json& b) {
  const bool a_integer = !a.is_number_float();
  const bool b_integer = !b.is_number_float();
  if (a_integer && b_integer) return compare(as_integer(a), as_integer(b));
  if (a_integer) return compare(as_integer(a), b.get<double>());
  // The operands are passed the other way round, and comparing 0 with the result turns the order
  // back.
  if (b_integer) return 0 <=> compare(as_integer(b), a.get<double>());
  return a.get<double>() <=> b.get<double>();
}

namespace {

// compare_numbers made total: NaN after every number.
std::weak_ordering compare_number_values(const json& a, const json& b) {
  const auto order = compare_numbers(a, b);
  if (order == std::partial_ordering::less) return std::weak_ordering::less;
  if (order == std::partial_ordering::greater) return std::weak_ordering::greater;
  if (order == std::partial_ordering::equivalent) return std::weak_ordering::equivalent;
  // Only NaN leads here. Since false sorts before true, a number comes before NaN, and two NaN
  // values are equivalent, so a NaN equals itself in equal_values.
  return is_nan(a) <=> is_nan(b);
}

}  // namespace

// Recurses once per level of nesting, so the depth of the values must be bounded beforehand, as
// nests_deeper_than allows.
std::weak_ordering compare_values(const json& a, const json& b) {
  // Past this line both values are of the same kind, so switching on the type of a alone is
  // enough, even when one number is an integer and the other a double.
  if (const auto order = kind(a) <=> kind(b); order != 0) return order;
  switch (a.type()) {
    case json::value_t::null:
      return std::weak_ordering::equivalent;
    case json::value_t::boolean:
      return a.get<bool>() <=> b.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return compare_number_values(a, b);
    case json::value_t::string:
      return a.get_ref<const std::string&>() <=> b.get_ref<const std::string&>();
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (const auto order = compare_values(x[i], y[i]); order != 0) return order;
      }
      // With equal leading elements the shorter array comes first: [1] before [1, 0].
      return x.size() <=> y.size();
    }
    case json::value_t::object: {
      // Both maps iterate in name order.
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      for (auto i = x.begin(), j = y.begin(); i != x.end() && j != y.end(); ++i, ++j) {
        // Names are compared before values at each position, so {"a": 2} comes before {"b": 1}.
        if (const auto order = i->first <=> j->first; order != 0) return order;
        if (const auto order = compare_values(i->second, j->second); order != 0) return order;
      }
      return x.size() <=> y.size();
    }
    default:
      if (a == b) return std::weak_ordering::equivalent;
      return a < b ? std::weak_ordering::less : std::weak_ordering::greater;
  }
}

bool equal_values(const json& a, const json& b) { return compare_values(a, b) == 0; }

bool is_integral(const json& number) {
  if (!number.is_number_float()) return number.is_number();
  const double value = number.get<double>();
  // The finite check is needed because truncating an infinity gives the same infinity.
  return std::isfinite(value) && std::trunc(value) == value;
}

bool nests_deeper_than(const json& value, std::size_t levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  // The arrays and objects open on the way down, each at its next element: as many as the value
  // nests deep, however many elements it has.
  std::vector<std::pair<json::const_iterator, json::const_iterator>> open;
  open.emplace_back(value.cbegin(), value.cend());
  while (!open.empty()) {
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    const json& element = *next++;
    if (!element.is_structured()) continue;
    if (open.size() + 1 > levels) return true;
    open.emplace_back(element.cbegin(), element.cend());
  }
  return false;
}

// Works on the decimals as they are written, so 0.3 is a multiple of 0.1, which a division of
// doubles would miss.
bool is_multiple_of(const json& value, const json& divisor) {
  const auto x = magnitude_as_decimal(value);
  const auto d = magnitude_as_decimal(divisor);
  // Infinities, NaN and a zero divisor give false, even for a value of zero.
  if (!x || !d || d->digits == 0) return false;
  if (x->digits == 0) return true;
  // X 10^a / (D 10^b), X and D without trailing zeros: whole only when a >= b (else 10 would
  // divide X) and D divides X 10^(a-b).
  if (x->exponent < d->exponent) return false;
  wide remainder = x->digits % d->digits;
  // Multiplies by ten step by step and keeps only the remainder, since 10^(a-b) itself could be
  // far too large. For 1 and 0.25, that is 1 * 10^0 and 25 * 10^-2, the remainder goes 1, 10, 0,
  // so 1 is a multiple. A remainder of zero stays zero, which allows the early stop.
  for (int i = x->exponent - d->exponent; i > 0 && remainder != 0; --i) {
    remainder = remainder * 10 % d->digits;
  }
  return remainder == 0;
}

}  // namespace zeda::json_schema::detail
