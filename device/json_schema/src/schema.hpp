// The compiled form of a schema: a tree (a graph, through "$ref") of nodes, each with the keyword
// checks that apply to it, and the state that one validation carries through it.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "step.hpp"

namespace zeda::json_schema::detail {

// Deeper instances and schemas are refused: nlohmann's copy and dump of values recurse once per
// level.
constexpr std::size_t max_nesting = 256;

// What one validate call carries along: the patch of defaults and the schemas entered so far.
class validation {
 public:
  // `schemas`: how many nodes the schema has.
  explicit validation(std::size_t schemas) : schemas_(schemas) {}

  // Position in the patch, to drop the defaults of a branch that failed.
  std::size_t mark() const { return patch_.size(); }
  void rollback(std::size_t mark);
  void add_default(const pointer& at, const json& value);
  json take_patch() { return std::move(patch_); }

  // Runs the validation that `root` starts to its end.
  outcome run(step root) { return runner_.run(std::move(root)); }

  // A schema starts entering its subschemas for `instance`, until leave(); what refuses that.
  outcome enter(const pointer& at, const json& instance);
  void leave() { frames_.pop_back(); }

 private:
  // A schema in progress, and how many in progress before it are for the same value.
  struct frame {
    const json* instance;
    std::size_t same_instance;
  };

  json patch_ = json::array();
  std::vector<frame> frames_;
  std::size_t schemas_;
  step_runner runner_;
};

// One or a group of related keywords of a schema object. A check that enters no subschema is
// decided at once; one that does is a coroutine.
class keyword {
 public:
  virtual ~keyword() = default;
  virtual step check(validation& state, const pointer& at, const json& instance) const = 0;
};

class node {
 public:
  step validate(validation& state, const pointer& at, const json& instance) const;

  // The default a parent's "properties" fills in: the own one, else that of the "$ref" target.
  const json* default_value() const;

  std::optional<bool> boolean;   // set for the schemas true and false
  const node* ref = nullptr;     // "$ref": the other keywords are ignored
  const node* target = nullptr;  // where the chain of "$ref"s ends; null for one in a circle
  std::optional<json> default_;
  std::vector<std::unique_ptr<keyword>> keywords;

 private:
  // Goes on from the check at `index`, which has started entering subschemas as `entering`.
  step descend(validation& state, const pointer& at, const json& instance, std::size_t index,
               step entering) const;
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
