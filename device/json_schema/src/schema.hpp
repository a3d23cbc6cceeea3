// The compiled form of a schema: a tree (a graph, through "$ref") of nodes, each with the keyword
// checks that apply to it, and the state that one validation carries through it.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // A default for the missing member `name` of the object at `at`.
  void add_default(const place& at, const std::string& name, const json& value);
  json take_patch() { return std::move(patch_); }

  // Runs the validation that `root` starts to its end.
  outcome run(step root) { return runner_.run(std::move(root)); }

  // A schema starts entering its subschemas for `instance`, until leave(); what refuses that.
  outcome enter(const place& at, const json& instance);
  void leave() { frames_.pop_back(); }

  // Checks that enter their subschemas in place, one inside the other on the machine stack; past
  // a few of them, the next one runs as a coroutine from the runner's loop.
  bool may_nest_in_place() const { return in_place_ < max_in_place; }
  class in_place {
   public:
    explicit in_place(validation& state) : state_(state) { ++state_.in_place_; }
    in_place(const in_place&) = delete;
    in_place& operator=(const in_place&) = delete;
    ~in_place() { --state_.in_place_; }

   private:
    validation& state_;
  };

 private:
  // A schema in progress, and how many in progress before it are for the same value.
  struct frame {
    const json* instance;
    std::size_t same_instance;
  };

  json patch_ = json::array();
  std::vector<frame> frames_;
  std::size_t schemas_;
  static constexpr std::size_t max_in_place = 32;
  std::size_t in_place_ = 0;
  step_runner runner_;
};

// One or a group of related keywords of a schema object. A check that enters no subschema is
// decided at once; one that does is a coroutine, but for the logic keywords, which enter theirs in
// place and become a coroutine only from a subschema that is one.
class keyword {
 public:
  virtual ~keyword() = default;
  virtual step check(validation& state, const place& at, const json& instance) const = 0;
};

class node {
 public:
  step validate(validation& state, const place& at, const json& instance) const;

  std::optional<bool> boolean;   // set for the schemas true and false
  const node* ref = nullptr;     // "$ref": the other keywords are ignored
  const node* target = nullptr;  // where the chain of "$ref"s ends; null for one in a circle
  std::optional<json> default_;
  // The default a parent's "properties" fills in: the own one, else the first along the chain of
  // "$ref"s. Null for none.
  const json* default_value = nullptr;
  std::vector<std::unique_ptr<keyword>> keywords;
  // The keywords from this one on enter their subschemas in place (the logic keywords).
  std::size_t in_place_from = SIZE_MAX;

 private:
  // Goes on from the check at `index`, which has started entering subschemas as `entering`;
  // `entered`: the schema has entered already.
  step descend(validation& state, const place& at, const json& instance, std::size_t index,
               step entering, bool entered) const;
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
