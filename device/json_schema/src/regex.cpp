#include "regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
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

// A quantifier: "*", "+", "?", "{n}", "{n,}" or "{n,m}" (without the "?" that makes it lazy).
struct repeat {
  static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  std::size_t length;
  std::uint64_t min;
  std::uint64_t max;  // a bound too large to read is unbounded
};

// The quantifier at `at` of `text`, if one starts there.
std::optional<repeat> repeat_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  switch (text[at]) {
    case '*':
      return repeat{1, 0, repeat::unbounded};
    case '+':
      return repeat{1, 1, repeat::unbounded};
    case '?':
      return repeat{1, 0, 1};
    case '{':
      break;
    default:
      return std::nullopt;
  }
  std::size_t end = at + 1;
  const auto number = [&]() -> std::optional<std::uint64_t> {
    const std::size_t from = end;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == from) return std::nullopt;
    std::uint64_t value = repeat::unbounded;  // kept when the number is out of range
    std::from_chars(text.data() + from, text.data() + end, value);
    return value;
  };
  const auto min = number();
  if (!min) return std::nullopt;
  std::uint64_t max = *min;
  if (end < text.size() && text[end] == ',') {
    ++end;
    max = number().value_or(repeat::unbounded);
  }
  if (end >= text.size() || text[end] != '}') return std::nullopt;
  return repeat{end + 1 - at, *min, max};
}

// The groups of a pattern, read before the translation reaches them: a reference may come before
// its group, and a group's quantifier comes after its contents.
class group_facts {
 public:
  explicit group_facts(std::string_view pattern) {
    scan(pattern);
    judge();
  }

  // The capturing groups: each "(" but "(?", and "(?<name>".
  std::size_t captures() const { return names_.size(); }

  // The number of the capturing group called `name`, 0 when there is none.
  std::size_t number(std::string_view name) const {
    const auto found = std::ranges::lower_bound(by_name_, name, {}, &name_number::first);
    return found != by_name_.end() && found->first == name ? found->second : 0;
  }

  // Why a reference to capturing group `number` would not match as in ECMA-262, if it would not.
  // ECMA-262 clears the groups inside a quantified group on each repetition, and drops what an
  // optional one captured when it matched the empty text, which only a lookaround can have
  // captured something in; PCRE2 keeps the last captures in both cases.
  std::optional<std::string_view> unlike_ecma(std::size_t number) const {
    switch (kept_[number - 1]) {
      case kept::repeated:
        return "refers to a group captured inside a repeated group, which is not supported";
      case kept::asserted:
        return "refers to a group captured in a lookaround inside an optional group, which is not "
               "supported";
      default:
        return std::nullopt;
    }
  }

  // Whether a group quantified to match no time holds a lookaround or is one.
  bool lookaround_repeated_no_time() const { return lookaround_repeated_no_time_; }

 private:
  static constexpr std::size_t no_parent = std::numeric_limits<std::size_t>::max();

  enum class kind : std::uint8_t { group, lookaround, negative_lookaround };

  struct group {
    std::size_t parent;
    std::size_t number;  // 0 for a group that does not capture
    kind what;
    repeat bounds;
  };

  enum class kept : std::uint8_t { as_ecma, repeated, asserted };

