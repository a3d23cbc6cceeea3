// CoreFoundation objects of the stand-in: a common header with the reference count, and the
// string and dictionary types that the IOKit calls hand out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zeda/sim/iokit.h"

namespace zeda::sim {

enum class cf_kind : uint32_t { string = 7, dictionary = 18, run_loop = 43, run_loop_source = 46 };

struct cf_object {
  static constexpr uint32_t magic_value = 0x5A43464F;  // "ZCFO": tells our objects from garbage
  cf_object(cf_kind k, bool counted);
  ~cf_object();
  cf_object(const cf_object&) = delete;
  cf_object& operator=(const cf_object&) = delete;

  uint32_t magic = magic_value;
  const cf_kind kind;
  const bool counted;  // false: constant strings, run loops and sources ignore retain/release
  std::atomic<long> references{1};
};

// The object behind a reference; aborts with a message for NULL or a foreign pointer, as the
// real framework would crash.
const cf_object& cf_checked(CFTypeRef object, const char* function);
std::string cf_describe(CFTypeRef object);
int live_cf_objects();

}  // namespace zeda::sim

struct __CFString : zeda::sim::cf_object {
  explicit __CFString(std::string t, bool reference_counted = true)
      : cf_object(zeda::sim::cf_kind::string, reference_counted), text(std::move(t)) {}
  const std::string text;
};

// A matching dictionary: the only dictionaries the stand-in makes.
struct __CFDictionary : zeda::sim::cf_object {
  explicit __CFDictionary(std::string name)
      : cf_object(zeda::sim::cf_kind::dictionary, true), name_match(std::move(name)) {}
  const std::string name_match;
};
