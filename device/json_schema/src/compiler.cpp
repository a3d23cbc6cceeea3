/*
 * Compiles a schema document into a tree of nodes in three stages. A first walk over the subschema
 * keywords records the base URI of each schema object, along with the resources and anchors that
 * "$id"s define. The root is then compiled depth first, while "$ref"s are only queued, and the
 * queue is drained by looking each one up in those tables, which can compile further nodes and
 * queue further references. Last, the chains of references are followed to their ends. The stages
 * cannot be swapped: a lookup needs the finished tables, and the chains need every reference
 * resolved.
 */
#include "compiler.hpp"

#include <array>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "keywords.hpp"
#include "uri.hpp"

namespace zeda::json_schema::detail {
namespace {

// Keywords whose value is a schema, an array of schemas, or an object of named schemas.
constexpr std::array schema_keywords = {"additionalItems",
                                        "additionalProperties",
                                        "contains",
                                        "propertyNames",
                                        "if",
                                        "then",
                                        "else",
                                        "not",
                                        "items"};
constexpr std::array schema_array_keywords = {"items", "allOf", "anyOf", "oneOf"};
constexpr std::array schema_map_keywords = {"properties", "patternProperties", "definitions",
                                            "dependencies"};

// The "$id" of a schema object; draft-07 ignores it beside "$ref".
const json* own_id(const json& schema) {
  // An "$id" that is not a string is treated as absent.
  if (member(schema, "$ref") != nullptr) return nullptr;
  const json* id = member(schema, "$id");
  return id != nullptr && id->is_string() ? id : nullptr;
}

// For every node, what the chain of "$ref"s from it gives: `value` of the first node on it where
// `stops`, null for a chain that runs in a circle first. Each node is walked over once.
template <typename result, typename stop, typename value_of>
std::unordered_map<const node*, result> follow_chains(
    const std::vector<std::unique_ptr<node>>& nodes, stop stops, value_of value) {
  std::unordered_map<const node*, result> found;
  std::unordered_set<const node*> on_path;
  for (const auto& start : nodes) {
    std::vector<const node*> path;
    const node* current = start.get();
    // The walk ends at a stopping node, at a node whose result an earlier start already found, or
    // back on its own path. `stops` must hold wherever `ref` is null, or the step below would go
    // on from a null pointer.
    while (!stops(*current) && !found.contains(current) && !on_path.contains(current)) {
      on_path.insert(current);
      path.push_back(current);
      current = current->ref;
    }
    result end = nullptr;
    if (stops(*current)) {
      end = value(*current);
      found.emplace(current, end);
    } else if (!on_path.contains(current)) {
      end = found.at(current);
    }
    // Every node passed shares the result, so a later start from one of them ends at once.
    // Clearing `on_path` keeps this path from looking like a circle to the next start.
    for (const node* link : path) {
      found.emplace(link, end);
      on_path.erase(link);
    }
  }
  return found;
}

}  // namespace

// Good for one call per compiler, since the tree is moved out at the end. Node addresses survive
// that move because the tree holds the nodes through unique_ptr.
schema_tree compiler::compile() {
  index(document_, pointer{}, "");
  tree_.root = subschema(pointer{});
  while (!pending_refs_.empty()) {
    // The entry is taken off the queue before it is resolved: resolving may compile a new
    // subschema that pushes onto the same vector, which would invalidate a reference into it.
    auto pending = std::move(pending_refs_.back());
    pending_refs_.pop_back();
    pending.source->ref = resolve(pending.ref, pending.base, pending.location);
  }
  link_reference_chains();
  return std::move(tree_);
}

void compiler::link_reference_chains() {
  const auto ends = follow_chains<const node*>(
      tree_.nodes, [](const node& link) { return link.ref == nullptr; },
      [](const node& end) { return &end; });
  // A default beside a "$ref" comes before the target's.
  const auto defaults = follow_chains<const json*>(
      tree_.nodes, [](const node& link) { return link.ref == nullptr || link.default_; },
      [](const node& end) { return end.default_ ? &*end.default_ : nullptr; });
  // Each node was a start of both walks, so `at` finds an entry for it. If A has default 1 and
  // refers to B with default 2, A gets 1; without a default of its own, A gets 2.
  for (const auto& each : tree_.nodes) {
    if (each->ref != nullptr) each->target = ends.at(each.get());
    each->default_value = defaults.at(each.get());
  }
}

void compiler::index(const json& schema, const pointer& location, std::string base) {
  // Booleans hold nothing to index. This also skips the array form of "items" and the name lists
  // of "dependencies" when the loops below reach them.
  if (!schema.is_object()) return;
  std::string own = base;
  if (const json* id = own_id(schema)) {
    // The part before the fragment becomes the base of everything below this schema; a fragment
    // names an anchor within that document.
    const auto [document, fragment] = split_fragment(resolve_uri(base, id->get<std::string>()));
    own = document;
    if (!fragment.empty() &&
        !anchors_.emplace(document + "#" + percent_decode(fragment), location).second) {
      schema_error(location, "the anchor \"" + id->get<std::string>() + "\" is defined twice");
    }
  }
  // The root is registered even without an "$id", so that references into the document find it. A
  // subschema is registered only if its "$id" changes the base.
  if ((location.empty() || own != base) && !resources_.emplace(own, location).second) {
    schema_error(location, "the \"$id\" \"" + own + "\" is defined twice");
  }
  bases_[location.to_string()] = own;

  for (const char* keyword : schema_keywords) {
    if (const json* sub = member(schema, keyword)) {
      index(*sub, location / keyword, own);
    }
  }
  for (const char* keyword : schema_array_keywords) {
    if (const json* subs = member(schema, keyword); subs != nullptr && subs->is_array()) {
      for (std::size_t i = 0; i < subs->size(); ++i) index((*subs)[i], location / keyword / i, own);
    }
  }
  // Only the values of these maps are indexed, not the map itself, so a property that happens to
  // be called "$id" or "items" is not mistaken for a keyword.
  for (const char* keyword : schema_map_keywords) {
    if (const json* subs = member(schema, keyword); subs != nullptr && subs->is_object()) {
      for (const auto& [name, sub] : subs->items()) index(sub, location / keyword / name, own);
    }
  }
}

std::string compiler::base_of(const pointer& location, const json& schema) {
  if (const auto known = bases_.find(location.to_string()); known != bases_.end()) {
    return known->second;
  }
  // A "$ref" pointed into a part that is not a subschema keyword: inherit from the nearest
  // indexed ancestor.
  std::string base;
  // The root is looked up too, as the test comes before the step upwards: for "/x/y" the loop
  // tries "/x" and then the root.
  for (pointer ancestor = location; !ancestor.empty();) {
    ancestor = ancestor.parent_pointer();
    if (const auto known = bases_.find(ancestor.to_string()); known != bases_.end()) {
      base = known->second;
      break;
    }
  }
  if (const json* id = own_id(schema)) {
    base = split_fragment(resolve_uri(base, id->get<std::string>())).document;
  }
  bases_[location.to_string()] = base;
  return base;
}

const node* compiler::subschema(const pointer& location) {
  const auto key = location.to_string();
  if (const auto done = compiled_.find(key); done != compiled_.end()) return done->second;
  if (!document_.contains(location)) schema_error(location, "no schema at this location");
  // The reference stays valid while `build` adds more nodes, since a growing vector moves only the
  // unique_ptrs.
  node& target = *tree_.nodes.emplace_back(std::make_unique<node>());
  compiled_.emplace(key, &target);
  build(target, document_.at(location), location);
  return &target;
}

const node* compiler::resolve(const std::string& ref, const std::string& base,
                              const pointer& location) {
  const auto [document, encoded_fragment] = split_fragment(resolve_uri(base, ref));
  const auto resource = resources_.find(document);
  if (resource == resources_.end()) {
    throw std::invalid_argument("the schema reference \"" + ref + "\" at '" + location.to_string() +
                                "' needs the document \"" + document +
                                "\", which only a schema loader could load");
  }
  // `index` stores anchors decoded as well, so both sides compare alike: "a%20b" is stored and
  // looked up as "a b".
  const auto fragment = percent_decode(encoded_fragment);
  // A fragment that is empty or starts with "/" is a JSON pointer, the empty one meaning the whole
  // resource; anything else is an anchor.
  if (!fragment.empty() && !fragment.starts_with('/')) {
    const auto anchor = anchors_.find(document + "#" + fragment);
    if (anchor == anchors_.end()) {
      schema_error(location, "the \"$ref\" \"" + ref + "\" names no anchor of the schema");
    }
    return subschema(anchor->second);
  }
  pointer within;
  try {
    // The constructor throws on a malformed pointer, such as one with the escape "~2".
    within = pointer(fragment);
  } catch (const json::exception&) {
    schema_error(location, "the \"$ref\" \"" + ref + "\" holds no valid JSON pointer");
  }
  // The pointer counts from the resource, not from the document root: "/properties/b" in a
  // resource at "/definitions/a" leads to "/definitions/a/properties/b".
  const pointer target = resource->second / within;
  if (!document_.contains(target)) {
    schema_error(location, "the \"$ref\" \"" + ref + "\" names no part of the schema");
  }
  return subschema(target);
}

void compiler::build(node& target, const json& schema, const pointer& location) {
  if (schema.is_boolean()) {
    target.boolean = schema.get<bool>();
    return;
  }
  if (!schema.is_object()) schema_error(location, "a schema is an object or a boolean");
  // Read before the "$ref" branch returns, because a default beside a "$ref" still counts.
  if (const json* value = member(schema, "default")) target.default_ = *value;

  // Definitions are compiled even when nothing refers to them, so a broken one shows at once.
  if (const json* definitions = member(schema, "definitions")) {
    if (!definitions->is_object()) schema_error(location, "\"definitions\" must be an object");
    for (const auto& definition : definitions->items()) {
      subschema(location / "definitions" / definition.key());
    }
  }

  if (const json* ref = member(schema, "$ref")) {
    if (!ref->is_string()) schema_error(location, "\"$ref\" must be a string");
    // The base is settled here, but the lookup waits for the loop in `compile`; until then
    // `target.ref` is null.
    pending_refs_.push_back(
        {&target, ref->get<std::string>(), base_of(location, schema), location});
    // The other keywords beside a "$ref" are ignored, so this node gets no checks of its own.
    return;
  }

  // The order decides which error is reported first.
  auto add = [&target](keyword_ptr check) {
    if (check) target.keywords.push_back(std::move(check));
  };
  add(make_type_keyword(schema, location));
  add(make_numeric_keyword(schema, location));
  add(make_string_keyword(schema, location));
  add(make_array_keyword(schema, location, *this));
  add(make_object_keyword(schema, location, *this));
  add(make_value_keyword(schema, location));
  // The index of the first logic keyword, or the size if there is none: with "type", "minimum" and
  // "anyOf" it is 2. Checks added after this line must be logic keywords.
  target.in_place_from = target.keywords.size();
  for (auto& check : make_logic_keywords(schema, location, *this)) add(std::move(check));
}

}  // namespace zeda::json_schema::detail
