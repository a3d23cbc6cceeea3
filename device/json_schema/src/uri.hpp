// URI references as "$id" and "$ref" use them: resolution against a base (RFC 3986, section 5)
// and the split into a document and a fragment.
#pragma once

#include <string>
#include <string_view>

namespace zeda::json_schema::detail {

// `reference` resolved against `base`.
std::string resolve_uri(const std::string& base, const std::string& reference);

// The document part of a URI and its fragment (after "#", still percent-encoded).
struct uri_split {
  std::string document;
  std::string fragment;
};
uri_split split_fragment(const std::string& uri);

// Decodes %XX escapes; a "%" that does not start one stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zeda::json_schema::detail