  // The groups in the order they open, each after the group around it.
  void scan(std::string_view pattern) {
    std::vector<std::size_t> open;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '\\') {
        ++i;
      } else if (in_class) {
        in_class = c != ']';
      } else if (c == '[') {
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
        in_class = !(i + 1 < pattern.size() && pattern[i + 1] == ']');
        if (!in_class) ++i;  // "[]" or "[^]"
      } else if (c == '(') {
        const auto rest = pattern.substr(i + 1);
        const auto what = rest.starts_with("?=") || rest.starts_with("?<=") ? kind::lookaround
                          : rest.starts_with("?!") || rest.starts_with("?<!")
                              ? kind::negative_lookaround
                              : kind::group;
        const bool named = what == kind::group && rest.starts_with("?<");
        const bool capturing = named || !rest.starts_with('?');
        if (capturing) names_.push_back(named ? rest.substr(2, rest.find('>') - 2) : "");
        groups_.push_back({open.empty() ? no_parent : open.back(), capturing ? names_.size() : 0,
                           what, repeat{0, 1, 1}});
        open.push_back(groups_.size() - 1);
      } else if (c == ')' && !open.empty()) {
        if (const auto bounds = repeat_at(pattern, i + 1)) groups_[open.back()].bounds = *bounds;
        open.pop_back();
      }
    }
  }

  void judge() {
    for (std::size_t number = 1; number <= names_.size(); ++number) {
      if (!names_[number - 1].empty()) by_name_.emplace_back(names_[number - 1], number);
    }
    std::ranges::sort(by_name_);
    kept_.resize(names_.size(), kept::as_ecma);
    // Whether the group or one around it repeats, is optional or matches no time, and whether it
    // lies in a lookaround that is or lies in an optional group. A group that matches no time
    // captures nothing, and a negative lookaround keeps nothing, in both readings.
    std::vector<std::uint8_t> repeated(groups_.size());
    std::vector<std::uint8_t> optional(groups_.size());
    std::vector<std::uint8_t> asserted(groups_.size());
    std::vector<std::uint8_t> never(groups_.size());
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const auto& [parent, number, what, bounds] = groups_[i];
      const bool outer = parent != no_parent;
      const bool kept_outside = what != kind::negative_lookaround;
      const bool inherits = outer && kept_outside;
      repeated[i] = kept_outside && ((inherits && repeated[parent]) || bounds.max >= 2);
      optional[i] =
          kept_outside && ((inherits && optional[parent]) || (bounds.min == 0 && bounds.max == 1));
      asserted[i] = (inherits && asserted[parent]) || (what == kind::lookaround && optional[i]);
      never[i] = (outer && never[parent]) || bounds.max == 0;
      if (number == 0 || never[i]) continue;
      if (repeated[i]) {
        kept_[number - 1] = kept::repeated;
      } else if (asserted[i]) {
        kept_[number - 1] = kept::asserted;
      }
    }
    // Whether the group holds a lookaround or is one: each group comes after the one around it.
    std::vector<std::uint8_t> holds(groups_.size());
    for (std::size_t i = groups_.size(); i-- > 0;) {
      const auto& [parent, number, what, bounds] = groups_[i];
      holds[i] = holds[i] || what != kind::group;
      if (holds[i] && bounds.max == 0) lookaround_repeated_no_time_ = true;
      if (parent != no_parent) holds[parent] = holds[parent] || holds[i];
    }
  }

  std::vector<group> groups_;
  std::vector<std::string_view> names_;  // per capturing group, empty for one without a name
  using name_number = std::pair<std::string_view, std::size_t>;
  std::vector<name_number> by_name_;  // the named groups' numbers, by name
  std::vector<kept> kept_;            // per capturing group
  bool lookaround_repeated_no_time_ = false;
};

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
  explicit translation(std::string_view pattern) : pattern_(pattern), groups_(pattern) {
    result_.reserve(pattern.size());
  }

  std::string run() {
    while (at_ < pattern_.size()) outside_class();
    return std::move(result_);
  }

  // Whether PCRE2 must try a match at every place: its start-of-match optimisation misreads a
  // lookaround in a group repeated no time.
  bool tries_every_start() const { return groups_.lookaround_repeated_no_time(); }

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
        if (const auto bounds = repeat_at(pattern_, at_)) {
          quantifier(bounds->length);
          return;
        }
        break;  // a "{" that starts no quantifier is the character
      default:
        break;
    }
    copy(1);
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
        named_reference();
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
    if (parsed.ec != std::errc{} || number > groups_.captures()) {
      refuse(end - at_, "refers to a group that the pattern does not have");
    }
    if (const auto why = groups_.unlike_ecma(number)) refuse(end - at_, std::string(*why));
    emit(R"(\g{)" + std::to_string(number) + "}", end - at_);
  }

  // "\k<name>"; PCRE2 checks the name.
  void named_reference() {
    if (const auto close = pattern_.find('>', at_); close != std::string_view::npos) {
      const auto number = groups_.number(pattern_.substr(at_ + 3, close - at_ - 3));
      if (const auto why = number ? groups_.unlike_ecma(number) : std::nullopt) {
        refuse(close + 1 - at_, std::string(*why));
      }
    }
    copy(2);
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

  std::string_view pattern_;
  group_facts groups_;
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
  result->code.reset(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                    compile_options | (ecma.tries_every_start() ? PCRE2_NO_START_OPTIMIZE : 0U),
                    &error, &offset, context.get()));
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
