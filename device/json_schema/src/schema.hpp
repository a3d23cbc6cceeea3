// The compiled form of a schema: a tree (a graph, through "$ref") of nodes, each with the keyword
// checks that apply to it, and the state that one validation carries through it.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zeda::json_schema::detail {

using json = nlohmann::json;
using pointer = json::json_pointer;

// Deeper instances and schemas are refused: validation, and nlohmann's copy and dump of values,
// recurse once per level.
constexpr std::size_t max_nesting = 256;

// Why and where an instance does not validate.
struct failure {
  pointer at;
  json instance;
  std::string reason;
};

// Empty when the instance validates.
using outcome = std::optional<failure>;

inline outcome fail(const pointer& at, const json& instance, std::string reason) {
  return failure{at, instance, std::move(reason)};
}

class node;

// What one validate call carries along: the patch of defaults and the schemas entered so far.
class validation {
 public:
  // Position in the patch, to drop the defaults of a branch that failed.
  std::size_t mark() const { return patch_.size(); }
  void rollback(std::size_t mark);
  void add_default(const pointer& at, const json& value);
  json take_patch() { return std::move(patch_); }

  // Frames of node validations in progress, innermost last.
  struct frame {
    const node* schema;
    const json* instance;
  };
  std::vector<frame>& frames() { return frames_; }

 private:
  json patch_ = json::array();
  std::vector<frame> frames_;
};

// One or a group of related keywords of a schema object.
class keyword {
 public:
  virtual ~keyword() = default;
  virtual outcome check(validation& state, const pointer& at, const json& instance) const = 0;
};

class node {
 public:
  outcome validate(validation& state, const pointer& at, const json& instance) const;

  // The default a parent's "properties" fills in: the own one, else that of the "$ref" target.
  const json* default_value() const;

  std::optional<bool> boolean;  // set for the schemas true and false
  const node* ref = nullptr;    // "$ref": the other keywords are ignored
  std::optional<json> default_;
  std::vector<std::unique_ptr<keyword>> keywords;
};

// The nodes of a compiled schema; they point at each other, so they live and move together.
struct schema_tree {
  std::vector<std::unique_ptr<node>> nodes;
  const node* root = nullptr;
};

// The member `key` of a schema object, or null when it has none.
const json* member(const json& schema, const std::string& key);

// Throws std::invalid_argument naming the schema location.
[[noreturn]] void schema_error(const pointer& location, const std::string& what);

// The value of `keyword` in `schema` as a count (a non-negative integer), for min/max keywords.
std::optional<std::size_t> count_keyword(const json& schema, const pointer& location,
                                         const char* keyword);

}  // namespace zeda::json_schema::detail
