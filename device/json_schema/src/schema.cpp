#include "schema.hpp"

#include <limits>
#include <stdexcept>

#include "values.hpp"

namespace zeda::json_schema::detail {
namespace {

// Schemas entering their subschemas at once: as many as a value nests deep times as many as a
// schema nests deep. The frames live on the heap; this bounds their memory.
constexpr std::size_t max_frames = max_nesting * max_nesting;

}  // namespace

void validation::rollback(std::size_t mark) { patch_.get_ref<json::array_t&>().resize(mark); }

void validation::add_default(const place& at, const std::string& name, const json& value) {
  patch_.push_back(
      {{"op", "add"}, {"path", (to_pointer(at.path()) / name).to_string()}, {"value", value}});
}

outcome validation::enter(const place& at, const json& instance) {
  // Frames of the same value are the innermost ones. More of them than the schema has nodes
  // means one node was entered again for the same value, which repeats without end (say
  // {"allOf": [{"$ref": "#"}]}).
  const std::size_t same_instance = !frames_.empty() && frames_.back().instance == &instance
                                        ? frames_.back().same_instance + 1
                                        : 1;
  if (same_instance > schemas_) {
    return refuse(at, instance, "the schema refers to itself without end for this instance");
  }
  if (frames_.size() >= max_frames) return refuse(at, instance, "the schema nests too deeply");
  frames_.push_back({&instance, same_instance});
  return {};
}

step node::validate(validation& state, const place& at, const json& instance) const {
  const node* schema = this;
  if (ref != nullptr) {
    schema = target;
    if (schema == nullptr) {
      return refuse(at, instance, "the schema refers to itself without end for this instance");
    }
  }
  if (schema->boolean) {
    return *schema->boolean ? outcome{}
                            : fail(at, instance, "instance invalid as per false-schema");
  }
  // Most checks enter no subschema and are decided here, and so are the logic keywords over
  // subschemas that are; from the first check that is a coroutine, the rest run in one.
  const auto& checks = schema->keywords;
  bool entered = false;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i == schema->in_place_from) {
      if (auto refusal = state.enter(at, instance)) return refusal;
      entered = true;
    }
    step check = checks[i]->check(state, at, instance);
    if (!check.decided()) return schema->descend(state, at, instance, i, std::move(check), entered);
    if (auto error = check.take()) {
      if (entered) state.leave();
      return error;
    }
  }
  if (entered) state.leave();
  return {};
}

step node::descend(validation& state, const place& at, const json& instance, std::size_t index,
                   step entering, bool entered) const {
  if (!entered) {
    if (auto refusal = state.enter(at, instance)) co_return refusal;
  }
  outcome result = co_await entering;
  while (!result && ++index < keywords.size()) {
    result = co_await keywords[index]->check(state, at, instance);
  }
  state.leave();
  co_return result;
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
