#include "schema.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "values.hpp"

namespace zeda::json_schema::detail {
namespace {

// Schemas entered at once. The nesting of instances and schemas is bounded already; this bounds
// long chains of subschemas over one value too, to stay within the stack of a secondary thread.
constexpr std::size_t max_frames = 4 * max_nesting;

}  // namespace

void validation::rollback(std::size_t mark) { patch_.get_ref<json::array_t&>().resize(mark); }

void validation::add_default(const pointer& at, const json& value) {
  patch_.push_back({{"op", "add"}, {"path", at.to_string()}, {"value", value}});
}

outcome node::validate(validation& state, const pointer& at, const json& instance) const {
  if (boolean) {
    return *boolean ? outcome{} : fail(at, instance, "instance invalid as per false-schema");
  }

  // Entering a schema again for the same value repeats forever (say {"$ref": "#"}); frames of
  // the same value are the innermost ones.
  auto& frames = state.frames();
  for (auto frame = frames.rbegin(); frame != frames.rend() && frame->instance == &instance;
       ++frame) {
    if (frame->schema == this) {
      return fail(at, instance, "the schema refers to itself without end for this instance");
    }
  }
  if (frames.size() >= max_frames) return fail(at, instance, "the schema nests too deeply");

  frames.push_back({this, &instance});
  outcome result;
  if (ref != nullptr) {
    result = ref->validate(state, at, instance);
  } else {
    for (const auto& check : keywords) {
      result = check->check(state, at, instance);
      if (result) break;
    }
  }
  frames.pop_back();
  return result;
}

const json* node::default_value() const {
  std::vector<const node*> seen;
  for (const node* current = this; current != nullptr; current = current->ref) {
    if (current->default_) return &*current->default_;
    if (std::ranges::find(seen, current) != seen.end()) break;  // a cycle of "$ref"s
    seen.push_back(current);
  }
  return nullptr;
}

const json* member(const json& schema, const std::string& key) {
  // Looked up in the map itself: GCC's null-dereference analysis sees through json iterators.
  if (!schema.is_object()) return nullptr;
  const auto& members = schema.get_ref<const json::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

void schema_error(const pointer& location, const std::string& what) {
  throw std::invalid_argument("invalid schema at '" + location.to_string() + "': " + what);
}

std::optional<std::size_t> count_keyword(const json& schema, const pointer& location,
                                         const char* keyword) {
  const json* value = member(schema, keyword);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number() || !is_integral(*value) || compare_numbers(*value, 0) < 0) {
    schema_error(location, std::string("\"") + keyword + "\" must be a non-negative integer");
  }
  if (!value->is_number_float()) return value->get<std::size_t>();
  constexpr double two_to_64 = 18446744073709551616.0;
  const double count = value->get<double>();
  return count >= two_to_64 ? std::numeric_limits<std::size_t>::max()
                            : static_cast<std::size_t>(count);
}

}  // namespace zeda::json_schema::detail
