// Exact comparison of JSON values: integers stay integers, and an integer and a double compare by
// their mathematical values rather than after a lossy conversion.
#pragma once

#include <compare>
#include <cstddef>
#include <nlohmann/json.hpp>

namespace zeda::json_schema::detail {

// Orders two numbers; unordered when one is NaN.
std::partial_ordering compare_numbers(const nlohmann::json& a, const nlohmann::json& b);

// JSON equality with numbers compared by value (1 equals 1.0), as "enum", "const" and
// "uniqueItems" need.
bool equal_values(const nlohmann::json& a, const nlohmann::json& b);

// A number without a fractional part, whatever its representation.
bool is_integral(const nlohmann::json& number);

// Whether arrays and objects in `value` nest more than `levels` deep; found without recursion, so
// that values too deep for recursive code (nlohmann's own copy and dump among it) can be refused.
bool nests_deeper_than(const nlohmann::json& value, std::size_t levels);

// Whether `value` is a multiple of the positive number `divisor`: exact for integers, within
// rounding for doubles.
bool is_multiple_of(const nlohmann::json& value, const nlohmann::json& divisor);

}  // namespace zeda::json_schema::detail
