#include "regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace zeda::json_schema::detail {
namespace {

// Backtracking steps and heap (KiB) a single search may take.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t heap_limit_kib = 256 * 1024;

// ECMAScript's reading of the syntax: "$" only at the very end, "[]" and "[^]", "\xhh" and
// "\uhhhh"; "\C" would split a character.
constexpr std::uint32_t compile_options =
    PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_BACKSLASH_C;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> text{};
  const int length = pcre2_get_error_message(code, text.data(), text.size());
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length)};
}

// The value of four hexadecimal digits at `at`, if they are there.
std::optional<std::uint32_t> hex4(const std::string& text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (error != std::errc{} || end != text.data() + at + 4) return std::nullopt;
  return value;
}

// PCRE2 takes "\uD83D\uDE00" as two surrogates, which UTF mode refuses; ECMAScript means the one
// code point they encode, which "\u{1F600}" names.
std::string join_surrogate_escapes(const std::string& pattern) {
  std::string result;
  result.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      result += pattern[i];
      continue;
    }
    const auto escape = [&](std::size_t at) {
      return at + 1 < pattern.size() && pattern[at] == '\\' && pattern[at + 1] == 'u'
                 ? hex4(pattern, at + 2)
                 : std::nullopt;
    };
    const auto high = escape(i);
    const auto low = high && *high >= 0xD800 && *high < 0xDC00 ? escape(i + 6) : std::nullopt;
    if (low && *low >= 0xDC00 && *low < 0xE000) {
      const auto code_point = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
      std::array<char, 8> digits{};
      const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), code_point, 16);
      result += "\\u{" + std::string(digits.data(), end.ptr) + "}";
      i += 11;
      continue;
    }
    result += pattern.substr(i, 2);  // an escape, whose second character is no escape itself
    ++i;
  }
  return result;
}

}  // namespace

struct regex::compiled {
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code{nullptr, pcre2_code_free};
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> limits{
      nullptr, pcre2_match_context_free};
};

regex::regex(const std::string& source, const pointer& location) : source_(source) {
  const std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context{
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free};
  auto result = std::make_shared<compiled>();
  result->limits.reset(pcre2_match_context_create(nullptr));
  if (!context || !result->limits) throw std::bad_alloc();
  pcre2_set_compile_extra_options(context.get(), PCRE2_EXTRA_ALT_BSUX);
  pcre2_set_match_limit(result->limits.get(), match_limit);
  pcre2_set_heap_limit(result->limits.get(), heap_limit_kib);

  const auto expression = join_surrogate_escapes(source);
  int error = 0;
  PCRE2_SIZE offset = 0;
  result->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                   expression.size(), compile_options, &error, &offset,
                                   context.get()));
  if (!result->code) {
    schema_error(location, "the pattern \"" + source + "\" is no regular expression: " +
                               error_text(error) + " (at offset " + std::to_string(offset) + ")");
  }
  compiled_ = std::move(result);
}

std::expected<bool, std::string> regex::search(const std::string& text) const {
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match{
      pcre2_match_data_create(1, nullptr), pcre2_match_data_free};
  if (!match) throw std::bad_alloc();
  const int result = pcre2_match(compiled_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), 0, 0, match.get(), compiled_->limits.get());
  if (result >= 0) return true;
  if (result == PCRE2_ERROR_NOMATCH) return false;
  return std::unexpected(error_text(result));
}

}  // namespace zeda::json_schema::detail
