// Read-stream throughput of each plug-in on its simulated unit at rate "max", beside the tight loop
// that bounds it, in the same run: for the Thunderbolt unit the simulator's transfer loop (and the
// same loop through the plug-in's driver link), for the USB board the FrontPanel stand-in's
// block-read loop; memcpy of the same sizes; the processor time an idle open stream takes; and
// the register round trip. Each stream runs as a host runs it: the plug-in loaded by path, a
// callback that only counts. bench/table.py turns the results into one table beside Python's.
//
// The USB rows need libfp_device_manager.so and libokFrontPanel.so in the plug-in directory; where
// they are missing the program says so and measures the Thunderbolt unit alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/dll/shared_library.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "driver_link.hpp"
#include "xdma_transfer.hpp"
#include "zeda/loader.hpp"
#include "zeda/sim.h"
#include "zeda/sim/frontpanel.h"

namespace {

namespace Events = zeda::DataStream::Events;
using namespace std::chrono_literals;

// Both simulated devices produce as fast as they are read.
constexpr const char* max_rate_world =
    R"({"thunderbolt": {"services": [{"property": null},
        {"property": "0x903410ee", "unit": {"data": {"rate": "max"}}}]},
        "usb": {"boards": [{"data": {"rate": "max"}}]}})";
constexpr std::uint32_t acquisition_register = 0x00;
constexpr std::uint32_t acquisition_bit = 0x2;   // wire-in 0x00 bit 1 on both links
constexpr std::uint32_t words_waiting = 0x20;    // wire-out 0x20 on both links
constexpr std::uint64_t batch_bytes = 16 << 20;  // a stream iteration: this much counted

const std::filesystem::path plugin_dir = ZEDA_PLUGIN_DIR;
const std::filesystem::path resource_dir = ZEDA_RESOURCE_DIR;

struct plugin {
  const char* name;
  std::filesystem::path path;
  std::vector<std::int64_t> chunks;  // the sizes the plug-in's stream delivers
};

const plugin thunderbolt{"thunderbolt", plugin_dir / "libzolt_device_manager.so", {65536, 1048576}};
const plugin usb{"usb", plugin_dir / "libfp_device_manager.so", {65536, 262144}};
const std::filesystem::path frontpanel_path = plugin_dir / "libokFrontPanel.so";

bool load_world(benchmark::State& state) {
  if (zeda_sim_load_world(max_rate_world) != 0) {
    state.SkipWithError(zeda_sim_last_error());
    return false;
  }
  zeda_sim_trace_enable(0);  // the trace would cost more than the transfers
  return true;
}

// ---- Thunderbolt tight loops ---------------------------------------------------------------

// The unit opened through the driver link, acquiring, with the chunk size of the benchmark's
// argument and one block of it to reuse.
struct acquiring_unit {
  handler_ptr connection{nullptr, close_driver_connection};
  unsigned long chunk = 0;
  aligned_block block{nullptr, free_aligned_block};

