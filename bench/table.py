#!/usr/bin/env python3
"""The benchmark table: each plug-in's read stream into C++ and into Python, per chunk size, beside
the tight loop that bounds it and memcpy, all measured in one run; the processor time an idle open
stream takes; the register round trip. It runs stream_bench (C++) and python_stream_bench.py
(Python) by turns, --rounds times, and shows the median of each figure, so that a drift in the
machine's load touches both sides alike. A second table shows the JSON Schema validator
(json_schema_bench): each case at its sizes, the time per unit of size (flat when the cost grows
linearly) and the most memory one validation holds against the size of its input. The README
explains the columns.

Options: --build DIR (default build/default), --rounds N (default 5), --min-time SECONDS of each
C++ benchmark (default 0.2), --duration SECONDS of each Python measurement (default 0.4),
--python INTERPRETER (default: the build's, else this one)."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOAL = 0.9  # Python's stream against the C++ stream
TIGHT = {"thunderbolt": "tight transfer loop", "usb": "block-read loop"}
PATHS = [("tight_loop", None), ("driver_link_loop", "driver link loop"),
         ("cpp_stream", "C++ stream"), ("python_stream", "Python stream"),
         ("python_aligned_stream", "Python aligned stream (24)")]


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=HERE.parent / "build" / "default")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--duration", type=float, default=0.4)
    parser.add_argument("--python")
    return parser.parse_args()


def build_python(build):
    cache = build / "CMakeCache.txt"
    if cache.is_file():
        found = re.search(r"^Python3_EXECUTABLE:[^=]*=(.+)$", cache.read_text(), re.M)
        if found:
            return found.group(1)
    return sys.executable


def run(command, check=True):
    """Runs a measuring program quietly (the plug-ins and the simulator log as they go); its output
    is shown when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and done.returncode != 0:
        sys.stdout.write(done.stdout)
        raise SystemExit(f"{Path(command[0]).name} failed with exit code {done.returncode}")


SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def benchmark_results(program, min_time, report, failures, extra=()):
    """One run of a Google Benchmark program: its iteration results. Benchmarks that could not run
    add their reasons to `failures`."""
    run([str(program), "--benchmark_repetitions=1", *extra, f"--benchmark_min_time={min_time}",
         f"--benchmark_out={report}", "--benchmark_out_format=json"])
    for result in json.loads(Path(report).read_text())["benchmarks"]:
        if result.get("error_occurred"):
            failures.add(f"{result['name']}: {result.get('error_message', '')}")
        elif result.get("run_type") == "iteration":
            yield result


def run_cpp(build, min_time, directory, failures):
    """One run of every stream_bench benchmark: {(plug-in, path, chunk): figures}. Benchmarks that
    could not run add their reasons to `failures`."""
    figures = {}
    for result in benchmark_results(build / "bench" / "stream_bench", min_time,
                                    Path(directory) / "cpp.json", failures,
                                    ["--benchmark_report_aggregates_only=false"]):
        parts = [part for part in result["name"].split("/")
                 if part != "real_time" and not part.startswith("iterations:")]
        if parts[0] == "memcpy":
            parts = ["memcpy", "memcpy", parts[1]]
        plugin, path = parts[0], parts[1]
        chunk = int(parts[2]) if len(parts) > 2 else None
        row = {key: result[key] for key in ("bytes_per_second", "events_per_second",
                                            "cpu_seconds_per_gb", "cpu_cores") if key in result}
        if path == "register_round_trip":
            row = {"seconds": result["real_time"] * SCALE[result["time_unit"]]}
        if path == "idle_stream":
            row = {"cpu_cores": result["cpu_cores"]}
        figures[(plugin, path, chunk)] = row
    return figures


