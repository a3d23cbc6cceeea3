// CoreFoundation objects, strings and string formatting of the stand-in.
#include <fmt/format.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cf_object.hpp"
#include "world.hpp"

namespace zeda::sim {
namespace {

// Counts live objects whose counted flag is set: the constructor adds one and the last CFRelease
// takes it off. Relaxed order is enough because no other data depends on the number.
std::atomic<int> live_counted{0};

// Walks the text by lead byte: the top bits give the number of continuation bytes, and each of
// these must look like 10xxxxxx. Empty text passes.
bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) {
        extra = 1;
      } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
      } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
      } else {
        return false;
      }
    }
    // A sequence cut off by the end of the text fails here, before the loop below reads past it.
    // With the two bytes E2 82, extra is 2 and 0 + 2 >= 2, so the text is refused.
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Decides whether text can be created from or copied out in an encoding. ASCII means every byte is
// below 0x80.
bool representable(std::string_view text, CFStringEncoding encoding) {
  if (encoding == kCFStringEncodingUTF8) return valid_utf8(text);
  if (encoding == kCFStringEncodingASCII) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }
  return false;  // the stand-in knows no other encodings
}

template <typename T>
void append_number(std::string& out, T value, int base, bool upper) {
  // The base picks the format: 255 gives "ff" or "FF" in base 16 and "377" in base 8. Any other
  // base prints as decimal.
  auto text = base == 16  ? (upper ? fmt::format("{:X}", value) : fmt::format("{:x}", value))
              : base == 8 ? fmt::format("{:o}", value)
                          : fmt::format("{}", value);
  out += text;
}

// The conversions the stand-in supports; anything else gives no string.
std::optional<std::string> format_arguments(std::string_view format, va_list args) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // A lone % at the end of the format has no conversion, so the whole result is dropped, not
    // just the tail.
    if (++i >= format.size()) return {};
    std::string length;
    // Collects the length letters, so that "%llu" leaves "ll" in length and stops at u. Flags,
    // widths and precisions are not parsed: in "%5d" the 5 is taken as the conversion and ends in
    // the default case.
    while (i < format.size() && (format[i] == 'l' || format[i] == 'h' || format[i] == 'z' ||
                                 format[i] == 'q' || format[i] == 'j' || format[i] == 't')) {
      length += format[i++];
    }
    if (i >= format.size()) return {};
    char conversion = format[i];
    switch (conversion) {
      case '%':
        if (!length.empty()) return {};
        out += '%';
        break;
      case '@':
        if (!length.empty()) return {};
        // The argument must be null, which prints as "(null)", or a live object; for anything else
        // cf_checked aborts the process.
        out += cf_describe(va_arg(args, CFTypeRef));
        break;
      case 's': {
        if (!length.empty()) return {};
        const char* text = va_arg(args, const char*);
        out += text ? text : "(null)";
        break;
      }
      case 'c':
        if (!length.empty()) return {};
        // A char passed through an ellipsis is promoted to int, so it has to be fetched as int.
        out += static_cast<char>(va_arg(args, int));
        break;
      case 'p':
        if (!length.empty()) return {};
        out += fmt::format("{}", va_arg(args, void*));
        break;
      case 'd':
      case 'i':
        // Each branch must fetch the type the caller passed, or the later arguments are read
        // wrongly. Short types arrive promoted to int, hence h and hh share the plain case.
        if (length.empty() || length == "h" || length == "hh") {
          append_number(out, va_arg(args, int), 10, false);
        } else if (length == "l") {
          append_number(out, va_arg(args, long), 10, false);
        } else if (length == "ll" || length == "q" || length == "j") {
          append_number(out, va_arg(args, long long), 10, false);
        } else if (length == "z" || length == "t") {
          append_number(out, va_arg(args, ptrdiff_t), 10, false);
        } else {
          // Mixed letters such as "lh" have no known argument type, so nothing is fetched and
          // formatting fails.
          return {};
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        int base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        bool upper = conversion == 'X';
        if (length.empty() || length == "h" || length == "hh") {
          append_number(out, va_arg(args, unsigned), base, upper);
        } else if (length == "l") {
          append_number(out, va_arg(args, unsigned long), base, upper);
        } else if (length == "ll" || length == "q" || length == "j") {
          append_number(out, va_arg(args, unsigned long long), base, upper);
        } else if (length == "z" || length == "t") {
          append_number(out, va_arg(args, size_t), base, upper);
        } else {
          return {};
        }
        break;
      }
      default:
        return {};
    }
  }
  return out;
}

// The new object belongs to the caller, who gives it up with CFRelease.
__CFString* new_string(std::string text) { return new __CFString(std::move(text)); }

}  // namespace

cf_object::cf_object(cf_kind k, bool c) : kind(k), counted(c) {
  if (counted) live_counted.fetch_add(1, std::memory_order_relaxed);
}
cf_object::~cf_object() { magic = 0; }

// Gate for the functions here that take an object: a null pointer or a wrong marker ends the
// process with a message naming the function. A return therefore means the header can be read, but
// the kind still has to be checked before a cast.
const cf_object& cf_checked(CFTypeRef object, const char* function) {
  const auto* header = static_cast<const cf_object*>(object);
  if (!header || header->magic != cf_object::magic_value) {
    std::fprintf(stderr, "%s: %s is not a CoreFoundation object of the stand-in\n", function,
                 header ? "the argument" : "NULL");
    std::abort();
  }
  return *header;
}

