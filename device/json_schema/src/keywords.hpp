// Builders of the keyword checks of a schema object, one per group of related keywords; each
// gives nothing when the schema holds none of its keywords. Unknown keywords are ignored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "schema.hpp"

namespace zeda::json_schema::detail {

class compiler;

using keyword_ptr = std::unique_ptr<keyword>;

// "type"
keyword_ptr make_type_keyword(const json& schema, const pointer& location);
// "enum", "const"
keyword_ptr make_value_keyword(const json& schema, const pointer& location);
// "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum"
keyword_ptr make_numeric_keyword(const json& schema, const pointer& location);
// "maxLength", "minLength", "pattern"
keyword_ptr make_string_keyword(const json& schema, const pointer& location);
// "maxItems", "minItems", "uniqueItems", "items", "additionalItems", "contains"
keyword_ptr make_array_keyword(const json& schema, const pointer& location, compiler& subschemas);
// "maxProperties", "minProperties", "required", "propertyNames", "properties",
// "patternProperties", "additionalProperties", "dependencies"
keyword_ptr make_object_keyword(const json& schema, const pointer& location, compiler& subschemas);
// "allOf", "anyOf", "oneOf", "not", "if"/"then"/"else", in this order
std::vector<keyword_ptr> make_logic_keywords(const json& schema, const pointer& location,
                                             compiler& subschemas);

}  // namespace zeda::json_schema::detail
