"""Soak of the stream path through Python: a simulated unit streams at a finite rate or at "max"
into a Python callback that checks every byte against the generator's word pattern (8-byte
little-endian word k holds k). The plug-in is a parameter (a Rig); the pytest cases run a small
size, `scripts/soak --gib N` a long one.

    python3 soak.py --build build/default --gib 4 [--rig thunderbolt] [--rate max]
"""

import argparse
import dataclasses
import json
import os
import sys
import threading
import time
from pathlib import Path

from stream_helpers import SANITIZED, resident_bytes

# numpy checks words at several GB/s; its import leaks what LeakSanitizer reports at exit, so the
# sanitizer runs check them word by word, fewer and at a finite rate.
numpy = None
if not SANITIZED:
    import numpy

WORD = 8


def as_words(data):
    """The 8-byte little-endian words of the bytes."""
    if numpy is None:
        assert sys.byteorder == "little"
        return memoryview(data).cast("B").cast("Q")
    return numpy.frombuffer(data, dtype="<u8")


class PatternChecker:
    """Takes the stream's bytes in order and counts what breaks the pattern: gaps (words skipped,
    each run counted once), repeats (words seen before) and reorders (skipped words that arrive
    late). Blocks need not hold whole words."""

    def __init__(self):
        self.first = None  # the first word seen
        self.expected = None  # the word that comes next if nothing breaks the pattern
        self.bytes = 0
        self.gaps = 0
        self.lost_words = 0
        self.repeated_words = 0
        self.reordered_words = 0
        self.holes = []  # [start, end) of the words skipped so far
        self.carry = b""  # the start of a word split across blocks

    def feed(self, buffer):
        view = memoryview(buffer).cast("B")
        self.bytes += view.nbytes
        if self.carry:
            head = self.carry + bytes(view[:WORD - len(self.carry)])
            view = view[WORD - len(self.carry):]
            if len(head) < WORD:
                self.carry = head
                return
            self.carry = b""
            self._words(as_words(head))
        whole = view.nbytes // WORD * WORD
        self._words(as_words(view[:whole]))
        self.carry = bytes(view[whole:])

    def _words(self, words):
        count = len(words)
        if count == 0:
            return
        if self.expected is None:
            self.first = self.expected = int(words[0])
        start = self.expected
        if numpy is None:
            words = words.tolist()
            if words == list(range(start, start + count)):
                self.expected = start + count
                return
            breaks = [i for i in range(1, count) if words[i] != words[i - 1] + 1]
        else:
            if int(words[0]) == start and numpy.array_equal(
                    words, numpy.arange(start, start + count, dtype=numpy.uint64)):
                self.expected = start + count
                return
            breaks = (numpy.flatnonzero(words[1:] != words[:-1] + numpy.uint64(1)) + 1).tolist()
        # Runs of consecutive words, each judged against what was expected.
        bounds = [0, *breaks, count]
        for begin, end in zip(bounds, bounds[1:]):
            self._run(int(words[begin]), end - begin)

    def _run(self, value, length):
        expected = self.expected
        if value > expected:
            self.gaps += 1
            self.lost_words += value - expected
            self.holes.append([expected, value])
        elif value < expected:
            old_end = min(value + length, expected)
            late = self._fill_holes(value, old_end)
            self.reordered_words += late
            self.lost_words -= late
            self.repeated_words += old_end - value - late
        self.expected = max(expected, value + length)

    def _fill_holes(self, begin, end):
        found = 0
        kept = []
        for low, high in self.holes:
            overlap_low, overlap_high = max(low, begin), min(high, end)
            if overlap_low >= overlap_high:
                kept.append([low, high])
                continue
            found += overlap_high - overlap_low
            kept += [hole for hole in ([low, overlap_low], [overlap_high, high])
                     if hole[0] < hole[1]]
        self.holes = kept
        return found

    def figures(self):
        return {"bytes checked": self.bytes, "first word": self.first, "gaps": self.gaps,
                "lost bytes": self.lost_words * WORD,
                "repeated bytes": self.repeated_words * WORD,
                "reordered bytes": self.reordered_words * WORD}


@dataclasses.dataclass(frozen=True)
class Rig:
    """A plug-in with the simulated world that serves it: how to describe a streaming unit, open
    it, start and stop its acquisition and reach its generator through the simulator."""
    name: str
    plugin: str  # file name under lib/zeda/plugins
    world: object  # (rate, fifo_bytes) -> world JSON object
    config: str  # create_device configuration of the unit
    locate: object  # simulator -> the unit's id
    data: object  # (simulator, id) -> the generator's DataState
    fill: object  # (simulator, id, bytes): generates bytes into the FIFO now
    add_fault: object  # (simulator, id or -1 for every unit, FAULT) -> fault handle
    clear_faults: object  # (simulator, id or -1)
    acquisition: tuple = (0x00, 0x2, 0x2)  # wire-in address, value and mask that start it

    def open(self, manager):
        return manager.create_device(self.config)

    def start(self, device):
        address, value, mask = self.acquisition
        return device.set_register_sync(address, value, mask)

    def stop(self, device):
        address, _, mask = self.acquisition
        return device.set_register_sync(address, 0, mask)


