// The validator on large instances and schemas: "uniqueItems" over many items, "pattern" over a
// long text, the logic keywords over the items of an array, and the shapes whose cost should grow
// linearly with their size (long chains of definitions, deep instances with long names, many
// failing branches over a large array). Each reports the size of its input and the most memory
// that one validation held at once beyond what was live before it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "zeda/json_schema.hpp"

namespace {

// Bytes held through operator new, and the most held since the last reset_peak().
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto now = held += static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto top = peak.load(); now > top && !peak.compare_exchange_weak(top, now);) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  held -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using nlohmann::json;
using zeda::json_schema::json_validator;

// Validates `instance` in the loop: a failure is caught, as a caller would. Reports the input's
// size (`input_bytes`, the size of the schema's or the instance's text, whichever is meant) and the
// peak of memory one validation held beyond what was live before it.
void measure(benchmark::State& state, const json_validator& validator, const json& instance,
             std::size_t input_bytes) {
  std::int64_t most = 0;
  for (auto _ : state) {
    const auto before = held.load();
    peak = before;
    try {
      benchmark::DoNotOptimize(validator.validate(instance));
    } catch (const std::invalid_argument& error) {
      benchmark::DoNotOptimize(error.what());
    }
    most = std::max(most, peak.load() - before);
  }
  state.counters["input_bytes"] = static_cast<double>(input_bytes);
  state.counters["peak_bytes"] = static_cast<double>(most);
}

// Distinct items of three kinds, so that the comparison meets numbers, texts and objects.
json mixed_items(std::int64_t count) {
  json items = json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0:
        items.push_back(i);
        break;
      case 1:
        items.push_back(std::to_string(i));
        break;
      default:
        items.push_back(json{{"n", i}});
    }
  }
  return items;
}

void unique_items(benchmark::State& state) {
  const json_validator validator{json{{"uniqueItems", true}}};
  const json items = mixed_items(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate(items));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(unique_items)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

void pattern_over_long_text(benchmark::State& state) {
  const json_validator validator{json{{"pattern", "^(?:[a-z]|\\d)+$"}}};
  const json text = std::string(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(pattern_over_long_text)->Arg(100000)->Unit(benchmark::kMillisecond);

// One logic keyword on each of 2,000 integers, all of which validate.
void logic_keyword(benchmark::State& state, const char* item_schema) {
  const json_validator validator{json{{"items", json::parse(item_schema)}}};
  json items = json::array();
  for (int i = 0; i < 2000; ++i) items.push_back(i);
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate(items));
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK_CAPTURE(logic_keyword, any_of,
                  R"({"anyOf": [{"type": "string"}, {"type": "null"}, {"minimum": 0}]})");
BENCHMARK_CAPTURE(logic_keyword, all_of,
                  R"({"allOf": [{"type": "integer"}, {"minimum": 0}, {"maximum": 100000}]})");
BENCHMARK_CAPTURE(logic_keyword, if_then,
                  R"({"if": {"minimum": 0}, "then": {"type": "integer"}, "else": false})");
BENCHMARK_CAPTURE(logic_keyword, one_of, R"({"oneOf": [{"type": "string"}, {"minimum": 0}]})");
BENCHMARK_CAPTURE(logic_keyword, not, R"({"not": {"type": "string"}})");

// Definitions "0" to "<links>": each passes the value on to the next through `link`, the last is
// `end`; the root starts the chain.
json chain(std::int64_t links, const json& end, bool all_of) {
  json schema = {{"$ref", "#/definitions/0"}};
  for (std::int64_t i = 0; i < links; ++i) {
    const json next = {{"$ref", "#/definitions/" + std::to_string(i + 1)}};
    schema["definitions"][std::to_string(i)] = all_of ? json{{"allOf", {next}}} : next;
  }
  schema["definitions"][std::to_string(links)] = end;
  return schema;
}

// A chain of "allOf"s whose end fails: the message names the innermost failure.
void all_of_chain_failure(benchmark::State& state) {
  const json schema = chain(state.range(0), {{"type", "integer"}}, true);
  measure(state, json_validator{schema}, "s", schema.dump().size());
}
BENCHMARK(all_of_chain_failure)->Arg(15000)->Arg(30000)->Arg(60000)->Unit(benchmark::kMillisecond);

// 100 missing properties, each with the default at the end of one chain of "$ref"s.
void ref_chain_defaults(benchmark::State& state) {
  json schema = chain(state.range(0), {{"default", 1}}, false);
  schema.erase("$ref");
  for (int i = 0; i < 100; ++i) {
    schema["properties"]["p" + std::to_string(i)] = {{"$ref", "#/definitions/0"}};
  }
  measure(state, json_validator{schema}, json::object(), schema.dump().size());
}
BENCHMARK(ref_chain_defaults)->Arg(5000)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond);

// An instance 255 objects deep, each with one member whose name is `range(0)` bytes long, against
// a schema that applies itself to every member.
void deep_long_names(benchmark::State& state) {
  const json_validator validator{json::parse(R"({"additionalProperties": {"$ref": "#"}})")};
  json instance = json::object();
  for (int i = 0; i < 254; ++i) {
    json outer = json::object();
    outer[std::string(static_cast<std::size_t>(state.range(0)), static_cast<char>('a' + i % 26))] =
        std::move(instance);
    instance = std::move(outer);
  }
  measure(state, validator, instance, instance.dump().size());
}
BENCHMARK(deep_long_names)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 1,000 branches of "anyOf" that all fail over an array of `range(0)` items.
void any_of_over_large_array(benchmark::State& state) {
  json branches = json::array();
  for (int i = 0; i < 1000; ++i) branches.push_back({{"minItems", state.range(0) + 1 + i}});
  const json_validator validator{json{{"anyOf", branches}}};
  const json items(static_cast<std::size_t>(state.range(0)), 7);
  measure(state, validator, items, items.dump().size());
}
BENCHMARK(any_of_over_large_array)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
