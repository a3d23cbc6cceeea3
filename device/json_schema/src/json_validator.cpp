/*
 * Implements the public validator: a schema is compiled into a tree once, and each validation runs
 * an instance against that tree. The outcome is either one error passed to the handler or the
 * patch of defaults gathered on the way. Schema and instance are both measured for depth before
 * any code that recurses over them.
 */
#include <stdexcept>

#include "compiler.hpp"
#include "schema.hpp"
#include "values.hpp"
#include "zeda/json_schema.hpp"

namespace zeda::json_schema {

using nlohmann::json;

void throwing_error_handler::error(const json::json_pointer& at, const json& instance,
                                   const std::string& message) {
  // Neither a value too deep to print nor invalid UTF-8 may turn the report into another error.
  const auto value = detail::nests_deeper_than(instance, detail::max_nesting)
                         ? std::string(instance.is_array() ? "[...]" : "{...}")
                         : instance.dump(-1, ' ', false, json::error_handler_t::replace);
  throw std::invalid_argument("At " + at.to_string() + " of " + value + " - " + message + "\n");
}

json_validator::json_validator(schema_loader loader, format_checker format,
                               content_checker content) {
  // The callbacks are accepted only when empty, so a caller who relies on one learns of it at
  // construction.
  if (loader || format || content) {
    throw std::invalid_argument(
        "json_validator takes no schema loader, format checker or content checker");
  }
}

json_validator::json_validator(const json& schema, schema_loader loader, format_checker format,
                               content_checker content)
    : json_validator(std::move(loader), std::move(format), std::move(content)) {
  set_root_schema(schema);
}

// Defaulted here, after schema.hpp, because deleting a tree through its owning pointer needs the
// complete type. A validator that was moved from has no tree, and validating with it throws
// std::logic_error.
json_validator::json_validator(json_validator&&) noexcept = default;
json_validator& json_validator::operator=(json_validator&&) noexcept = default;
json_validator::~json_validator() = default;

void json_validator::set_root_schema(const json& schema) {
  if (detail::nests_deeper_than(schema, detail::max_nesting)) {
    detail::schema_error(
        json::json_pointer{},
        "the schema nests more than " + std::to_string(detail::max_nesting) + " levels deep");
  }
  // Assigned only once compiling has succeeded, so a schema that throws leaves the previous tree
  // in place.
  tree_ = std::make_unique<const detail::schema_tree>(detail::compiler(schema).compile());
}

// The handler throws, so an invalid instance leaves here as std::invalid_argument.
json json_validator::validate(const json& instance) const {
  throwing_error_handler handler;
  return validate(instance, handler);
}

json json_validator::validate(const json& instance, error_handler& handler) const {
  if (!tree_) throw std::logic_error("json_validator has no root schema");
  if (detail::nests_deeper_than(instance, detail::max_nesting)) {
    handler.error(
        json::json_pointer{}, instance,
        "instance nests more than " + std::to_string(detail::max_nesting) + " levels deep");
    // With a handler that returns, the caller gets an empty array; the handler, not the result,
    // tells of the failure.
    return json::array();
  }
  // The state of a run lives in this call and not in the validator, which is why validating can be
  // const.
  detail::validation state{tree_->nodes.size()};
  const detail::place root;
  if (const auto error = state.run(tree_->root->validate(state, root, instance))) {
    handler.error(error->at(), *error->instance, error->message());
    return json::array();
  }
  return state.take_patch();
}

}  // namespace zeda::json_schema