def thunderbolt_world(rate, fifo_bytes):
    # Booted into the rhd image, so that opening it needs no reboot.
    unit = {"boot": "0x300000", "data": {"rate": rate, "fifo_bytes": fifo_bytes}}
    return {"thunderbolt": {"services": [{"property": None, "unit": None},
                                         {"property": "0x903410ee", "unit": unit}]}}


def usb_world(rate, fifo_bytes):
    return {"usb": {"boards": [{"data": {"rate": rate, "fifo_bytes": fifo_bytes}}]}}


THUNDERBOLT = Rig(name="thunderbolt", plugin="libzolt_device_manager.so",
                  world=thunderbolt_world, config='{"id": 0}',
                  locate=lambda sim: sim.service_id(1), data=lambda sim, unit: sim.data(unit),
                  fill=lambda sim, unit, count: sim.fill(unit, count),
                  add_fault=lambda sim, unit, fault: sim.add_fault(unit, fault),
                  clear_faults=lambda sim, unit: sim.clear_faults(unit))
USB = Rig(name="usb", plugin="libfp_device_manager.so", world=usb_world,
          config='{"serial": "SIM0000001"}', locate=lambda sim: sim.usb_board_id(0),
          data=lambda sim, board: sim.usb_data(board),
          fill=lambda sim, board, count: sim.usb_fill(board, count),
          add_fault=lambda sim, board, fault: sim.usb_add_fault(board, fault),
          clear_faults=lambda sim, board: sim.usb_clear_faults(board))

RIGS = {rig.name: rig for rig in (THUNDERBOLT, USB)}


# Figures of the cases run in this process, for a summary.
RESULTS = []


class Consumer:
    """The stream's Python callback: checks each block, records errors and the stop, and can be
    slower than the producer by `delay` seconds a call."""

    def __init__(self, delay=0.0):
        self.checker = PatternChecker()
        self.delay = delay
        self.errors = []
        self.stopped = False
        self.failure = None

    def __call__(self, buffer, message):
        try:
            if buffer is not None:
                self.checker.feed(buffer)
            elif message is not None:
                self.errors.append(message)
            else:
                self.stopped = True
        except Exception as error:  # noqa: BLE001 - reported by the soak, not lost in a log
            self.failure = repr(error)
        if self.delay:
            time.sleep(self.delay)


@dataclasses.dataclass
class Case:
    kind: str = "read"  # "read" or "aligned"
    alignment: int = 1
    rate: object = 32_000_000  # bytes per second, or "max"
    total: int = 48 << 20  # bytes to check
    chunk: int = 1 << 16
    fifo_bytes: int = 64 << 20
    delay: float = 0.0  # seconds a callback takes
    overflow: int = 0  # bytes generated past a full FIFO before the stream starts

    def label(self):
        kind = "read" if self.kind == "read" else f"aligned {self.alignment}"
        slow = f", callback {self.delay * 1000:g} ms" if self.delay else ""
        overflow = f", {self.overflow} bytes past a full FIFO" if self.overflow else ""
        return f"{kind}, rate {self.rate}, chunk {self.chunk}{slow}{overflow}"


