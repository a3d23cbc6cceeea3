// "multipleOf" and the bounds of numbers, compared exactly (see values.hpp).
#include <optional>

#include "keywords.hpp"
#include "values.hpp"

namespace zeda::json_schema::detail {
namespace {

// The bounds as given in the schema, empty where a keyword is absent. The order of the fields
// matters: `make_numeric_keyword` fills them and `check` unpacks them by position, and as all have
// the same type, a swap would still compile.
struct numeric_limits {
  std::optional<json> multiple_of;
  std::optional<json> maximum;
  std::optional<json> exclusive_maximum;
  std::optional<json> minimum;
  std::optional<json> exclusive_minimum;
};

class numeric_keyword final : public keyword {
 public:
  explicit numeric_keyword(numeric_limits limits) : limits_(std::move(limits)) {}

  // Values that are not numbers pass. The first limit broken is the one reported.
  step check(validation&, const place& at, const json& instance) const override {
    if (!instance.is_number()) return {};
    const auto& [multiple_of, maximum, exclusive_maximum, minimum, exclusive_minimum] = limits_;
    // The divisor is above 0 here, as the builder rejects any other.
    if (multiple_of && !is_multiple_of(instance, *multiple_of)) {
      return fail(at, instance, "instance is not a multiple of " + multiple_of->dump());
    }
    // The plain bounds admit the limit itself and the exclusive ones do not: with a limit of 5,
    // the value 5 compares as 0 and passes here but fails below. If both kinds are given, both
    // must hold, so with "maximum" 10 and "exclusiveMaximum" 8 the value 9 is refused.
    if (maximum && compare_numbers(instance, *maximum) > 0) {
      return fail(at, instance, "instance exceeds maximum of " + maximum->dump());
    }
    if (exclusive_maximum && compare_numbers(instance, *exclusive_maximum) >= 0) {
      return fail(at, instance,
                  "instance exceeds or equals maximum of " + exclusive_maximum->dump());
    }
    if (minimum && compare_numbers(instance, *minimum) < 0) {
      return fail(at, instance, "instance is below minimum of " + minimum->dump());
    }
    if (exclusive_minimum && compare_numbers(instance, *exclusive_minimum) <= 0) {
      return fail(at, instance,
                  "instance is below or equals minimum of " + exclusive_minimum->dump());
    }
    return {};
  }

 private:
  numeric_limits limits_;
};

// Gives a copy of the number, or nothing if the keyword is absent; a value of another type is a
// schema error.
std::optional<json> number_keyword(const json& schema, const pointer& location,
                                   const char* keyword) {
  const json* value = member(schema, keyword);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) {
    schema_error(location, std::string("\"") + keyword + "\" must be a number");
  }
  return *value;
}

}  // namespace

keyword_ptr make_numeric_keyword(const json& schema, const pointer& location) {
  numeric_limits limits{number_keyword(schema, location, "multipleOf"),
                        number_keyword(schema, location, "maximum"),
                        number_keyword(schema, location, "exclusiveMaximum"),
                        number_keyword(schema, location, "minimum"),
                        number_keyword(schema, location, "exclusiveMinimum")};
  // Refuses 0 as well as negative numbers.
  if (limits.multiple_of && !(compare_numbers(*limits.multiple_of, 0) > 0)) {
    schema_error(location, "\"multipleOf\" must be greater than 0");
  }
  // Null tells `compiler::build` to add no check to the node.
  if (!limits.multiple_of && !limits.maximum && !limits.exclusive_maximum && !limits.minimum &&
      !limits.exclusive_minimum) {
    return nullptr;
  }
  return std::make_unique<numeric_keyword>(std::move(limits));
}

}  // namespace zeda::json_schema::detail
