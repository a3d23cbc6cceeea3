// Exact comparison of JSON values: integers stay integers, and an integer and a double compare by
// their mathematical values rather than after a lossy conversion.
#pragma once

#include <compare>
#include <cstddef>
#include <nlohmann/json.hpp>

namespace zeda::json_schema::detail {

// Orders two numbers; unordered when one is NaN.
std::partial_ordering compare_numbers(const nlohmann::json& a, const nlohmann::json& b);

// A total order of JSON values in which numbers compare by value (1 equals 1.0): by kind (null,
// boolean, number, string, array, object), then by content; arrays and objects element by element
// (objects by their names in order). NaN, which JSON cannot hold, orders after every number.
std::weak_ordering compare_values(const nlohmann::json& a, const nlohmann::json& b);

// JSON equality with numbers compared by value, as "enum" and "const" need.
bool equal_values(const nlohmann::json& a, const nlohmann::json& b);

// A number without a fractional part, whatever its representation.
bool is_integral(const nlohmann::json& number);

// Whether arrays and objects in `value` nest more than `levels` deep; found without recursion, so
// that values too deep for recursive code (nlohmann's own copy and dump among it) can be refused.
bool nests_deeper_than(const nlohmann::json& value, std::size_t levels);

// Whether `value` is a multiple of the positive number `divisor`, decided exactly on the decimal
// numbers: integers as they are, a double as the shortest decimal that reads back as it (the way
// a JSON text writes it), so 0.3 is a multiple of 0.1 but 1e308 is none of 3.
bool is_multiple_of(const nlohmann::json& value, const nlohmann::json& divisor);

}  // namespace zeda::json_schema::detail
