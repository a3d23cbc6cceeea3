#include "regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zeda::json_schema::detail {
namespace {

// Backtracking steps and heap (KiB) a single search may take.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t heap_limit_kib = 256 * 1024;

// As ECMAScript reads a pattern: "$" only at the very end, "[^]", "\xhh", "\uhhhh" and
// "\u{h...}" (PCRE2_EXTRA_ALT_BSUX), a back reference to a group that has matched nothing matches
// the empty text; "\C" would split a character.
constexpr std::uint32_t compile_options = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY |
                                          PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                                          PCRE2_NEVER_BACKSLASH_C;

std::string error_text(int code) {
  std::array<PCRE2_UCHAR, 256> text{};
  const int length = pcre2_get_error_message(code, text.data(), text.size());
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return {reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length)};
}

// ECMAScript's white space and line terminators as the members of a class, and all other
// characters.
constexpr std::string_view spaces =
    R"(\t\n\x0b\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff)";
constexpr std::string_view non_spaces =
    R"(\x00-\x08\x0e-\x1f\x21-\x9f\u00a1-\u167f\u1681-\u1fff\u200b-\u2027\u202a-\u202e)"
    R"(\u2030-\u205e\u2060-\u2fff\u3001-\ufefe\uff00-\u{10ffff})";

// No character at all.
constexpr std::string_view no_character = R"([^\x00-\u{10ffff}])";

// Any character but a line terminator.
constexpr std::string_view any_but_line_terminator = R"([^\n\r\u2028\u2029])";

