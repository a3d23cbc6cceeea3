// The keywords of objects: size, required members, the schemas of the members and their names,
// dependencies, and the defaults of "properties" for missing members.
#include <map>
#include <optional>
#include <vector>

#include "compiler.hpp"
#include "keywords.hpp"
#include "regex.hpp"

namespace zeda::json_schema::detail {
namespace {

// The pattern is compiled along with the schema, not anew for each instance.
struct pattern_property {
  regex pattern;
  const node* schema;
};

// A member that, when present, requires other members or the object to match a schema.
struct dependency {
  // The array form of a dependency fills `required` and leaves `schema` null; the schema form does
  // the reverse.
  std::string property;
  std::vector<std::string> required;
  const node* schema = nullptr;
};

// What the schema asks of an object; an empty optional, a null node or an empty container asks
// nothing.
struct object_rules {
  std::optional<std::size_t> max_properties;
  std::optional<std::size_t> min_properties;
  std::vector<std::string> required;
  const node* property_names = nullptr;
  std::map<std::string, const node*> properties;  // ordered by name, the order of the defaults
  std::vector<pattern_property> pattern_properties;
  const node* additional_properties = nullptr;
  std::vector<dependency> dependencies;
};

// Reports the first missing name in the order of the schema's list; an empty outcome means that
// all are present.
outcome missing_member(const std::vector<std::string>& required, const place& at,
                       const json& instance) {
  for (const auto& name : required) {
    if (!instance.contains(name)) {
      return fail(at, instance, "required property '" + name + "' not found in object");
    }
  }
  return {};
}

class object_keyword final : public keyword {
 public:
  explicit object_keyword(object_rules rules) : rules_(std::move(rules)) {}

  // Sizes and required members are decided without a coroutine, which starts only for an object
  // that passes them. Defaults do not help here: a missing required member fails even if its
  // schema has a default.
  step check(validation& state, const place& at, const json& instance) const override {
    if (!instance.is_object()) return {};
    if (rules_.max_properties && instance.size() > *rules_.max_properties) {
      return fail(at, instance, "too many properties");
    }
    if (rules_.min_properties && instance.size() < *rules_.min_properties) {
      return fail(at, instance, "too few properties");
    }
    if (auto error = missing_member(rules_.required, at, instance)) return error;
    return check_members(state, at, instance);
  }

 private:
  step check_members(validation& state, const place& at, const json& instance) const {
    for (const auto& [name, value] : instance.get_ref<const json::object_t&>()) {
      if (rules_.property_names != nullptr) {
        // The name is wrapped as a JSON string so that an ordinary schema node can validate it.
        const json name_value = name;
        if (auto error = co_await rules_.property_names->validate(state, at, name_value)) {
          error->own = name_value;  // the frame that holds the name ends here
          error->instance = &error->own;
          co_return error;
        }
      }
      const place member_at = at.member(name);
      // Set by "properties" and by every pattern that applies, to keep "additionalProperties" for
      // the rest. With a property "a" and the pattern "^x", the member "x1" counts as matched,
      // while "b" goes to "additionalProperties".
      bool matched = false;
      if (const auto property = rules_.properties.find(name); property != rules_.properties.end()) {
        matched = true;
        if (auto error = co_await property->second->validate(state, member_at, value)) {
          co_return error;
        }
      }
      // Patterns are tried even for a member found in "properties", and all that match must accept
      // the value.
      for (const auto& [pattern, schema] : rules_.pattern_properties) {
        const auto applies = pattern.search(name);
        // A search that gave up is neither a match nor a mismatch. It is refused rather than
        // failed, because logic keywords pass a refusal on as it is, whereas "not" or "anyOf"
        // could turn a failure into success.
        if (!applies) {
          co_return refuse(at, instance,
                           "regex pattern " + pattern.source() + " gave up on the property name '" +
                               name + "': " + applies.error());
        }
        if (!*applies) continue;
        matched = true;
        if (auto error = co_await schema->validate(state, member_at, value)) co_return error;
      }
      if (!matched && rules_.additional_properties != nullptr) {
        if (auto error = co_await rules_.additional_properties->validate(state, member_at, value)) {
          // Reported at the object, the member named in the message.
          error->path = at.path();
          error->instance = &instance;
          // `name` refers to the key inside the instance, not to a local copy, so the pointer
          // outlives this coroutine.
          error->around.push_back(&name);
          co_return error;
        }
      }
    }
    // Only objects that are present get defaults; a default object is added as it stands.
    for (const auto& [name, schema] : rules_.properties) {
      if (instance.contains(name)) continue;
      if (const json* value = schema->default_value) state.add_default(at, name, *value);
    }
    // Looks at the instance as given: a member that exists only as a default neither triggers a
    // dependency nor satisfies one.
    for (const auto& [property, required, schema] : rules_.dependencies) {
      if (!instance.contains(property)) continue;
      if (auto error = missing_member(required, at, instance)) co_return error;
      if (schema != nullptr) {
        // The schema applies to the whole object, not to the member that triggered it.
        if (auto error = co_await schema->validate(state, at, instance)) co_return error;
      }
    }
    co_return {};
  }

