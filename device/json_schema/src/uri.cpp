/*
 * Resolves URI references by splitting both texts into parts, choosing each part from the
 * reference or the base, and joining the result again. Relative paths are first merged with the
 * base path and then freed of their "." and ".." segments. Everything works on plain strings
 * without shared state, and nothing is percent-decoded on the way, so an escaped delimiter cannot
 * change how a URI splits. Decoding is a separate step for callers, to be done after the split.
 */
#include "uri.hpp"

#include <algorithm>
#include <optional>

namespace zeda::json_schema::detail {
namespace {

// An absent part differs from an empty one: "a?" has an empty query and "a" has none. Resolution
// depends on this, and compose() writes the "?" back only for the first.
struct uri_parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits as the regular expression of RFC 3986, appendix B does:
// ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
uri_parts parse(const std::string& text) {
  uri_parts parts;
  std::size_t position = 0;
  // The first delimiter must be a colon with text before it. In "a/b:c" the slash comes first, so
  // there is no scheme and the colon stays in the path.
  if (const auto colon = text.find_first_of(":/?#");
      colon != std::string::npos && colon > 0 && text[colon] == ':') {
    parts.scheme = text.substr(0, colon);
    position = colon + 1;
  }
  if (text.compare(position, 2, "//") == 0) {
    // When no delimiter follows, find_first_of returns npos, and min turns that into the end of
    // the text.
    const auto end = std::min(text.find_first_of("/?#", position + 2), text.size());
    parts.authority = text.substr(position + 2, end - position - 2);
    position = end;
  }
  const auto path_end = std::min(text.find_first_of("?#", position), text.size());
  parts.path = text.substr(position, path_end - position);
  position = path_end;
  if (position < text.size() && text[position] == '?') {
    const auto end = std::min(text.find('#', position), text.size());
    parts.query = text.substr(position + 1, end - position - 1);
    position = end;
  }
  if (position < text.size() && text[position] == '#') parts.fragment = text.substr(position + 1);
  return parts;
}

std::string compose(const uri_parts& parts) {
  std::string text;
  if (parts.scheme) text += *parts.scheme + ":";
  if (parts.authority) text += "//" + *parts.authority;
  text += parts.path;
  if (parts.query) text += "?" + *parts.query;
  if (parts.fragment) text += "#" + *parts.fragment;
  return text;
}

// The slash goes too: "/a/b" becomes "/a". A path without a slash becomes empty.
void drop_last_segment(std::string& path) {
  const auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// Moves segments from input to output, where ".." takes the last one back. For "/a/b/../c" the
// output grows to "/a/b", shrinks to "/a" when "/../c" becomes "/c", and ends as "/a/c". Each pass
// shortens the input, so the loop ends.
std::string remove_dot_segments(std::string input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.replace(0, 3, "/");
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.replace(0, 4, "/");
      drop_last_segment(output);
    } else if (input == "/..") {
      // The slash that remains is moved to the output next, so "/a/b/.." gives "/a/" and not "/a".
      input = "/";
      drop_last_segment(output);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search skips a leading slash so that it moves along with its segment; without that,
      // the segment would be empty and the loop would not advance.
      const auto end = input.find('/', input.front() == '/' ? 1 : 0);
      output += input.substr(0, end);
      input.erase(0, end);
    }
  }
  return output;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// an authority but no path needs the slash added, or the path would run into the host name.
std::string merge(const uri_parts& base, const std::string& path) {
  if (base.authority && base.path.empty()) return "/" + path;
  const auto slash = base.path.rfind('/');
  return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string resolve_uri(const std::string& base, const std::string& reference) {
  const auto b = parse(base);
  const auto r = parse(reference);
  uri_parts target;
  if (r.scheme) {
    target = r;
    target.path = remove_dot_segments(r.path);
  } else {
    target.scheme = b.scheme;
    if (r.authority) {
      target.authority = r.authority;
      target.path = remove_dot_segments(r.path);
      target.query = r.query;
    } else {
      target.authority = b.authority;
      // A reference such as "#f" stays in the base document, so path and query are kept; "?x"
      // replaces only the query.
      if (r.path.empty()) {
        target.path = b.path;
        target.query = r.query ? r.query : b.query;
      } else {
        target.path = remove_dot_segments(r.path.starts_with('/') ? r.path : merge(b, r.path));
        target.query = r.query;
      }
    }
    // The fragment of the base is never inherited, even by an empty reference.
    target.fragment = r.fragment;
  }
  return compose(target);
}

uri_split split_fragment(const std::string& uri) {
  const auto hash = uri.find('#');
  if (hash == std::string::npos) return {uri, {}};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so "%4" at the end is copied as it is. A decoded byte
    // is not looked at again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

}  // namespace zeda::json_schema::detail
