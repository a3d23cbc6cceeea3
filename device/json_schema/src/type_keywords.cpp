// "type", "enum" and "const": the keywords that apply to a value of any type.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "keywords.hpp"
#include "values.hpp"

namespace zeda::json_schema::detail {
namespace {

// The position of a name is its bit number in the mask of type_keyword: "null" is 1, "string" is
// 32, "integer" is 64.
constexpr std::array<std::string_view, 7> type_names = {"null",   "boolean", "object", "array",
                                                        "number", "string",  "integer"};

// Zero is never the bit of a type, so it can stand for an unknown name.
unsigned type_bit(std::string_view name) {
  for (std::size_t i = 0; i < type_names.size(); ++i) {
    if (type_names[i] == name) return 1U << i;
  }
  return 0;
}

class type_keyword final : public keyword {
 public:
  explicit type_keyword(unsigned allowed) : allowed_(allowed) {}

  step check(validation&, const place& at, const json& instance) const override {
    if (!allows(instance)) return fail(at, instance, "unexpected instance type");
    return {};
  }

 private:
  bool has(std::string_view name) const { return (allowed_ & type_bit(name)) != 0; }

  // Tells whether one of the allowed names covers the instance; one value can be covered by two
  // names, as 1 is by "number" and "integer".
  bool allows(const json& instance) const {
    switch (instance.type()) {
      case json::value_t::null:
        return has("null");
      case json::value_t::boolean:
        return has("boolean");
      case json::value_t::object:
        return has("object");
      case json::value_t::array:
        return has("array");
      case json::value_t::string:
        return has("string");
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        // The parser's choice of signed or unsigned storage makes no difference here.
        return has("number") || has("integer");
      case json::value_t::number_float:
        // A number with a zero fractional part, such as 1.0, counts as an integer.
        return has("number") || (has("integer") && is_integral(instance));
      // Binary and discarded values have no JSON Schema type name, so they fail whichever types
      // are allowed.
      default:
        return false;
    }
  }

  unsigned allowed_;
};

// With both keywords present an instance has to pass both, and a miss in "enum" is reported first.
class value_keyword final : public keyword {
 public:
  value_keyword(std::optional<json> allowed, std::optional<json> constant)
      : enum_(std::move(allowed)), const_(std::move(constant)) {}

  step check(validation&, const place& at, const json& instance) const override {
    // equal_values compares numbers by value across storage types, so 1.0 is found in [1, 2]. An
    // empty "enum" matches nothing and fails every instance.
    if (enum_ &&
        std::ranges::none_of(*enum_, [&](const json& v) { return equal_values(v, instance); })) {
      return fail(at, instance, "instance not found in required enum");
    }
    if (const_ && !equal_values(*const_, instance)) return fail(at, instance, "instance not const");
    return {};
  }

 private:
  std::optional<json> enum_;
  // An optional around the value keeps "const": null, which holds a JSON null, apart from a schema
  // without "const".
  std::optional<json> const_;
};

}  // namespace

keyword_ptr make_type_keyword(const json& schema, const pointer& location) {
  const json* type = member(schema, "type");
  if (type == nullptr) return nullptr;
  // A single name becomes an array of one, so that the loop below handles both forms.
  const json names = type->is_array() ? *type : json::array({*type});
  unsigned allowed = 0;
  for (const auto& name : names) {
    // An element that is not a string gets the same zero as an unknown name and ends in the same
    // error. ["string", "null"] gives 32 | 1 = 33; a repeated name changes nothing.
    const unsigned bit = name.is_string() ? type_bit(name.get<std::string>()) : 0;
    if (bit == 0) schema_error(location, "\"type\" names no type: " + name.dump());
    allowed |= bit;
  }
  return std::make_unique<type_keyword>(allowed);
}

keyword_ptr make_value_keyword(const json& schema, const pointer& location) {
  std::optional<json> allowed;
  std::optional<json> constant;
  if (const json* values = member(schema, "enum")) {
    if (!values->is_array()) schema_error(location, "\"enum\" must be an array");
    // The values are copied, so the check does not depend on the schema document staying alive.
    allowed = *values;
  }
  // The test is on the pointer, not on the value: "const": null or false still sets the constant.
  if (const json* value = member(schema, "const")) constant = *value;
  if (!allowed && !constant) return nullptr;
  return std::make_unique<value_keyword>(std::move(allowed), std::move(constant));
}

}  // namespace zeda::json_schema::detail
