#!/usr/bin/env python3
"""Read streams into Python on the simulated devices at rate "max", per plug-in and chunk size: a
callback that only takes the size of each ManagedBuffer, and an aligned stream whose callback does
the same with each DataView; the processor time an idle open stream takes; and the register round
trip from Python. Prints one JSON object, which bench/table.py shows beside the C++ figures of
stream_bench, and checks that the Thunderbolt buffers are the plug-in's DMA blocks themselves
(16 KiB aligned): the delivery copies nothing. The USB rows are measured where that plug-in has
been built.

Options: --build DIR (default build/default), --duration SECONDS of each measurement (default
0.5), --rounds N (default 1): each figure in the output is a list with one value per round,
--output FILE for the JSON (default: standard output)."""

import argparse
import ctypes
import json
import sys
import time
from pathlib import Path

PLUGINS = {"thunderbolt": ("libzolt_device_manager.so", (65536, 1048576)),
           "usb": ("libfp_device_manager.so", (65536, 262144))}
MAX_RATE_WORLD = {"thunderbolt": {"services": [
    {"property": None},
    {"property": "0x903410ee", "unit": {"data": {"rate": "max"}}}]},
    "usb": {"boards": [{"data": {"rate": "max"}}]}}
ACQUISITION = (0x00, 0x2, 0x2)  # wire-in 0x00 bit 1 on both links
WORDS_WAITING = 0x20
ALIGNMENT = 24
DMA_ALIGNMENT = 16384


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path,
                        default=Path(__file__).resolve().parents[1] / "build" / "default")
    parser.add_argument("--duration", type=float, default=0.5)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--output", type=Path)
    return parser.parse_args()


class Counter:
    """A stream callback that counts bytes, events and errors."""

    def __init__(self):
        self.bytes = self.events = self.errors = 0

    def __call__(self, buffer, message):
        if buffer is not None:
            self.bytes += memoryview(buffer).nbytes
            self.events += 1
        elif message is not None:
            self.errors += 1


def measure(counter, duration):
    """Rates of what `counter` sees over `duration`, with the process's processor time (every
    thread: the plug-in's, the delivery thread, this one) per GB and per wall second."""
    deadline = time.monotonic() + 5
    while counter.events == 0 and time.monotonic() < deadline:
        time.sleep(0.001)  # the stream reaches its pace
    time.sleep(0.02)
    first = (counter.bytes, counter.events, time.perf_counter(), time.process_time())
    time.sleep(duration)
    last = (counter.bytes, counter.events, time.perf_counter(), time.process_time())
    data, events, wall, cpu = (b - a for a, b in zip(first, last))
    return {"bytes_per_second": data / wall, "events_per_second": events / wall,
            "cpu_seconds_per_gb": cpu / (data / 1e9) if data else None,
            "cpu_cores": cpu / wall}


def stream_rows(device, chunk, duration):
    device.set_register_sync(*ACQUISITION)
    rows = {}
    for name, start in (("python_stream", device.start_read_stream),
                        ("python_aligned_stream",
                         lambda *args: device.start_aligned_read_stream(0xA0, ALIGNMENT, *args[1:]))):
        counter = Counter()
        with start(0xA0, counter, chunk):
            rows[name] = measure(counter, duration)
        rows[name]["errors"] = counter.errors
    device.set_register_sync(ACQUISITION[0], 0, ACQUISITION[2])
    return rows


def idle_cpu(device, duration):
    """Processor cores the process keeps busy while a stream waits for data that never comes."""
    with device.start_read_stream(0xA0, Counter(), 0):
        time.sleep(0.02)
        wall, cpu = time.perf_counter(), time.process_time()
        time.sleep(duration)
        return (time.process_time() - cpu) / (time.perf_counter() - wall)


def round_trip(device, duration):
    """Seconds per get_register_sync call."""
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < duration:
        for _ in range(100):
            device.get_register_sync(WORDS_WAITING)
        calls += 100
    return (time.perf_counter() - start) / calls


def blocks_in_place(device, chunk):
    """Whether the buffers Python gets are 16 KiB aligned, as the DMA blocks are."""
    addresses = []

    def inspect(buffer, message):
        if buffer is not None and len(addresses) < 64:
            addresses.append(ctypes.addressof(ctypes.c_char.from_buffer(buffer)))

    device.set_register_sync(*ACQUISITION)
    with device.start_read_stream(0xA0, inspect, chunk):
        deadline = time.monotonic() + 5
        while len(addresses) < 8 and time.monotonic() < deadline:
            time.sleep(0.01)
    device.set_register_sync(ACQUISITION[0], 0, ACQUISITION[2])
    return bool(addresses) and all(address % DMA_ALIGNMENT == 0 for address in addresses)


def measure_plugin(name, manager, chunks, options):
    """The figures of one plug-in's first listed device, a list of one per round each."""
    listed = json.loads(manager.list_devices())
    if not listed:
        raise RuntimeError("no device listed")
    device = manager.create_device(json.dumps(listed[0]))
    figures = {}

    def add(key, value):
        figures.setdefault(key, []).append(value)

    if name == "thunderbolt":
        figures["blocks_in_place"] = blocks_in_place(device, chunks[0])
    for _ in range(options.rounds):
        for chunk in chunks:
            for path_name, row in stream_rows(device, chunk, options.duration).items():
                add(f"{path_name}/{chunk}", row)
        add("python_idle_stream", {"cpu_cores": idle_cpu(device, options.duration)})
        add("python_register_round_trip",
            {"seconds": round_trip(device, min(options.duration, 0.2))})
    return figures


def main():
    options = arguments()
    build = options.build
    sys.path.insert(0, str(build / "python"))
    import pyzeda_device

    simulator = ctypes.CDLL(str(build / "lib" / "libzeda_sim.so"))
    simulator.zeda_sim_last_error.restype = ctypes.c_char_p
    if simulator.zeda_sim_load_world(json.dumps(MAX_RATE_WORLD).encode()) != 0:
        raise RuntimeError(simulator.zeda_sim_last_error().decode())
    simulator.zeda_sim_trace_enable(0)  # the trace would cost more than the transfers

    results = {}
    failures = []
    in_place = True
    for name, (library, chunks) in PLUGINS.items():
        path = build / "lib" / "zeda" / "plugins" / library
        if not path.is_file():
            continue
        try:
            figures = measure_plugin(name, pyzeda_device.get_device_manager(path), chunks,
                                     options)
        except Exception as error:  # the other plug-in's rows still count
            failures.append(f"{name}: {error}")
            continue
        in_place &= figures.pop("blocks_in_place", True)
        results[name] = figures
    results["blocks_in_place"] = in_place
    results["failures"] = failures
    if options.output:
        options.output.write_text(json.dumps(results))
    else:
        print(json.dumps(results), flush=True)
    return 0 if in_place else 1


if __name__ == "__main__":
    sys.exit(main())
