#!/usr/bin/env python3
"""Loads the Thunderbolt and the USB plug-in, lists each one's units and opens the first: the
Thunderbolt unit in the mode asked for ("rhd" unless told otherwise; the unit reboots into it if
needed), the USB board from its list element as it stands (the defaults fill in the mode and the
bitfile directory; the bitfile is found in lib/zeda/resources). It prints each unit's status and
information, starts acquisition, streams for a few seconds into a Python callback and checks the
data: the generator's 8-byte little-endian words count on, word k holding k, without a gap or a
repeat. On this machine the units are the simulator's (its world: ZEDA_SIM_CONFIG)."""

import argparse
import array
import json
import os
import sys
import threading
import time
from pathlib import Path

ACQUISITION = 0x2  # wire-in 0x00 bit 1

DEFAULT_BUILD = Path(__file__).resolve().parents[1] / "build" / "default"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", type=Path,
                        default=Path(os.environ.get("ZEDA_BUILD_DIR", DEFAULT_BUILD)),
                        help="build tree with python/ and lib/zeda/plugins/ (default: %(default)s)")
    parser.add_argument("--link", choices=["thunderbolt", "usb", "both"], default="both",
                        help="which plug-in to run (default: %(default)s)")
    parser.add_argument("--plugin", type=Path,
                        help="a manager plug-in to run instead of the build's own")
    parser.add_argument("--mode", default="rhd",
                        help="FPGA image of the Thunderbolt unit (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="how long to stream (default: %(default)s)")
    parser.add_argument("--chunk-size", type=int, default=65536,
                        help="bytes per chunk asked of the unit (default: %(default)s)")
    return parser.parse_args()


def show(title, text):
    print(f"{title}:")
    print(json.dumps(json.loads(text), indent=2) if text is not None else "  (not reported)")


class WordCheck:
    """The stream callback: counts the bytes and checks that each word follows the one before."""

    def __init__(self):
        self.lock = threading.Lock()
        self.bytes = 0
        self.chunks = 0
        self.first = None
        self.next = None
        self.fault = None
        self.errors = []

    def __call__(self, buffer, message):
        if buffer is None:
            if message is not None:
                self.errors.append(message)
            return
        words = array.array("Q")
        words.frombytes(memoryview(buffer))
        if sys.byteorder == "big":
            words.byteswap()
        with self.lock:
            if self.first is None:
                self.first = self.next = words[0] if words else 0
            expected = array.array("Q", range(self.next, self.next + len(words)))
            if self.fault is None and words != expected:
                at = next(i for i, (got, want) in enumerate(zip(words, expected)) if got != want)
                self.fault = f"word {self.next + at} holds {words[at]}"
            self.next += len(words)
            self.bytes += len(words) * 8
            self.chunks += 1


def stream(device, seconds, chunk_size):
    check = WordCheck()
    device.set_register_sync(0x00, ACQUISITION, ACQUISITION)
    try:
        with device.start_read_stream(0xA0, check, chunk_size):
            start = time.monotonic()
            time.sleep(seconds)
            with check.lock:
                elapsed, timed_bytes = time.monotonic() - start, check.bytes
    finally:
        device.set_register_sync(0x00, 0, ACQUISITION)
    with check.lock:
        print(f"streamed {check.bytes} bytes in {check.chunks} chunks into Python, "
              f"{timed_bytes / elapsed / 1e6:.1f} MB/s over {elapsed:.2f} s")
        if check.chunks:
            print(f"words {check.first} to {check.next - 1}")
        for message in check.errors:
            print(f"stream error: {message}")
        intact = check.chunks > 0 and check.fault is None
        print("data intact: no gap, no repeat" if intact
              else f"data NOT intact: {check.fault or 'nothing arrived'}")
    return intact


PLUGINS = {"thunderbolt": "libzolt_device_manager.so", "usb": "libfp_device_manager.so"}


def run(pyzeda_device, plugin, config_of, arguments):
    """Lists the plug-in's units, opens the first with the configuration config_of makes of its
    list element, shows it and streams from it; True when the data arrived intact."""
    manager = pyzeda_device.get_device_manager(plugin)
    print(f"== {json.loads(manager.info())['name']} ({manager.location()})")
    units = json.loads(manager.list_devices())
    print(f"{len(units)} unit(s): {json.dumps(units)}")
    if not units:
        return False
    config = config_of(units[0])
    print(f"opening {json.dumps(config)}")
    device = manager.create_device(json.dumps(config))
    show("status", device.get_status())
    show("information", device.get_info())
    return stream(device, arguments.seconds, arguments.chunk_size)


def main():
    arguments = parse_arguments()
    sys.path.insert(0, str(arguments.build / "python"))
    import pyzeda_device

    plugins = arguments.build / "lib/zeda/plugins"
    thunderbolt = lambda unit: dict(unit, mode=arguments.mode)
    usb = lambda unit: unit  # the defaults fill in the rest
    if arguments.plugin:
        runs = [(arguments.plugin, thunderbolt if "zolt" in arguments.plugin.name else usb)]
    else:
        links = ["thunderbolt", "usb"] if arguments.link == "both" else [arguments.link]
        runs = [(plugins / PLUGINS[link], thunderbolt if link == "thunderbolt" else usb)
                for link in links]
    results = [run(pyzeda_device, plugin, config_of, arguments) for plugin, config_of in runs]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
