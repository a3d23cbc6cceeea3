// A small JSON Schema (draft-07) validator for nlohmann::json. Besides checking an instance it
// collects the schema's default values for missing members as a JSON Patch. Schemas and instances
// that nest more than 256 levels deep are refused rather than risking the stack. Validation keeps
// its state on the heap, so deep nesting and long chains of references cost no stack; it enters
// at most 256 times 256 schemas at once. A built validator may validate on several threads at
// once. Patterns match code points.
//
// Where validation gives up rather than decides (a pattern that backtracks past its limit, a
// schema that refers to itself without end for a value, more schemas at once than the above), it
// ends with that reason as its error, whatever keyword holds the check: "not" or "anyOf" never
// take it for an answer.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace zeda::json_schema {

namespace detail {
struct schema_tree;
}

// Hears of a value that does not validate; the validator stops at the first error. `instance` is
// the value within the validated instance itself (a copy only for a member name that fails
// "propertyNames"), valid during the call. A failure under more than four nested "allOf"s gives
// their number in its message instead of repeating their text.
class error_handler {
 public:
  virtual ~error_handler() = default;
  virtual void error(const nlohmann::json::json_pointer& at, const nlohmann::json& instance,
                     const std::string& message) = 0;
};

// Throws std::invalid_argument with "At <pointer> of <instance> - <message>\n".
class throwing_error_handler final : public error_handler {
 public:
  void error(const nlohmann::json::json_pointer& at, const nlohmann::json& instance,
             const std::string& message) override;
};

// Callbacks of the fuller validators this one stands in for. Schemas here are self-contained and
// "format" and content keywords are not checked, so only empty callbacks are accepted.
using schema_loader = std::function<void(const std::string& uri, nlohmann::json& schema)>;
using format_checker = std::function<void(const std::string& format, const std::string& value)>;
using content_checker =
    std::function<void(const std::string& content_encoding, const std::string& content_media_type,
                       const nlohmann::json& instance)>;

class json_validator {
 public:
  // Throws std::invalid_argument when a callback is given.
  explicit json_validator(schema_loader loader = nullptr, format_checker format = nullptr,
                          content_checker content = nullptr);
  explicit json_validator(const nlohmann::json& schema, schema_loader loader = nullptr,
                          format_checker format = nullptr, content_checker content = nullptr);
  json_validator(json_validator&&) noexcept;
  json_validator& operator=(json_validator&&) noexcept;
  ~json_validator();

  // Compiles `schema`; throws std::invalid_argument for a schema that cannot be used, among them
  // one whose "$ref" needs another document. The validator keeps no reference to `schema`.
  void set_root_schema(const nlohmann::json& schema);

  // Returns the JSON Patch of "add" operations that fill in the missing defaults; throws
  // std::invalid_argument (throwing_error_handler) at the first error.
  nlohmann::json validate(const nlohmann::json& instance) const;
  // Reports the first error to `handler` and then returns an empty patch.
  nlohmann::json validate(const nlohmann::json& instance, error_handler& handler) const;

 private:
  std::unique_ptr<const detail::schema_tree> tree_;
};

}  // namespace zeda::json_schema
