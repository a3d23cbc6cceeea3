// The keywords of arrays: size, uniqueness, the schemas of the items, and "contains".
#include <algorithm>
#include <optional>
#include <vector>

#include "compiler.hpp"
#include "keywords.hpp"
#include "values.hpp"

namespace zeda::json_schema::detail {
namespace {

// A null pointer means that the keyword is absent. "is_tuple" is kept apart from "tuple" because
// an empty "items" array still counts as a tuple: every item then falls under "additional_items".
struct array_rules {
  std::optional<std::size_t> max_items;
  std::optional<std::size_t> min_items;
  bool unique_items = false;
  const node* items = nullptr;     // "items" as one schema for every item
  std::vector<const node*> tuple;  // "items" as an array: a schema per position
  bool is_tuple = false;
  const node* additional_items = nullptr;  // the items after the tuple
  const node* contains = nullptr;
};

// Sorted by compare_values, equal items become neighbours: n log n comparisons.
bool has_duplicates(const json& array) {
  std::vector<const json*> items;
  items.reserve(array.size());
  for (const auto& item : array) items.push_back(&item);
  // Pointers are sorted, so no item is copied and the instance keeps its order. [3, 1, 3] sorts to
  // 1, 3, 3, and the neighbouring threes are the duplicate.
  std::ranges::sort(items, [](const json* a, const json* b) { return compare_values(*a, *b) < 0; });
  return std::ranges::adjacent_find(items, [](const json* a, const json* b) {
           return compare_values(*a, *b) == 0;
         }) != items.end();
}

class array_keyword final : public keyword {
 public:
  explicit array_keyword(array_rules rules) : rules_(std::move(rules)) {}

  step check(validation& state, const place& at, const json& instance) const override {
    if (!instance.is_array()) return {};
    const std::size_t size = instance.size();
    if (rules_.max_items && size > *rules_.max_items) {
      return fail(at, instance, "array has too many items");
    }
    if (rules_.min_items && size < *rules_.min_items) {
      return fail(at, instance, "array has too few items");
    }
    if (rules_.unique_items && has_duplicates(instance)) {
      return fail(at, instance, "items have to be unique for this array");
    }
    if (rules_.items == nullptr && !rules_.is_tuple && rules_.contains == nullptr) return {};
    return check_items(state, at, instance);
  }

 private:
  step check_items(validation& state, const place& at, const json& instance) const {
    for (std::size_t i = 0; i < instance.size(); ++i) {
      const node* schema = rules_.items;
      if (rules_.is_tuple) {
        schema = i < rules_.tuple.size() ? rules_.tuple[i] : rules_.additional_items;
      }
      if (schema == nullptr) continue;
      const place item_at = at.item(i);
      if (auto error = co_await schema->validate(state, item_at, instance[i])) co_return error;
    }
    if (rules_.contains == nullptr) co_return {};
    for (std::size_t i = 0; i < instance.size(); ++i) {
      const auto mark = state.mark();
      const place item_at = at.item(i);
      if (!co_await rules_.contains->validate(state, item_at, instance[i])) co_return {};
      state.rollback(mark);
    }
    co_return fail(at, instance, "array does not contain required element as per 'contains'");
  }

  array_rules rules_;
};

}  // namespace

keyword_ptr make_array_keyword(const json& schema, const pointer& location, compiler& subschemas) {
  array_rules rules;
  bool any = false;
  rules.max_items = count_keyword(schema, location, "maxItems");
  rules.min_items = count_keyword(schema, location, "minItems");
  // Tests presence, not value: "maxItems": 0 is still a rule and admits only empty arrays.
  any = rules.max_items || rules.min_items;
  if (const json* unique = member(schema, "uniqueItems")) {
    if (!unique->is_boolean()) schema_error(location, "\"uniqueItems\" must be a boolean");
    rules.unique_items = unique->get<bool>();
    any = true;
  }
  if (const json* items = member(schema, "items")) {
    if (items->is_array()) {
      rules.is_tuple = true;
      for (std::size_t i = 0; i < items->size(); ++i) {
        rules.tuple.push_back(subschemas.subschema(location / "items" / i));
      }
      // "additionalItems" is compiled into a rule only beside a tuple; next to a single schema for
      // all items, or without "items", it has no effect.
      if (schema.contains("additionalItems")) {
        rules.additional_items = subschemas.subschema(location / "additionalItems");
      }
    } else {
      rules.items = subschemas.subschema(location / "items");
    }
    any = true;
  }
  if (schema.contains("contains")) {
    rules.contains = subschemas.subschema(location / "contains");
    any = true;
  }
  if (!any) return nullptr;
  return std::make_unique<array_keyword>(std::move(rules));
}

}  // namespace zeda::json_schema::detail
