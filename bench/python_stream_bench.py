#!/usr/bin/env python3
"""Read-stream throughput into Python: the simulated Thunderbolt unit at rate "max" streams into a
Python callback that only takes len() of each buffer, at 64 KiB and 1 MiB chunks, and, in the same
run, into the C++ counting callback of stream_bench. Prints GB/s and events/s of both paths and the
Python/C++ ratio (goal at 1 MiB chunks: 80%), and checks that the buffers Python receives are the
plug-in's DMA blocks themselves (16 KiB aligned): the delivery adds no copy of the data.

Both paths run twice: with the allocator's defaults, and with glibc told to keep freed memory
(MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_). A 16 KiB aligned 1 MiB block lies just above
glibc's adaptive mmap threshold, so with the defaults each chunk may become a fresh mapping whose
pages fault in, on either path, depending on the allocator's history in the process.

Options: --build DIR (default build/default), --duration SECONDS of each Python measurement
(default 2), and --benchmark_min_time=SECONDS as bench/run passes it (taken as the duration, at
least 0.2 s); with --benchmark_filter=REGEX it runs only when REGEX finds "python_stream_bench".
Other options are ignored."""

import argparse
import ctypes
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHUNKS = (65536, 1048576)
GOAL = 0.8
MAX_RATE_WORLD = {"thunderbolt": {"services": [
    {"property": None},
    {"property": "0x903410ee", "unit": {"data": {"rate": "max"}}}]}}
ALLOCATORS = {
    "allocator defaults": {},
    "freed memory kept": {"MALLOC_MMAP_THRESHOLD_": str(64 << 20),
                          "MALLOC_TRIM_THRESHOLD_": str(1 << 30)},
}


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path,
                        default=Path(__file__).resolve().parents[1] / "build" / "default")
    parser.add_argument("--duration", type=float, default=2.0)
    parser.add_argument("--benchmark_min_time", type=lambda text: float(text.rstrip("s")))
    parser.add_argument("--benchmark_filter")
    parser.add_argument("--measure-python", action="store_true", help=argparse.SUPPRESS)
    options, _ = parser.parse_known_args()
    if options.benchmark_min_time is not None:
        options.duration = max(options.benchmark_min_time, 0.2)
    return options


def measure_python(build, duration):
    """Per chunk size: bytes/s, events/s, receive errors, and whether every block arrived in
    place (at its 16 KiB aligned DMA address)."""
    sys.path.insert(0, str(build / "python"))
    import pyzeda_device

    simulator = ctypes.CDLL(str(build / "lib" / "libzeda_sim.so"))
    simulator.zeda_sim_last_error.restype = ctypes.c_char_p
    if simulator.zeda_sim_load_world(json.dumps(MAX_RATE_WORLD).encode()) != 0:
        raise RuntimeError(simulator.zeda_sim_last_error().decode())
    simulator.zeda_sim_trace_enable(0)  # the trace would cost more than the transfers
    manager = pyzeda_device.get_device_manager(
        build / "lib" / "zeda" / "plugins" / "libzolt_device_manager.so")

    results = {}
    for chunk in CHUNKS:
        device = manager.create_device('{"id": 0}')
        device.set_register(0x00, 0x2, 0x2)
        counts = {"bytes": 0, "events": 0, "errors": 0, "copied": 0}

        def count(buffer, message):
            if buffer is not None:
                counts["bytes"] += len(memoryview(buffer))
                counts["events"] += 1
            elif message is not None:
                counts["errors"] += 1

        def inspect(buffer, message):
            if buffer is not None:
                address = ctypes.addressof(ctypes.c_char.from_buffer(buffer))
                counts["copied"] += address % 16384 != 0
            count(buffer, message)

        # Outside the timed part: are these the DMA blocks or copies of them?
        with device.start_read_stream(0xA0, inspect, chunk):
            time.sleep(0.1)
        with device.start_read_stream(0xA0, count, chunk):
            time.sleep(0.1)  # the stream reaches its pace
            first = dict(counts, time=time.perf_counter())
            time.sleep(duration)
            last = dict(counts, time=time.perf_counter())
        device.set_register(0x00, 0x0, 0x2)
        del device
        elapsed = last["time"] - first["time"]
        results[chunk] = {"bytes_per_second": (last["bytes"] - first["bytes"]) / elapsed,
                          "events_per_second": (last["events"] - first["events"]) / elapsed,
                          "errors": counts["errors"], "in_place": counts["copied"] == 0}
    return results


def run_python(build, duration, environment):
    output = subprocess.run([sys.executable, __file__, "--measure-python", "--build", str(build),
                             "--duration", str(duration)],
                            env=environment, check=True, capture_output=True, text=True).stdout
    # The plug-in logs to standard output as well: the result is the last line.
    return {int(chunk): result for chunk, result in json.loads(output.splitlines()[-1]).items()}


def run_cpp(build, environment):
    """stream_bench's stream into its counting callback: bytes/s per chunk size."""
    program = build / "bench" / "stream_bench"
    if not program.is_file():
        return {}
    with tempfile.TemporaryDirectory() as directory:
        report = Path(directory) / "report.json"
        subprocess.run([str(program), "--benchmark_filter=stream_into_counting_callback",
                        "--benchmark_repetitions=1", f"--benchmark_out={report}",
                        "--benchmark_out_format=json"],
                       env=environment, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        runs = json.loads(report.read_text())["benchmarks"]
    return {int(run["name"].split("/")[1]): run["bytes_per_second"] for run in runs
            if run.get("run_type") == "iteration" and not run.get("error_occurred")}


def main():
    options = arguments()
    if options.benchmark_filter and not re.search(options.benchmark_filter, "python_stream_bench"):
        return 0
    if options.measure_python:
        print(json.dumps(measure_python(options.build, options.duration)))
        return 0

    print(f"{'allocator':<19} {'chunk':>8} {'Python GB/s':>11} {'events/s':>9} {'C++ GB/s':>9}"
          f" {'events/s':>9} {'ratio':>6}  blocks in place")
    in_place = True
    for allocator, settings in ALLOCATORS.items():
        environment = dict(os.environ, **settings)
        cpp = run_cpp(options.build, environment)
        python = run_python(options.build, options.duration, environment)
        for chunk in CHUNKS:
            ours = python[chunk]
            in_place &= ours["in_place"]
            line = (f"{allocator:<19} {chunk:>8} {ours['bytes_per_second'] / 1e9:>11.2f}"
                    f" {ours['events_per_second']:>9.0f}")
            if chunk in cpp:
                ratio = ours["bytes_per_second"] / cpp[chunk]
                line += f" {cpp[chunk] / 1e9:>9.2f} {cpp[chunk] / chunk:>9.0f} {ratio:>6.0%}"
            else:
                line += f" {'-':>9} {'-':>9} {'-':>6}"
            line += "  yes" if ours["in_place"] else "  NO: copied"
            if ours["errors"]:
                line += f"; {ours['errors']} receive errors"
            print(line, flush=True)
    if not (options.build / "bench" / "stream_bench").is_file():
        print("stream_bench is not built: no C++ comparison")
    print(f"goal: Python at least {GOAL:.0%} of C++ at 1 MiB chunks")
    return 0 if in_place else 1


if __name__ == "__main__":
    sys.exit(main())