  object_rules rules_;
};

std::vector<std::string> names(const json& list, const pointer& location, const char* keyword) {
  if (!list.is_array()) schema_error(location, std::string("\"") + keyword + "\" must be an array");
  std::vector<std::string> result;
  for (const auto& name : list) {
    if (!name.is_string()) {
      schema_error(location, std::string("\"") + keyword + "\" must list member names");
    }
    result.push_back(name.get<std::string>());
  }
  return result;
}

// Returns its argument, so that a loop can check and iterate in one expression.
const json& object_of_schemas(const json& value, const pointer& location, const char* keyword) {
  if (!value.is_object()) {
    schema_error(location, std::string("\"") + keyword + "\" must be an object");
  }
  return value;
}

}  // namespace

keyword_ptr make_object_keyword(const json& schema, const pointer& location, compiler& subschemas) {
  object_rules rules;
  bool any = false;
  // Notes in `any` that a keyword is present, whatever its value, so "additionalProperties": false
  // and an empty "properties" count too.
  auto find = [&](const char* keyword) {
    const json* value = member(schema, keyword);
    any = any || value != nullptr;
    return value;
  };
  rules.max_properties = count_keyword(schema, location, "maxProperties");
  rules.min_properties = count_keyword(schema, location, "minProperties");
  // A plain assignment, which must stay ahead of the first `find` or it would wipe out what that
  // noted.
  any = rules.max_properties || rules.min_properties;
  if (const json* required = find("required")) {
    rules.required = names(*required, location, "required");
  }
  if (find("propertyNames")) {
    rules.property_names = subschemas.subschema(location / "propertyNames");
  }
  if (const json* properties = find("properties")) {
    for (const auto& property : object_of_schemas(*properties, location, "properties").items()) {
      rules.properties.emplace(property.key(),
                               subschemas.subschema(location / "properties" / property.key()));
    }
  }
  if (const json* patterns = find("patternProperties")) {
    for (const auto& property :
         object_of_schemas(*patterns, location, "patternProperties").items()) {
      // The braces evaluate from left to right, so the pattern is compiled before its subschema.
      rules.pattern_properties.push_back(
          {regex(property.key(), location),
           subschemas.subschema(location / "patternProperties" / property.key())});
    }
  }
  if (find("additionalProperties")) {
    rules.additional_properties = subschemas.subschema(location / "additionalProperties");
  }
  if (const json* dependencies = find("dependencies")) {
    for (const auto& entry : object_of_schemas(*dependencies, location, "dependencies").items()) {
      dependency rule{entry.key(), {}, nullptr};
      // Anything but an array is taken as a schema, and `compiler::build` rejects what is neither
      // an object nor a boolean.
      if (entry.value().is_array()) {
        // The member's name stands in for the keyword, so that an error message says which entry
        // is wrong.
        rule.required = names(entry.value(), location / "dependencies", entry.key().c_str());
      } else {
        rule.schema = subschemas.subschema(location / "dependencies" / entry.key());
      }
      rules.dependencies.push_back(std::move(rule));
    }
  }
  if (!any) return nullptr;
  return std::make_unique<object_keyword>(std::move(rules));
}

}  // namespace zeda::json_schema::detail
