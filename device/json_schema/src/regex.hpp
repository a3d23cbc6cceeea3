// The regular expressions of "pattern" and "patternProperties": ECMAScript-like syntax matched by
// PCRE2 in UTF mode, so that characters are code points and "\uXXXX" names one. Matching keeps its
// backtracking on the heap and within limits: a long text cannot exhaust the stack, and a pattern
// that backtracks without end gives up instead of hanging.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "schema.hpp"

namespace zeda::json_schema::detail {

class regex {
 public:
  // Throws std::invalid_argument naming `location` when `source` is no regular expression.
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