def run_python(python, build, duration, directory, failures):
    """One run of python_stream_bench: its figures keyed as run_cpp's, and whether the blocks
    arrived in place."""
    output = Path(directory) / "python.json"
    # A failed check still leaves its figures.
    run([python, str(HERE / "python_stream_bench.py"), "--build", str(build),
         "--duration", str(duration), "--output", str(output)], check=False)
    results = json.loads(output.read_text())
    failures.update(f"Python, {text}" for text in results.pop("failures", []))
    figures = {}
    for plugin, rows in results.items():
        if not isinstance(rows, dict):
            continue
        for key, values in rows.items():
            path, _, chunk = key.partition("/")
            figures[(plugin, path, int(chunk) if chunk else None)] = values[0]
    return figures, results["blocks_in_place"]


def run_validator(build, min_time, directory, failures):
    """One run of json_schema_bench: {(case, size): figures}."""
    figures = {}
    for result in benchmark_results(build / "bench" / "json_schema_bench", min_time,
                                    Path(directory) / "validator.json", failures):
        case, _, size = result["name"].partition("/")
        row = {"seconds": result["real_time"] * SCALE[result["time_unit"]]}
        row.update({key: result[key] for key in ("input_bytes", "peak_bytes") if key in result})
        figures[(case, size)] = row
    return figures


def validator_table(figures):
    """The validator's cases; a numeric size is what the time per unit divides by (links, items,
    bytes of a name), a named one has 2,000 items."""
    header = ("validator case", "size", "ms each", "ns per unit", "input MB", "peak MB",
              "peak / input")
    lines = []
    def order(key):
        case, size = key
        return case, int(size) if size.isdigit() else 0, size

    def megabytes(value):
        return number(None if value is None else value / 1e6, ".2f")

    for case, size in sorted(figures, key=order):
        row = figures[(case, size)]
        seconds = row["seconds"]
        units = int(size) if size.isdigit() else 2000
        input_bytes, peak = row.get("input_bytes"), row.get("peak_bytes")
        lines.append((case, size or "-", f"{seconds * 1e3:.3f}", f"{seconds / units * 1e9:,.1f}",
                      megabytes(input_bytes), megabytes(peak),
                      f"{peak / input_bytes:.2f}" if peak is not None and input_bytes else ""))
    widths = [max(len(line[i]) for line in [header, *lines]) for i in range(len(header))]
    print()
    for line in [header, tuple("-" * width for width in widths), *lines]:
        print("  ".join(cell.ljust(width) if i < 2 else cell.rjust(width)
                        for i, (cell, width) in enumerate(zip(line, widths))).rstrip())


def medians(rounds):
    """Per key and figure, the median over the rounds that have it."""
    merged = {}
    for figures in rounds:
        for key, row in figures.items():
            for name, value in row.items():
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    merged.setdefault(key, {}).setdefault(name, []).append(value)
    return {key: {name: statistics.median(values) for name, values in row.items()}
            for key, row in merged.items()}


def paired_shares(cpp_rounds, python_rounds):
    """Per Python row, the median over the rounds of its rate against the C++ stream of the same
    round: pairs measured close in time, so that a drift in the machine's load cancels out."""
    shares = {}
    for cpp, python in zip(cpp_rounds, python_rounds):
        for (plugin, path, chunk), row in python.items():
            reference = cpp.get((plugin, "cpp_stream", chunk), {}).get("bytes_per_second")
            rate = row.get("bytes_per_second")
            if rate and reference:
                shares.setdefault((plugin, path, chunk), []).append(rate / reference)
    return {key: statistics.median(values) for key, values in shares.items()}


