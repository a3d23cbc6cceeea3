// The regular expressions of "pattern" and "patternProperties": ECMA-262 patterns, read as with
// the "u" flag since characters are code points ("\u{...}" and "\p{...}" exist, an escaped letter
// that ECMA-262 lacks is refused), rewritten into PCRE2's syntax where PCRE2 would read them
// otherwise and matched by PCRE2 in UTF mode. Matching keeps its backtracking on the heap and
// within limits: a long text cannot exhaust the stack, and a pattern that backtracks without end
// gives up instead of hanging.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "schema.hpp"

namespace zeda::json_schema::detail {

class regex {
 public:
  // Throws std::invalid_argument naming `location` when `source` is no ECMA-262 regular
  // expression, or one that PCRE2 cannot match as ECMA-262 means it.
  regex(const std::string& source, const pointer& location);

  // Whether the expression matches somewhere in `text` (it is not anchored); the reason when
  // matching gave up (a limit reached, a text that is not UTF-8).
  std::expected<bool, std::string> search(const std::string& text) const;

  const std::string& source() const { return source_; }

 private:
  struct compiled;
  std::string source_;
  std::shared_ptr<const compiled> compiled_;  // shared by copies; matched from any thread
};

}  // namespace zeda::json_schema::detail
