// USB stream throughput on the simulated board at rate "max": a stream into a callback that only
// counts bytes, beside the stand-in's own block-read loop (ReadFromBlockPipeOut of the same size
// in a tight loop on one thread), in the same run; and the round trip of get_register_sync
// through the worker beside the two library calls it makes. Prints the stream's share of the
// tight loop (goal: 90% at 256 KiB) and the round trips' median and 99th percentile.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_stream.hpp"
#include "ok_device.hpp"
#include "platform.hpp"
#include "rate_reporter.hpp"
#include "zeda/sim.h"

namespace {

using Panel = OpalKellyLegacy::okCFrontPanel;
using clock_type = std::chrono::steady_clock;

constexpr const char* max_rate_world =
    R"({"usb": {"boards": [{"model": 43, "serial": "SIM0000001", "data": {"rate": "max"}}]}})";
constexpr const char* serial = "SIM0000001";
constexpr unsigned acquisition_bit = 0x2;  // wire-in 0x00 bit 1
const std::string bitfile = std::string(ZEDA_RESOURCE_DIR) + "/rhd.bit";

bool load_world(benchmark::State& state) {
  if (zeda_sim_load_world(max_rate_world) != 0) {
    state.SkipWithError(zeda_sim_last_error());
    return false;
  }
  zeda_sim_trace_enable(0);  // the trace would cost more than the transfers
  return true;
}

// The board opened and configured directly, acquiring.
std::unique_ptr<Panel> acquiring_panel(benchmark::State& state) {
  if (!load_world(state)) return nullptr;
  auto panel = std::make_unique<Panel>();
  if (panel->OpenBySerial(serial) != Panel::NoError || !configure_device(*panel, bitfile) ||
      !initialize_device(*panel)) {
    state.SkipWithError("the simulated board does not come up");
    return nullptr;
  }
  panel->SetWireInValue(0x00, acquisition_bit, acquisition_bit);
  panel->UpdateWireIns();
  return panel;
}

void tight_block_read_loop(benchmark::State& state) {
  auto panel = acquiring_panel(state);
  if (!panel) return;
  const auto chunk = static_cast<long>(state.range(0));
  std::vector<unsigned char> block(static_cast<std::size_t>(chunk));
  for (auto _ : state) {
    if (panel->ReadFromBlockPipeOut(0xA0, 1024, chunk, block.data()) != chunk) {
      state.SkipWithError("block read failed");
      break;
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * chunk);
}

// The stream as a host uses it: each iteration waits until another batch has been counted.
void stream_into_counting_callback(benchmark::State& state) {
  if (!load_world(state)) return;
  OkDevice device(bitfile, serial);
  stream_batches(state, device, static_cast<std::uint64_t>(state.range(0)));
}

// Median and 99th percentile of the timed calls, in microseconds.
void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename Call>
void time_calls(benchmark::State& state, Call call) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = clock_type::now();
    call();
    micros.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
  }
  report_latency(state, micros);
}

void direct_register_read(benchmark::State& state) {
  auto panel = acquiring_panel(state);
  if (!panel) return;
  time_calls(state, [&] {
    panel->UpdateWireOuts();
    benchmark::DoNotOptimize(panel->GetWireOutValue(0x3F));
  });
}

void worker_register_read(benchmark::State& state) {
  if (!load_world(state)) return;
  OkDevice device(bitfile, serial);
  time_calls(state, [&] { benchmark::DoNotOptimize(device.get_register_sync(0x3F)); });
}

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();  // measure every loop in the multi-threaded state of a host
  for (const auto chunk : {std::int64_t{4096}, std::int64_t{262144}}) {
    benchmark::RegisterBenchmark("tight_block_read_loop", tight_block_read_loop)
        ->Arg(chunk)
        ->UseRealTime();
    benchmark::RegisterBenchmark("stream_into_counting_callback", stream_into_counting_callback)
        ->Arg(chunk)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("direct_register_read", direct_register_read)->UseRealTime();
  benchmark::RegisterBenchmark("worker_register_read", worker_register_read)->UseRealTime();

  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions.data(), interleaving.data(), aggregates.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
  spdlog::set_level(spdlog::level::err);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto& tight = reporter.rates["tight_block_read_loop"];
  const auto& stream = reporter.rates["stream_into_counting_callback"];
  std::printf("\n%-10s %12s %12s %12s %s\n", "chunk", "tight MB/s", "stream MB/s", "stream/tight",
              "(goal 90% at 262144)");
  for (const auto& [chunk, tight_rate] : tight) {
    const auto found = stream.find(chunk);
    if (found == stream.end()) continue;
    const double ratio = found->second / tight_rate;
    std::printf("%-10s %12.1f %12.1f %11.1f%%\n", chunk.c_str(), tight_rate / 1e6,
                found->second / 1e6, 100 * ratio);
  }
  std::printf("\n%-24s %12s %12s\n", "register read", "median us", "p99 us");
  for (const char* name : {"direct_register_read", "worker_register_read"}) {
    auto& figures = reporter.counters[name];
    std::printf("%-24s %12.2f %12.2f\n", name, figures["median_us"], figures["p99_us"]);
  }
  benchmark::Shutdown();
  return 0;
}