def size_text(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"


def number(value, form):
    return "-" if value is None else format(value, form)


def share(value, reference):
    return f"{value / reference:.0%}" if value and reference else "-"


def percent(value):
    return "" if value is None else f"{value:.0%}"


def table(figures, shares):
    header = ("plug-in", "chunk", "path", "GB/s", "events/s", "µs each", "of tight", "of memcpy",
              "of C++", "CPU s/GB", "CPU cores")
    lines = []
    plugins = sorted({plugin for plugin, _, _ in figures if plugin != "memcpy"},
                     key=lambda name: list(TIGHT).index(name) if name in TIGHT else len(TIGHT))
    memcpy = {chunk: row for (plugin, _, chunk), row in figures.items() if plugin == "memcpy"}
    goals = []
    for plugin in plugins:
        chunks = sorted({chunk for p, _, chunk in figures if p == plugin and chunk})
        for chunk in chunks:
            tight = figures.get((plugin, "tight_loop", chunk), {}).get("bytes_per_second")
            copy = memcpy.get(chunk, {}).get("bytes_per_second")
            for path, label in PATHS:
                row = figures.get((plugin, path, chunk))
                if row is None:
                    continue
                rate = row.get("bytes_per_second")
                events = row.get("events_per_second")
                lines.append((plugin, size_text(chunk), label or TIGHT.get(plugin, path),
                              number(rate and rate / 1e9, ".2f"), number(events, ",.0f"),
                              number(events and 1e6 / events, ".2f"), share(rate, tight),
                              share(rate, copy),
                              percent(shares.get((plugin, path, chunk))),
                              number(row.get("cpu_seconds_per_gb"), ".3f"),
                              number(row.get("cpu_cores"), ".2f")))
                paired = shares.get((plugin, path, chunk))
                if path == "python_stream" and paired:
                    goals.append(f"{plugin} {size_text(chunk)} {paired:.0%} "
                                 f"({'met' if paired >= GOAL else 'not met'})")
        for side, prefix in (("C++", ""), ("Python", "python_")):
            idle = figures.get((plugin, f"{prefix}idle_stream", None))
            if idle:
                lines.append((plugin, "-", f"idle open stream, {side}", "", "", "", "", "", "",
                              "", number(idle.get("cpu_cores"), ".2f")))
        for side, prefix in (("C++", ""), ("Python", "python_")):
            trip = figures.get((plugin, f"{prefix}register_round_trip", None))
            if trip:
                seconds = trip["seconds"]
                lines.append((plugin, "-", f"register round trip, {side}", "",
                              number(1 / seconds, ",.0f"), number(seconds * 1e6, ".2f"), "", "",
                              "", "", ""))
    for chunk, row in sorted(memcpy.items()):
        lines.append(("-", size_text(chunk), "memcpy", number(row["bytes_per_second"] / 1e9, ".2f"),
                      number(row["events_per_second"], ",.0f"),
                      number(1e6 / row["events_per_second"], ".2f"), "", "100%", "",
                      number(row.get("cpu_seconds_per_gb"), ".3f"),
                      number(row.get("cpu_cores"), ".2f")))
    widths = [max(len(line[i]) for line in [header, *lines]) for i in range(len(header))]
    left = {0, 1, 2}

    def render(line):
        return "  ".join(cell.ljust(width) if i in left else cell.rjust(width)
                         for i, (cell, width) in enumerate(zip(line, widths))).rstrip()

    print(render(header))
    print("  ".join("-" * width for width in widths))
    for line in lines:
        print(render(line))
    return goals


def main():
    options = arguments()
    python = options.python or build_python(options.build)
    cpp_rounds, python_rounds, validator_rounds = [], [], []
    in_place = True
    failures = set()
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(options.rounds):
            cpp_rounds.append(run_cpp(options.build, options.min_time, directory, failures))
            figures, placed = run_python(python, options.build, options.duration, directory,
                                         failures)
            python_rounds.append(figures)
            in_place &= placed
            validator_rounds.append(run_validator(options.build, options.min_time, directory,
                                                  failures))
    figures = medians(cpp_rounds + python_rounds)
    goals = table(figures, paired_shares(cpp_rounds, python_rounds))
    validator_table(medians(validator_rounds))
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    print(f"\nmedians of {options.rounds} rounds; load average {load}")
    if goals:
        print(f"Python stream / C++ stream (median of the rounds' ratios), goal {GOAL:.0%}: "
              + "; ".join(goals))
    if not (options.build / "lib" / "zeda" / "plugins" / "libfp_device_manager.so").is_file():
        print("no USB rows: libfp_device_manager.so is not built")
    for failure in sorted(failures):
        print(f"not measured: {failure}")
    if not in_place:
        print("the Thunderbolt blocks reached Python as copies, not in place")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
