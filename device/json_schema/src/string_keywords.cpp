// The length bounds and "pattern" of strings; lengths count code points, not bytes.
#include <algorithm>
#include <optional>

#include "keywords.hpp"
#include "regex.hpp"

namespace zeda::json_schema::detail {
namespace {

// Code points of a UTF-8 text: every byte but the continuation bytes 10xxxxxx.
std::size_t code_points(const std::string& text) {
  // For "é", stored as C3 A9, the mask turns C3 into C0, which counts, and A9 into 80, which does
  // not, so the length is 1.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

class string_keyword final : public keyword {
 public:
  // An empty optional means the schema lacks that keyword; a bound of 0 is still a bound.
  string_keyword(std::optional<std::size_t> max_length, std::optional<std::size_t> min_length,
                 std::optional<regex> pattern)
      : max_length_(max_length), min_length_(min_length), pattern_(std::move(pattern)) {}

  step check(validation&, const place& at, const json& instance) const override {
    // These keywords constrain strings only, so a number or an object passes whatever the bounds
    // are.
    if (!instance.is_string()) return {};
    const auto& text = instance.get_ref<const std::string&>();
    // Counting walks the whole text, so it is left out when there is only a pattern.
    if (max_length_ || min_length_) {
      const auto length = code_points(text);
      // Both bounds are inclusive: with maxLength 3, three code points pass and four fail.
      if (max_length_ && length > *max_length_) {
        return fail(at, instance,
                    "instance is too long as per maxLength: " + std::to_string(*max_length_));
      }
      if (min_length_ && length < *min_length_) {
        return fail(at, instance,
                    "instance is too short as per minLength:" + std::to_string(*min_length_));
      }
    }
    if (!pattern_) return {};
    // The result has two layers: the outer one is empty when the search gave up, the inner one
    // tells whether the pattern was found.
    const auto matched = pattern_->search(text);
    if (!matched) {
      // A refusal rather than a failure: it ends the whole validation, so no enclosing keyword can
      // take the missing answer for a mismatch.
      return refuse(
          at, instance,
          "regex pattern " + pattern_->source() + " gave up on the instance: " + matched.error());
    }
    if (!*matched) {
      return fail(at, instance, "instance does not match regex pattern: " + pattern_->source());
    }
    return {};
  }

 private:
  std::optional<std::size_t> max_length_;
  std::optional<std::size_t> min_length_;
  std::optional<regex> pattern_;
};

}  // namespace

keyword_ptr make_string_keyword(const json& schema, const pointer& location) {
  // Throws for a negative or fractional bound; 3.0 is accepted as 3.
  const auto max_length = count_keyword(schema, location, "maxLength");
  const auto min_length = count_keyword(schema, location, "minLength");
  std::optional<regex> pattern;
  if (const json* source = member(schema, "pattern")) {
    if (!source->is_string()) schema_error(location, "\"pattern\" must be a string");
    pattern.emplace(source->get<std::string>(), location);
  }
  // Null means that the schema has none of the three keywords and needs no check; "minLength": 0
  // still yields one.
  if (!max_length && !min_length && !pattern) return nullptr;
  return std::make_unique<string_keyword>(max_length, min_length, std::move(pattern));
}

}  // namespace zeda::json_schema::detail
