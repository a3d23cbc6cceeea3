#!/usr/bin/env python3
"""Loads the Thunderbolt plug-in, lists its units, opens the first one in the mode asked for
("rhd" unless told otherwise; the unit reboots into it if needed) and prints its status and
information. On this machine the units are the simulator's (its world: ZEDA_SIM_CONFIG)."""

import argparse
import json
import os
import sys
from pathlib import Path

DEFAULT_BUILD = Path(__file__).resolve().parents[1] / "build" / "default"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", type=Path,
                        default=Path(os.environ.get("ZEDA_BUILD_DIR", DEFAULT_BUILD)),
                        help="build tree with python/ and lib/zeda/plugins/ (default: %(default)s)")
    parser.add_argument("--plugin", type=Path,
                        help="the manager plug-in (default: the build's libzolt_device_manager.so)")
    parser.add_argument("--mode", default="rhd", help="FPGA image to run (default: %(default)s)")
    return parser.parse_args()


def show(title, text):
    print(f"{title}:")
    print(json.dumps(json.loads(text), indent=2) if text is not None else "  (not reported)")


def main():
    arguments = parse_arguments()
    sys.path.insert(0, str(arguments.build / "python"))
    import pyzeda_device

    plugin = arguments.plugin or arguments.build / "lib/zeda/plugins/libzolt_device_manager.so"
    manager = pyzeda_device.get_device_manager(plugin)
    print(f"{json.loads(manager.info())['name']} ({manager.location()})")

    units = json.loads(manager.list_devices())
    print(f"{len(units)} unit(s): {json.dumps(units)}")
    if not units:
        return 1

    config = dict(units[0], mode=arguments.mode)
    print(f"opening {json.dumps(config)}")
    device = manager.create_device(json.dumps(config))
    show("status", device.get_status())
    show("information", device.get_info())
    return 0


if __name__ == "__main__":
    sys.exit(main())