def run(sim, plugin_dir, rig, case, patience=60.0):
    """Streams until `case.total` bytes were checked, stops the acquisition, lets the consumer
    catch up with every delivered block and stops the stream. Returns the figures, with every
    generated byte accounted for: checked, still held by the adaptor, still in the FIFO, or
    lost by the generator itself (an overflow)."""
    import pyzeda_device

    sim.load_world(rig.world(case.rate, case.fifo_bytes))
    manager = pyzeda_device.get_device_manager(plugin_dir / rig.plugin)
    device = rig.open(manager)
    service = rig.locate(sim)
    if case.overflow:
        rig.fill(sim, service, case.fifo_bytes + case.overflow)
    consumer = Consumer(case.delay)
    checker = consumer.checker
    alignment = case.alignment if case.kind == "aligned" else 1
    resident_before = resident_bytes()
    began = time.monotonic()
    if case.kind == "read":
        stream = device.start_read_stream(0xA0, consumer, case.chunk)
    else:
        stream = device.start_aligned_read_stream(0xA0, case.alignment, consumer, case.chunk)
    rig.start(device)

    most_queued = most_resident = 0

    def sample():
        nonlocal most_queued, most_resident
        queued = rig.data(sim, service).delivered_bytes - checker.bytes
        most_queued = max(most_queued, queued)
        most_resident = max(most_resident, resident_bytes() - resident_before)
        return queued

    # Time the case should take: the producer's pace, or the callback's when that is slower.
    expected = case.total / case.rate if case.rate != "max" else 0.0
    if case.delay:
        expected = max(expected, case.total / case.chunk * case.delay)
    deadline = began + patience + 2 * expected
    while checker.bytes < case.total and time.monotonic() < deadline and not consumer.stopped:
        sample()
        time.sleep(0.02)
    rig.stop(device)
    while rig.data(sim, service).acquiring and time.monotonic() < deadline:
        time.sleep(0.001)
    # Caught up: the plug-in delivers no more (the FIFO keeps what is too little to move), and
    # what it delivered reached the callback, less what the adaptor holds back (under one
    # alignment).
    def settled():
        before = rig.data(sim, service).delivered_bytes
        time.sleep(0.05)
        state = rig.data(sim, service)
        return state.delivered_bytes == before and state.fifo_bytes < case.chunk and \
            0 <= sample() < alignment

    while not settled() and time.monotonic() < deadline + patience and not consumer.stopped:
        pass
    seconds = time.monotonic() - began
    stopped_early = consumer.stopped
    stream.stop()
    state = rig.data(sim, service)
    del stream, device, manager

    figures = checker.figures()
    held = state.delivered_bytes - checker.bytes
    unaccounted = (state.produced_words * WORD - state.lost_words * WORD - checker.bytes - held
                   - state.fifo_bytes)
    figures.update({
        "case": case.label(), "rig": rig.name, "alignment": alignment, "seconds": round(seconds, 3),
        "MB/s": round(checker.bytes / seconds / 1e6, 1),
        "generator lost bytes": state.lost_words * WORD, "held bytes": held,
        "unaccounted bytes": unaccounted, "errors": consumer.errors,
        "stopped early": stopped_early, "callback failure": consumer.failure,
        "most queued bytes": most_queued, "most resident growth": most_resident})
    RESULTS.append(figures)
    return figures


def ci_cases():
    """The pytest size: a few seconds a case."""
    cases = []
    for kind, alignment in (("read", 1), ("aligned", 6), ("aligned", 24), ("aligned", 1000)):
        if SANITIZED:
            # Word by word, the checker keeps up with a finite rate only.
            cases.append(Case(kind, alignment, rate=32_000_000, total=4 << 20))
            continue
        cases.append(Case(kind, alignment, rate=32_000_000, total=40 << 20))
        cases.append(Case(kind, alignment, rate="max", total=256 << 20, chunk=1 << 20))
    return cases


def long_cases(total, rates):
    cases = []
    for rate in rates:
        for kind, alignment in (("read", 1), ("aligned", 6), ("aligned", 24), ("aligned", 1000)):
            chunk = 1 << 20 if rate == "max" else 1 << 16
            cases.append(Case(kind, alignment, rate=rate, total=total, chunk=chunk))
    cases.append(Case(rate=16_000_000, total=min(total, 64 << 20), delay=0.008))
    return cases


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parents[2]
                        / "build" / "default")
    parser.add_argument("--gib", type=float, default=1.0, help="GiB checked per case")
    parser.add_argument("--rig", choices=sorted(RIGS), action="append")
    parser.add_argument("--rate", action="append",
                        help='bytes per second or "max" (default: 64000000 and max)')
    options = parser.parse_args(argv)
    sys.path.insert(0, str(options.build / "python"))
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from simulator import Simulator

    sim = Simulator(options.build / "lib" / "libzeda_sim.so")
    rates = [rate if rate == "max" else float(rate) for rate in options.rate or
             ["64000000", "max"]]
    total = int(options.gib * (1 << 30))
    bad = 0
    sums = {"bytes checked": 0, "lost bytes": 0, "repeated bytes": 0, "reordered bytes": 0}
    for rig in (RIGS[name] for name in options.rig or sorted(RIGS)):
        for case in long_cases(total, rates):
            figures = run(sim, options.build / "lib" / "zeda" / "plugins", rig, case,
                          patience=120.0)
            print(json.dumps(figures), flush=True)
            for name in sums:
                sums[name] += figures[name]
            broken = (figures["gaps"] or figures["repeated bytes"] or figures["reordered bytes"]
                      or figures["unaccounted bytes"] or figures["errors"]
                      or figures["callback failure"] or figures["bytes checked"] < case.total)
            bad += bool(broken)
    sim.load_world()
    print(json.dumps({"total": sums, "failed cases": bad}), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    os.environ.pop("ZEDA_SIM_CONFIG", None)
    threading.current_thread().name = "soak"
    sys.exit(main())