// Serves both %@ and CFShow. A string gives its bare text without quotes, so it can be inserted
// into a longer message as it is.
std::string cf_describe(CFTypeRef object) {
  if (!object) return "(null)";
  const auto& header = cf_checked(object, "CFCopyDescription");
  switch (header.kind) {
    case cf_kind::string:
      return static_cast<const __CFString&>(header).text;
    case cf_kind::dictionary:
      return fmt::format("{{\n    IONameMatch = \"{}\";\n}}",
                         static_cast<const __CFDictionary&>(header).name_match);
    case cf_kind::run_loop:
      return fmt::format("<CFRunLoop {}>", object);
    case cf_kind::run_loop_source:
      return fmt::format("<CFRunLoopSource {}>", object);
  }
  return "";
}

int live_cf_objects() { return live_counted.load(std::memory_order_relaxed); }

}  // namespace zeda::sim

using namespace zeda::sim;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

// Equal texts give the same pointer for the life of the process. The strings are made uncounted,
// so CFRetain and CFRelease leave them alone and live_cf_objects does not include them.
CFStringRef __CFStringMakeConstantString(const char* text) {
  static std::mutex mutex;
  // Function-local, so that it exists on the first call even when that comes from the initializer
  // of a global in another source. It is never deleted, which keeps the strings usable during
  // static teardown.
  static auto* strings = new std::map<std::string, std::unique_ptr<__CFString>, std::less<>>;
  std::lock_guard lock(mutex);
  // The transparent comparator std::less<> lets the lookup use a view, without building a
  // std::string for each call.
  auto it = strings->find(std::string_view(text));
  if (it == strings->end()) {
    it = strings->emplace(text, std::make_unique<__CFString>(text, false)).first;
  }
  return it->second.get();
}

CFTypeRef CFRetain(CFTypeRef object) {
  const auto& header = cf_checked(object, "CFRetain");
  // Callers hold const pointers, but the count has to change, hence the cast. Uncounted objects
  // pass through untouched.
  if (header.counted) const_cast<cf_object&>(header).references.fetch_add(1);
  return object;
}

void CFRelease(CFTypeRef object) {
  const auto& header = cf_checked(object, "CFRelease");
  if (!header.counted) return;
  auto& mutable_header = const_cast<cf_object&>(header);
  // fetch_sub returns the count before the subtraction. Going from 2 to 1 returns 2 and stops
  // here; only the call that sees 1 goes on to destroy the object, even if several threads release
  // at once.
  if (mutable_header.references.fetch_sub(1) != 1) return;
  live_counted.fetch_sub(1, std::memory_order_relaxed);
  switch (header.kind) {
    case cf_kind::string:
      // The delete goes through the concrete type, which is chosen by kind. A new counted kind
      // needs its own case here, or its last release would free nothing.
      delete static_cast<const __CFString*>(&header);
      break;
    case cf_kind::dictionary:
      delete static_cast<const __CFDictionary*>(&header);
      break;
    default:
      break;  // run loops and sources are not counted
  }
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  const auto& header = cf_checked(object, "CFGetRetainCount");
  // Uncounted objects report the largest CFIndex, as they never reach a last release.
  return header.counted ? header.references.load() : std::numeric_limits<CFIndex>::max();
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  // The kind itself serves as the type id, so it compares equal to what CFStringGetTypeID and
  // CFDictionaryGetTypeID return.
  return static_cast<CFTypeID>(cf_checked(object, "CFGetTypeID").kind);
}

CFTypeID CFStringGetTypeID(void) { return static_cast<CFTypeID>(cf_kind::string); }
CFTypeID CFDictionaryGetTypeID(void) { return static_cast<CFTypeID>(cf_kind::dictionary); }

void CFShow(CFTypeRef object) {
  auto text = cf_describe(object) + "\n";
  // Written by length and not as a format, so a % or a zero byte in the text comes out unchanged.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Gives null for null text, an unknown encoding or bytes that do not fit the encoding. Otherwise
// the caller owns the result.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || !representable(text, encoding)) return nullptr;
  return new_string(text);
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...) {
  const auto& header = cf_checked(format, "CFStringCreateWithFormat");
  if (header.kind != cf_kind::string) return nullptr;
  va_list args;
  va_start(args, format);
  auto text = format_arguments(static_cast<const __CFString&>(header).text, args);
  va_end(args);
  // An unsupported conversion anywhere in the format yields null, never a partly formatted string.
  return text ? new_string(std::move(*text)) : nullptr;
}

// The buffer is written only after every check has passed, so a false result leaves it as it was.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
  const auto& header = cf_checked(string, "CFStringGetCString");
  // Sizes of zero and below are refused first, because the cast to size_t further down would turn
  // a negative size into a huge one.
  if (header.kind != cf_kind::string || !buffer || buffer_size <= 0) return false;
  if (world_fault(fault_op::get_cstring)) return false;
  const auto& text = string->text;
  if (!representable(text, encoding)) return false;
  // The terminator needs a byte too: "abc" fits a buffer of 4 but not one of 3. Text is never
  // truncated.
  if (text.size() + 1 > static_cast<size_t>(buffer_size)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

CFIndex CFStringGetLength(CFStringRef string) {
  const auto& header = cf_checked(string, "CFStringGetLength");
  if (header.kind != cf_kind::string) return 0;
  // UTF-16 code units, as CoreFoundation counts them.
  CFIndex units = 0;
  for (char byte : string->text) {
    auto c = static_cast<unsigned char>(byte);
    // Continuation bytes were already counted with their lead byte. For "é" (C3 A9) the first byte
    // adds 1 and the second is skipped here.
    if ((c >> 6) == 0x2) continue;
    // A lead byte of the form 11110xxx starts a four-byte character, which takes a surrogate pair
    // in UTF-16: F0 9F 98 80 counts as 2.
    units += (c >> 3) == 0x1E ? 2 : 1;
  }
  return units;
}

}  // extern "C"
