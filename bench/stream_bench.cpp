// Read-stream throughput on a simulated unit at rate "max": a stream into a callback that only
// counts bytes, beside the tight transfer loop of the simulator's transfer benchmark (and the same
// loop through the driver link), in the same run. Prints the rates per chunk size and the
// stream's share of the tight loop (goal: 90%).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "counting_stream.hpp"
#include "driver_link.hpp"
#include "rate_reporter.hpp"
#include "xdma_transfer.hpp"
#include "zeda/sim.h"
#include "zolt_device.hpp"

namespace {

constexpr const char* max_rate_world =
    R"({"thunderbolt": {"services": [{"property": null},
        {"property": "0x903410ee", "unit": {"data": {"rate": "max"}}}]}})";
constexpr unsigned int acquisition_bit = 0x2;  // wire-in 0x00 bit 1

std::string unit_path(benchmark::State& state) {
  if (zeda_sim_load_world(max_rate_world) != 0) {
    state.SkipWithError(zeda_sim_last_error());
    return {};
  }
  zeda_sim_trace_enable(0);  // the trace would cost more than the transfers
  auto paths = list_devices();
  if (paths.size() != 1) {
    state.SkipWithError("the simulated unit is not listed");
    return {};
  }
  return paths.front();
}

// The unit opened through the driver link, acquiring, with the chunk size of the benchmark's
// argument and one block of it to reuse.
struct acquiring_unit {
  handler_ptr connection{nullptr, close_driver_connection};
  unsigned long chunk = 0;
  aligned_block block{nullptr, free_aligned_block};

  explicit acquiring_unit(benchmark::State& state) {
    const std::string path = unit_path(state);
    if (path.empty()) return;
    auto opened = open(path);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    connection = std::move(*opened);
    chunk = set_chunk_size(*connection, static_cast<unsigned long>(state.range(0)),
                           min_chunk_exponent, max_chunk_exponent);
    write_register(*connection, 0x1404, acquisition_bit);
    block.reset(allocate_aligned_block(chunk));
  }
  ~acquiring_unit() {
    if (connection) write_register(*connection, 0x1404, 0);
  }
};

// The transfer loop of the simulator's transfer benchmark, on the same unit with one block reused.
void tight_receive_loop(benchmark::State& state) {
  acquiring_unit unit(state);
  if (!unit.connection) return;
  xdma_transfer transfer(unit.connection->connection);
  for (auto _ : state) {
    if (!transfer(unit.block.get(), unit.chunk)) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(unit.block.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(unit.chunk));
}

// The same transfers through the plug-in's driver link (port lookup, checks, error texts), one
// block reused: what the stream adds beyond this is its own.
void driver_link_receive_loop(benchmark::State& state) {
  acquiring_unit unit(state);
  if (!unit.connection) return;
  handler& h = *unit.connection;
  auto* block = unit.block.get();
  const auto chunk = unit.chunk;
  for (auto _ : state) {
    std::lock_guard guard(h.receive_mutex);
    if (!prepare_buffer(h, block, chunk)) {
      state.SkipWithError("prepare refused");
      break;
    }
    auto received = receive_once(h, 0.5);
    release_buffer(h);
    if (!received) {
      state.SkipWithError(received.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
  }
  remove_async_notification_mach_port_for_current_thread(h);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk));
}

// The stream as a host uses it: each iteration waits until another batch has been counted.
void stream_into_counting_callback(benchmark::State& state) {
  const std::string path = unit_path(state);
  if (path.empty()) return;
  ZoltDevice device(path);
  stream_batches(state, device, static_cast<std::uint64_t>(state.range(0)));
}

}  // namespace

int main(int argc, char** argv) {
  // A host that streams has threads, and the C library then takes its multi-threaded paths for
  // good (atomic reference counts, locks). Measure every loop in that state, not only those that
  // happen to run after the first stream.
  std::thread([] {}).join();
  for (const auto chunk : {std::int64_t{65536}, std::int64_t{1048576}}) {
    benchmark::RegisterBenchmark("tight_receive_loop", tight_receive_loop)
        ->Arg(chunk)
        ->UseRealTime();
    benchmark::RegisterBenchmark("driver_link_receive_loop", driver_link_receive_loop)
        ->Arg(chunk)
        ->UseRealTime();
    benchmark::RegisterBenchmark("stream_into_counting_callback", stream_into_counting_callback)
        ->Arg(chunk)
        ->UseRealTime();
  }
  // The machine's load drifts: by default repetitions in random order, compared by their medians.
  // Arguments given on the command line come later and win.
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions.data(), interleaving.data(), aggregates.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto& tight = reporter.rates["tight_receive_loop"];
  const auto& link = reporter.rates["driver_link_receive_loop"];
  const auto& stream = reporter.rates["stream_into_counting_callback"];
  std::printf("\n%-10s %12s %12s %12s %12s %s\n", "chunk", "tight MB/s", "link MB/s", "stream MB/s",
              "stream/tight", "(goal 90%)");
  for (const auto& [chunk, tight_rate] : tight) {
    const auto found = stream.find(chunk);
    if (found == stream.end()) continue;
    const auto link_rate = link.find(chunk);
    const double ratio = found->second / tight_rate;
    std::printf("%-10s %12.1f %12.1f %12.1f %11.1f%% %s\n", chunk.c_str(), tight_rate / 1e6,
                link_rate == link.end() ? 0.0 : link_rate->second / 1e6, found->second / 1e6,
                100 * ratio, ratio >= 0.9 ? "met" : "not met");
  }
  benchmark::Shutdown();
  return 0;
}