  explicit acquiring_unit(benchmark::State& state) {
    if (!load_world(state)) return;
    auto paths = list_devices();
    if (paths.size() != 1) {
      state.SkipWithError("the simulated unit is not listed");
      return;
    }
    auto opened = open(paths.front());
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
void thunderbolt_tight_loop(benchmark::State& state) {
  acquiring_unit unit(state);
  if (!unit.connection) return;
  xdma_transfer transfer(unit.connection->connection);
  bench::cpu_meter meter;
  for (auto _ : state) {
    if (!transfer(unit.block.get(), unit.chunk)) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(unit.block.get());
    benchmark::ClobberMemory();
  }
  const auto chunks = static_cast<double>(state.iterations());
  meter.finish(state, chunks * static_cast<double>(unit.chunk), chunks);
}

// The same transfers through the plug-in's driver link (port lookup, checks, error texts), one
// block reused: what the stream adds beyond this is its own.
void thunderbolt_driver_link_loop(benchmark::State& state) {
  acquiring_unit unit(state);
  if (!unit.connection) return;
  handler& h = *unit.connection;
  auto* block = unit.block.get();
  const auto chunk = unit.chunk;
  bench::cpu_meter meter;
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
  const auto chunks = static_cast<double>(state.iterations());
  meter.finish(state, chunks * static_cast<double>(chunk), chunks);
}

// ---- USB tight loop ------------------------------------------------------------------------

// The FrontPanel functions of the stand-in, looked up at run time: the program builds and runs
// where the stand-in is missing.
#define FRONTPANEL_FUNCTION(member, name) \
  decltype(okFrontPanel_##name)& member = \
      library.get<decltype(okFrontPanel_##name)>("okFrontPanel_" #name)

class frontpanel {
  boost::dll::shared_library library;  // first: the references below point into it

 public:
  explicit frontpanel(const std::filesystem::path& path)
      : library(path.string(), boost::dll::load_mode::rtld_local) {}

  FRONTPANEL_FUNCTION(construct, Construct);
  FRONTPANEL_FUNCTION(destruct, Destruct);
  FRONTPANEL_FUNCTION(device_count, GetDeviceCount);
  FRONTPANEL_FUNCTION(device_serial, GetDeviceListSerial);
  FRONTPANEL_FUNCTION(open_by_serial, OpenBySerial);
  FRONTPANEL_FUNCTION(configure, ConfigureFPGA);
  FRONTPANEL_FUNCTION(set_timeout, SetTimeout);
  FRONTPANEL_FUNCTION(set_wire_in, SetWireInValue);
  FRONTPANEL_FUNCTION(update_wire_ins, UpdateWireIns);
  FRONTPANEL_FUNCTION(read_block_pipe, ReadFromBlockPipeOut);
};

#undef FRONTPANEL_FUNCTION

// The board opened and configured straight through the stand-in, acquiring; reads of the
// benchmark's chunk size into one reused buffer.
void usb_tight_loop(benchmark::State& state) {
  if (!load_world(state)) return;
  std::optional<frontpanel> library;
  try {
    library.emplace(frontpanel_path);
  } catch (const std::exception& e) {  // not loadable, or a function missing
    state.SkipWithError(e.what());
    return;
  }
  frontpanel& fp = *library;
  okFrontPanel_HANDLE board = fp.construct();
  char serial[11] = {};
  const std::string bitfile = (resource_dir / "rhd.bit").string();
  if (fp.device_count(board) > 0) fp.device_serial(board, 0, serial);
  if (serial[0] == 0) {
    state.SkipWithError("the simulated board is not listed");
  } else if (fp.open_by_serial(board, serial) != ok_NoError) {
    state.SkipWithError("the simulated board does not open");
  } else if (fp.configure(board, bitfile.c_str()) != ok_NoError) {
    state.SkipWithError("the simulated board does not take rhd.bit");
  }
  if (state.error_occurred()) {
    fp.destruct(board);
    return;
  }
  fp.set_timeout(board, 1000);
  fp.set_wire_in(board, acquisition_register, acquisition_bit, acquisition_bit);
  fp.update_wire_ins(board);
  const long chunk = static_cast<long>(state.range(0));
  auto buffer = bench::make_block(static_cast<std::size_t>(chunk));
  bench::cpu_meter meter;
  for (auto _ : state) {
    if (fp.read_block_pipe(board, 0xA0, 1024, chunk, buffer.get()) != chunk) {
      state.SkipWithError("block read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.get());
    benchmark::ClobberMemory();
  }
  const auto chunks = static_cast<double>(state.iterations());
  meter.finish(state, chunks * static_cast<double>(chunk), chunks);
  fp.set_wire_in(board, acquisition_register, 0, acquisition_bit);
  fp.update_wire_ins(board);
  fp.destruct(board);
}

// ---- Through the plug-in, as a host -------------------------------------------------------

// The plug-in loaded by path and its first listed device opened with the defaults.
struct opened_device {
  std::shared_ptr<zeda::DeviceManager> manager;
  zeda::DeviceHandle device;

  opened_device(benchmark::State& state, const plugin& p) {
    if (!load_world(state)) return;
    try {
      manager = zeda::get_device_manager(p.path);
      const auto listed = nlohmann::json::parse(manager->list_devices());
      if (listed.empty()) throw std::runtime_error("the simulated device is not listed");
      device = manager->create_device(listed.front().dump());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
  ~opened_device() {
    device.reset();  // before the manager: the plug-in's code goes with it
  }
};

// A stream into a callback that counts; each iteration waits until another batch has arrived.
void cpp_stream(benchmark::State& state, const plugin* p) {
  opened_device unit(state, *p);
  if (!unit.device) return;
  zeda::Device& device = *unit.device;
  device.set_register_sync(acquisition_register, acquisition_bit, acquisition_bit);
  const auto chunk = static_cast<std::uint64_t>(state.range(0));

  // Shared with the callback; the stream is gone before this frame ends.
  std::atomic<std::uint64_t> counted{0};
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> errors{0};
  auto stream = device.start_read_stream(
      0xA0,
      [&counted, &events, &errors](zeda::StreamEvent&& event) {
        if (auto* data = std::get_if<Events::OwnedData>(&event)) {
          events.fetch_add(1, std::memory_order_relaxed);
          counted.fetch_add(data->size, std::memory_order_release);
        } else if (std::holds_alternative<Events::Error>(event)) {
          errors.fetch_add(1, std::memory_order_relaxed);
        }
      },
      chunk);
  if (!stream || !*stream) {
    state.SkipWithError("no stream");
    return;
  }

  // Between looks the host sleeps, so that it does not take processor time from the stream's
  // thread (a spinning sibling hyperthread would).
  const std::uint64_t batch = batch_bytes / chunk * chunk;
  while (counted.load(std::memory_order_acquire) < chunk) std::this_thread::sleep_for(1ms);
  const std::uint64_t first_bytes = counted.load(std::memory_order_acquire);
  const std::uint64_t first_events = events.load(std::memory_order_relaxed);
  bench::cpu_meter meter;
  std::uint64_t target = first_bytes;
  for (auto _ : state) {
    target += batch;
    while (counted.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(1ms);
  }
  const auto bytes = static_cast<double>(counted.load(std::memory_order_acquire) - first_bytes);
  const auto chunks = static_cast<double>(events.load(std::memory_order_relaxed) - first_events);
  meter.finish(state, bytes, chunks);
  (*stream)->stop();
  device.set_register_sync(acquisition_register, 0, acquisition_bit);
  if (errors.load() != 0) state.SkipWithError("the stream reported receive errors");
}

// An open stream while the device acquires nothing: what it costs to wait for data.
void idle_stream(benchmark::State& state, const plugin* p) {
  opened_device unit(state, *p);
  if (!unit.device) return;
  auto stream = unit.device->start_read_stream(
      0xA0, [](zeda::StreamEvent&&) {}, 0);
  if (!stream || !*stream) {
    state.SkipWithError("no stream");
    return;
  }
  std::this_thread::sleep_for(20ms);  // the stream reaches its waiting state
  bench::cpu_meter meter;
  for (auto _ : state) std::this_thread::sleep_for(10ms);
  meter.finish(state, 0, 0);
  (*stream)->stop();
}

// get_register_sync of the words-waiting register: a call's time is the round trip.
void register_round_trip(benchmark::State& state, const plugin* p) {
  opened_device unit(state, *p);
  if (!unit.device) return;
  for (auto _ : state) {
    auto value = unit.device->get_register_sync(words_waiting);
    if (!value) {
      state.SkipWithError("register read failed");
      break;
    }
    benchmark::DoNotOptimize(*value);
  }
}

void register_plugin(const plugin& p) {
  const std::string prefix = std::string(p.name) + "/";
  for (const auto chunk : p.chunks) {
    if (&p == &thunderbolt) {
      benchmark::RegisterBenchmark((prefix + "tight_loop").c_str(), thunderbolt_tight_loop)
          ->Arg(chunk)
          ->UseRealTime();
      benchmark::RegisterBenchmark((prefix + "driver_link_loop").c_str(),
                                   thunderbolt_driver_link_loop)
          ->Arg(chunk)
          ->UseRealTime();
    } else {
      benchmark::RegisterBenchmark((prefix + "tight_loop").c_str(), usb_tight_loop)
          ->Arg(chunk)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark((prefix + "cpp_stream").c_str(), cpp_stream, &p)
        ->Arg(chunk)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark((prefix + "idle_stream").c_str(), idle_stream, &p)
      ->Iterations(30)
      ->UseRealTime();
  benchmark::RegisterBenchmark((prefix + "register_round_trip").c_str(), register_round_trip, &p)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  // A host that streams has threads, and the C library then takes its multi-threaded paths for
  // good (atomic reference counts, locks). Measure every loop in that state, not only those that
  // happen to run after the first stream.
  std::thread([] {}).join();
  register_plugin(thunderbolt);
  if (std::filesystem::exists(usb.path) && std::filesystem::exists(frontpanel_path)) {
    register_plugin(usb);
  } else {
    std::fprintf(stderr, "no USB plug-in or FrontPanel library in %s: Thunderbolt only\n",
                 plugin_dir.c_str());
  }
  for (const auto size : {std::int64_t{65536}, std::int64_t{262144}, std::int64_t{1048576}}) {
    benchmark::RegisterBenchmark("memcpy", bench::memcpy_loop)->Arg(size)->UseRealTime();
  }
  // The machine's load drifts: by default repetitions in random order, compared by their medians.
  // Arguments given on the command line come later and win.
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args{argv[0], repetitions.data(), interleaving.data(), aggregates.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