// The General_Category values by all the names ECMAScript accepts, and the one PCRE2 knows.
constexpr std::pair<std::string_view, std::string_view> categories[] = {
    {"C", "C"},
    {"Other", "C"},
    {"Cc", "Cc"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Cf", "Cf"},
    {"Format", "Cf"},
    {"Cn", "Cn"},
    {"Unassigned", "Cn"},
    {"Co", "Co"},
    {"Private_Use", "Co"},
    {"Cs", "Cs"},
    {"Surrogate", "Cs"},
    {"L", "L"},
    {"Letter", "L"},
    {"LC", "LC"},
    {"Cased_Letter", "LC"},
    {"Ll", "Ll"},
    {"Lowercase_Letter", "Ll"},
    {"Lm", "Lm"},
    {"Modifier_Letter", "Lm"},
    {"Lo", "Lo"},
    {"Other_Letter", "Lo"},
    {"Lt", "Lt"},
    {"Titlecase_Letter", "Lt"},
    {"Lu", "Lu"},
    {"Uppercase_Letter", "Lu"},
    {"M", "M"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Mc", "Mc"},
    {"Spacing_Mark", "Mc"},
    {"Me", "Me"},
    {"Enclosing_Mark", "Me"},
    {"Mn", "Mn"},
    {"Nonspacing_Mark", "Mn"},
    {"N", "N"},
    {"Number", "N"},
    {"Nd", "Nd"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Nl", "Nl"},
    {"Letter_Number", "Nl"},
    {"No", "No"},
    {"Other_Number", "No"},
    {"P", "P"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Pc", "Pc"},
    {"Connector_Punctuation", "Pc"},
    {"Pd", "Pd"},
    {"Dash_Punctuation", "Pd"},
    {"Pe", "Pe"},
    {"Close_Punctuation", "Pe"},
    {"Pf", "Pf"},
    {"Final_Punctuation", "Pf"},
    {"Pi", "Pi"},
    {"Initial_Punctuation", "Pi"},
    {"Po", "Po"},
    {"Other_Punctuation", "Po"},
    {"Ps", "Ps"},
    {"Open_Punctuation", "Ps"},
    {"S", "S"},
    {"Symbol", "S"},
    {"Sc", "Sc"},
    {"Currency_Symbol", "Sc"},
    {"Sk", "Sk"},
    {"Modifier_Symbol", "Sk"},
    {"Sm", "Sm"},
    {"Math_Symbol", "Sm"},
    {"So", "So"},
    {"Other_Symbol", "So"},
    {"Z", "Z"},
    {"Separator", "Z"},
    {"Zl", "Zl"},
    {"Line_Separator", "Zl"},
    {"Zp", "Zp"},
    {"Paragraph_Separator", "Zp"},
    {"Zs", "Zs"},
    {"Space_Separator", "Zs"},
};

// The binary properties ECMAScript names, with their aliases; PCRE2 knows them by these names.
constexpr std::string_view binary_properties[] = {
    "ASCII",
    "ASCII_Hex_Digit",
    "AHex",
    "Alphabetic",
    "Alpha",
    "Any",
    "Bidi_Control",
    "Bidi_C",
    "Bidi_Mirrored",
    "Bidi_M",
    "Case_Ignorable",
    "CI",
    "Cased",
    "Changes_When_Casefolded",
    "CWCF",
    "Changes_When_Casemapped",
    "CWCM",
    "Changes_When_Lowercased",
    "CWL",
    "Changes_When_NFKC_Casefolded",
    "CWKCF",
    "Changes_When_Titlecased",
    "CWT",
    "Changes_When_Uppercased",
    "CWU",
    "Dash",
    "Default_Ignorable_Code_Point",
    "DI",
    "Deprecated",
    "Dep",
    "Diacritic",
    "Dia",
    "Emoji",
    "Emoji_Component",
    "EComp",
    "Emoji_Modifier",
    "EMod",
    "Emoji_Modifier_Base",
    "EBase",
    "Emoji_Presentation",
    "EPres",
    "Extended_Pictographic",
    "ExtPict",
    "Extender",
    "Ext",
    "Grapheme_Base",
    "Gr_Base",
    "Grapheme_Extend",
    "Gr_Ext",
    "Hex_Digit",
    "Hex",
    "IDS_Binary_Operator",
    "IDSB",
    "IDS_Trinary_Operator",
    "IDST",
    "ID_Continue",
    "IDC",
    "ID_Start",
    "IDS",
    "Ideographic",
    "Ideo",
    "Join_Control",
    "Join_C",
    "Logical_Order_Exception",
    "LOE",
    "Lowercase",
    "Lower",
    "Math",
    "Noncharacter_Code_Point",
    "NChar",
    "Pattern_Syntax",
    "Pat_Syn",
    "Pattern_White_Space",
    "Pat_WS",
    "Quotation_Mark",
    "QMark",
    "Radical",
    "Regional_Indicator",
    "RI",
    "Sentence_Terminal",
    "STerm",
    "Soft_Dotted",
    "SD",
    "Terminal_Punctuation",
    "Term",
    "Unified_Ideograph",
    "UIdeo",
    "Uppercase",
    "Upper",
    "Variation_Selector",
    "VS",
    "White_Space",
    "space",
    "XID_Continue",
    "XIDC",
    "XID_Start",
    "XIDS",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

// The value of four hexadecimal digits at `at`, if they are there.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (error != std::errc{} || end != text.data() + at + 4) return std::nullopt;
  return value;
}

// A construct that ECMAScript does not have, and that PCRE2 would give a meaning of its own.
struct not_ecma {
  std::string construct;
  std::string why;
  std::size_t offset;
};

// Rewrites an ECMAScript pattern into PCRE2's syntax in one pass, each construct into one that
// PCRE2 reads as ECMAScript means it; what both read alike is copied. Patterns are read as with
// the "u" flag, since characters are code points here: so "\p{...}" is a property and an escape
// of a letter that ECMAScript does not define is refused. Throws not_ecma.
class translation {
 public:
  explicit translation(std::string_view pattern) : pattern_(pattern), groups_(count_groups()) {
    result_.reserve(pattern.size());
  }

  std::string run() {
    while (at_ < pattern_.size()) outside_class();
    return std::move(result_);
  }

  // Where the character at `offset` of the result came from in the pattern.
  std::size_t source_offset(std::size_t offset) const {
    return offset < origins_.size() ? origins_[offset] : pattern_.size();
  }

 private:
  // What a part of a class stands for: a character, which may bound a range, or a set.
  enum class class_atom { character, set };

  [[noreturn]] void refuse(std::size_t length, std::string why) const {
    length = std::min(length, pattern_.size() - at_);
    throw not_ecma{std::string(pattern_.substr(at_, length)), std::move(why), at_};
  }

  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < pattern_.size() ? pattern_[at_ + ahead] : '\0';
  }

  // Writes `text` for the `length` characters of the pattern at the current place.
  void emit(std::string_view text, std::size_t length) {
    result_ += text;
    origins_.resize(result_.size(), at_);
    at_ += length;
  }

  void copy(std::size_t length) { emit(pattern_.substr(at_, length), length); }

  void outside_class() {
    switch (peek()) {
      case '\\':
        escape(false);
        return;
      case '[':
        character_class();
        return;
      case '(':
        group();
        return;
      case ')':
        close_group();
        return;
      case '.':
        emit(any_but_line_terminator, 1);
        return;
      case '*':
      case '+':
      case '?':
        quantifier(1);
        return;
      case '{':
        if (const auto length = braces()) {
          quantifier(length);
          return;
        }
        break;  // a "{" that starts no quantifier is the character
      default:
        break;
    }
    copy(1);
  }

  // The length of the "{n}", "{n,}" or "{n,m}" at the current place, 0 when there is none.
  std::size_t braces() const {
    std::size_t end = at_ + 1;
    const auto digits = [&] {
      const std::size_t from = end;
      while (end < pattern_.size() && is_digit(pattern_[end])) ++end;
      return end > from;
    };
    if (!digits()) return 0;
    if (end < pattern_.size() && pattern_[end] == ',') {
      ++end;
      digits();
    }
    return end < pattern_.size() && pattern_[end] == '}' ? end + 1 - at_ : 0;
  }

  // A quantifier of `length` characters, perhaps lazy; a "+" after it would make it possessive.
  void quantifier(std::size_t length) {
    const std::size_t lazy = peek(length) == '?' ? 1 : 0;
    if (peek(length + lazy) == '+') refuse(length + lazy + 1, "is no ECMA-262 quantifier");
    if (lookbehind_ && lookbehind_->second == at_) {
      const std::size_t end = at_ + length + lazy;
      at_ = lookbehind_->first;
      refuse(end - at_, "repeats a lookbehind, which ECMA-262 does not");
    }
    copy(length + lazy);
  }

  void group() {
    if (peek(1) == '*') refuse(2, "starts no ECMA-262 group");
    const char kind = peek(1) == '?' ? peek(2) : '\0';
    const bool lookbehind = kind == '<' && (peek(3) == '=' || peek(3) == '!');
    open_groups_.push_back({at_, lookbehind});
    if (peek(1) != '?') return copy(1);
    if (kind == ':' || kind == '=' || kind == '!') return copy(3);
    if (kind == '<') return copy(lookbehind ? 4 : 3);  // PCRE2 checks the name of a group
    refuse(3, "starts no ECMA-262 group");
  }

  void close_group() {
    if (!open_groups_.empty()) {
      const auto [start, lookbehind] = open_groups_.back();
      open_groups_.pop_back();
      if (lookbehind) lookbehind_ = {start, at_ + 1};
    }
    copy(1);  // else PCRE2 reports the ")" that closes nothing
  }

  void character_class() {
    // PCRE2 takes a repeated "[]" for a failure, not for the empty text.
    if (peek(1) == ']') return emit(no_character, 2);
    copy(peek(1) == '^' ? 2 : 1);
    // A "]" right after "[^" closes the class, which is any character in both readings.
    while (at_ < pattern_.size() && peek() != ']') {
      const std::size_t first = at_;
      const auto low = class_part();
      if (peek() != '-' || peek(1) == ']' || at_ + 1 >= pattern_.size()) continue;
      if (low == class_atom::set) {
        const std::size_t end = at_ + 1;
        at_ = first;
        refuse(end - first, "cannot start a range");
      }
      const std::size_t dash = at_;
      copy(1);
      if (class_part() == class_atom::set) {
        const std::size_t end = at_;
        at_ = dash;
        refuse(end - dash, "cannot end a range");
      }
    }
    if (at_ < pattern_.size()) copy(1);  // else PCRE2 reports the class without end
  }

  class_atom class_part() {
    if (peek() == '\\') return escape(true);
    // The character, escaped: PCRE2 reads "[:", "[." and "[=" as POSIX syntax, whether they open
    // the class or stand in it.
    if (const char c = peek(); c == '[' || c == ':' || c == '.' || c == '=') {
      emit(std::string{'\\', c}, 1);
      return class_atom::character;
    }
    // A whole character: continuation bytes 10xxxxxx follow the first.
    std::size_t length = 1;
    while (at_ + length < pattern_.size() &&
           (static_cast<unsigned char>(pattern_[at_ + length]) & 0xC0U) == 0x80U) {
      ++length;
    }
    copy(length);
    return class_atom::character;
  }

  // An escape, in a class or outside one.
  class_atom escape(bool in_class) {
    const char c = peek(1);
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
        copy(2);  // ASCII, as PCRE2 reads them without Unicode properties
        return class_atom::set;
      case 's':
      case 'S':
        if (in_class) {
          emit(c == 's' ? spaces : non_spaces, 2);
        } else {
          emit(c == 's' ? "[" : "[^", 0);
          emit(spaces, 2);
          emit("]", 0);
        }
        return class_atom::set;
      case 'B':
        if (in_class) refuse(2, "is no ECMA-262 escape in a class");
        copy(2);
        return class_atom::set;
      case 'b':  // a word boundary outside a class, a backspace in one, in both readings
      case 'f':
      case 'n':
      case 'r':
      case 't':
        copy(2);
        return class_atom::character;
      case 'v':  // not PCRE2's any vertical space
        emit(R"(\x0b)", 2);
        return class_atom::character;
      case 'c':
        if (!is_letter(peek(2))) refuse(3, "is no ECMA-262 escape");
        copy(3);
        return class_atom::character;
      case '0':
        if (is_digit(peek(2))) refuse(3, "is no ECMA-262 escape");
        emit(R"(\x00)", 2);  // not the start of PCRE2's octal escapes
        return class_atom::character;
      case 'x':
        copy(2);  // "\xhh", or "x" as without the "u" flag
        return class_atom::character;
      case 'u':
        unicode_escape();
        return class_atom::character;
      case 'p':
      case 'P':
        property();
        return class_atom::set;
      case 'k':
        if (in_class || peek(2) != '<') refuse(2, "is no ECMA-262 escape");
        copy(2);  // "\k<name>"; PCRE2 checks the name
        return class_atom::character;
      default:
        break;
    }
    if (is_digit(c)) {
      if (in_class) refuse(2, "is no ECMA-262 escape in a class");
      back_reference();
      return class_atom::character;
    }
    if (is_letter(c)) refuse(2, "is no ECMA-262 escape");
    copy(std::min<std::size_t>(2, pattern_.size() - at_));  // an escaped character is itself
    return class_atom::character;
  }

  // "\1" and on: a back reference when the pattern has that many groups, before it or after.
  void back_reference() {
    std::size_t end = at_ + 1;
    while (end < pattern_.size() && is_digit(pattern_[end])) ++end;
    std::size_t number = 0;
    const auto parsed = std::from_chars(pattern_.data() + at_ + 1, pattern_.data() + end, number);
    if (parsed.ec != std::errc{} || number > groups_) {
      refuse(end - at_, "refers to a group that the pattern does not have");
    }
    emit(R"(\g{)" + std::to_string(number) + "}", end - at_);
  }

  // "\uhhhh", a pair of them for a surrogate pair (which UTF mode refuses) as the one code point
  // it encodes, or "\u{h...}".
  void unicode_escape() {
    const auto escape = [&](std::size_t at) {
      return at + 1 < pattern_.size() && pattern_[at] == '\\' && pattern_[at + 1] == 'u'
                 ? hex4(pattern_, at + 2)
                 : std::nullopt;
    };
    const auto high = escape(at_);
    const auto low = high && *high >= 0xD800 && *high < 0xDC00 ? escape(at_ + 6) : std::nullopt;
    if (low && *low >= 0xDC00 && *low < 0xE000) {
      const auto code_point = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
      std::array<char, 8> digits{};
      const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), code_point, 16);
      emit(R"(\u{)" + std::string(digits.data(), end.ptr) + "}", 12);
      return;
    }
    std::size_t length = 2;
    if (peek(2) == '{') {
      std::size_t end = at_ + 3;
      while (end < pattern_.size() && is_hex_digit(pattern_[end])) ++end;
      if (end < pattern_.size() && pattern_[end] == '}') length = end + 1 - at_;
    }
    copy(length);
  }

  // "\p{...}" or "\P{...}" as ECMAScript names properties: a General_Category value, a binary
  // property, or General_Category, Script or Script_Extensions "=" a value. PCRE2's looser
  // names, and a script named alone, are refused.
  void property() {
    const bool negated = peek(1) == 'P';
    const auto close = peek(2) == '{' ? pattern_.find('}', at_) : std::string_view::npos;
    if (close == std::string_view::npos) refuse(3, "is no ECMA-262 property");
    const std::size_t length = close + 1 - at_;
    const std::string_view inside = pattern_.substr(at_ + 3, length - 4);
    const auto category = [](std::string_view name) -> std::optional<std::string_view> {
      const auto found = std::ranges::find(categories, name, [](const auto& c) { return c.first; });
      if (found == std::ranges::end(categories)) return std::nullopt;
      return found->second;
    };
    std::string name;  // as PCRE2 knows it
    bool negate = negated;
    if (const auto equals = inside.find('='); equals != std::string_view::npos) {
      const auto kind = inside.substr(0, equals);
      const auto value = inside.substr(equals + 1);
      if (kind == "General_Category" || kind == "gc") {
        if (const auto short_name = category(value)) name = *short_name;
      } else if ((kind == "Script" || kind == "sc") && is_name(value)) {
        name = "sc:" + std::string(value);
      } else if ((kind == "Script_Extensions" || kind == "scx") && is_name(value)) {
        name = "scx:" + std::string(value);
      }
    } else if (const auto short_name = category(inside)) {
      name = *short_name;
    } else if (inside == "Assigned") {
      name = "Cn";
      negate = !negate;
    } else if (std::ranges::find(binary_properties, inside) !=
               std::ranges::end(binary_properties)) {
      name = inside;
    }
    if (name.empty()) refuse(length, "names no ECMA-262 property");
    emit((negate ? R"(\P{)" : R"(\p{)") + name + "}", length);
  }

  // The capturing groups: each "(" but "(?", and "(?<name>".
  std::size_t count_groups() const {
    std::size_t count = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern_.size(); ++i) {
      const char c = pattern_[i];
      if (c == '\\') {
        ++i;
      } else if (in_class) {
        in_class = c != ']';
      } else if (c == '[') {
        if (i + 1 < pattern_.size() && pattern_[i + 1] == '^') ++i;
        in_class = !(i + 1 < pattern_.size() && pattern_[i + 1] == ']');
        if (!in_class) ++i;  // "[]" or "[^]"
      } else if (c == '(') {
        const auto rest = pattern_.substr(i + 1);
        if (!rest.starts_with('?') ||
            (rest.starts_with("?<") && !rest.starts_with("?<=") && !rest.starts_with("?<!"))) {
          ++count;
        }
      }
    }
    return count;
  }

  std::string_view pattern_;
  std::size_t groups_;
  std::size_t at_ = 0;
  std::string result_;
  std::vector<std::size_t> origins_;  // per character of the result, its place in the pattern
  struct open_group {
    std::size_t start;
    bool lookbehind;
  };
  std::vector<open_group> open_groups_;
  std::optional<std::pair<std::size_t, std::size_t>> lookbehind_;  // the last one, start and end
};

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

  translation ecma(source);
  std::string expression;
  try {
    expression = ecma.run();
  } catch (const not_ecma& refused) {
    schema_error(location, "the pattern \"" + source +
                               "\" is not an ECMA-262 regular expression: \"" + refused.construct +
                               "\" " + refused.why + " (at offset " +
                               std::to_string(refused.offset) + ")");
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  result->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                   expression.size(), compile_options, &error, &offset,
                                   context.get()));
  if (!result->code) {
    schema_error(location, "the pattern \"" + source +
                               "\" is no regular expression: " + error_text(error) +
                               " (at offset " + std::to_string(ecma.source_offset(offset)) + ")");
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
