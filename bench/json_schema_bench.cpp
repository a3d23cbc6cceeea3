// The validator on large instances: "uniqueItems" over many items, and "pattern" over a long text.
#include <benchmark/benchmark.h>

#include <string>

#include "zeda/json_schema.hpp"

namespace {

using nlohmann::json;
using zeda::json_schema::json_validator;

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

}  // namespace

BENCHMARK_MAIN();
