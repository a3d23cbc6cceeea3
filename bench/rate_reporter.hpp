// Console output as usual, plus the figures of every run for a benchmark's own summary: the
// median of the repetitions where there are any, else the single run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || !(single || median)) continue;
      for (const auto& [name, counter] : run.counters) {
        if (name == "bytes_per_second") {
          rates[run.run_name.function_name][run.run_name.args] = counter;
        } else {
          counters[run.run_name.function_name][name] = counter;
        }
      }
    }
  }
  // Bytes per second by benchmark and argument.
  std::map<std::string, std::map<std::string, double>> rates;
  // The other counters by benchmark and name.
  std::map<std::string, std::map<std::string, double>> counters;
};
