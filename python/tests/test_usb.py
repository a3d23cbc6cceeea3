"""The module over the USB plug-in and the simulated boards: listing, opening a board from its
list element, register access, status and identity, and streaming into Python."""

import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from pyzeda_device import Device, ReturnCode
from stream_helpers import Calls, assert_consecutive, assert_ends_with_at_most_one_stop


def test_manager_texts(usb, fp_path):
    assert json.loads(usb.info())["name"] == "ZEDA OpalKelly USB"
    assert usb.list_devices() == '[{"serial": "SIM0000001"}]'
    assert json.loads(usb.get_device_options())["required"] == ["serial"]
    assert usb.location() == fp_path


def test_no_board_lists_nothing(sim, usb):
    sim.load_world({"usb": {"boards": []}})
    assert usb.list_devices() == "[]"


@pytest.mark.parametrize("config, message", [
    ("{}", "^Invalid configuration: At  of {} - required property 'serial'"),
    ('{"serial": "SIM0000001", "mode": "np"}',
     "^Invalid configuration: .* instance not found in required enum"),
    ('{"serial": "NOSUCH"}', r"^Device could not be opened\.  Is one connected\?$"),
    ("", "^Failed to parse configuration: "),
])
def test_configurations_refused(usb, config, message):
    with pytest.raises(RuntimeError, match=message):
        usb.create_device(config)


def test_opens_the_listed_board_with_the_defaults(usb):
    (entry,) = json.loads(usb.list_devices())
    device = usb.create_device(json.dumps(entry))
    assert isinstance(device, Device)
    status = json.loads(device.get_status())
    assert status["Mode"] == "rhd" and status["Expander"] is False
    info = json.loads(device.get_info())
    assert info["FPGA Vender"] == "Opal Kelly"
    assert set(info) >= {"ZEDA Model", "Serial Number", "RHD"}
    assert device.set_register_sync(0x05, 0x12, 0xFF) == ReturnCode.Success
    assert device.get_register_sync(0x20) == 0
    assert device.read(0xA0, bytearray()) == 0


def test_reads_and_discards_the_block_pipe(sim, usb):
    device = usb.create_device('{"serial": "SIM0000001"}')
    sim.usb_fill(0, 4096)
    data = bytearray(3000)
    assert device.read(0xA0, data) == 3000
    assert_consecutive(bytes(data)[:2992])
    assert device.get_register_sync(0x20) == (4096 - 3000) // 2
    assert device.read(0xA0, bytearray()) == 4096 - 3000


def test_streams_the_acquisition_into_python(sim, usb, watchdog):
    device = usb.create_device('{"serial": "SIM0000001"}')
    calls = Calls(keep=bytes)
    callers = threading.Event()

    def poke():  # device operations from another thread while the worker streams
        while not callers.is_set():
            device.get_register_sync(0x3F)

    with device.start_read_stream(0xA0, calls, chunk_size=1 << 16):
        poker = threading.Thread(target=poke)
        poker.start()
        assert device.set_register_sync(0x00, 0x2, 0x2) == ReturnCode.Success
        deadline = time.monotonic() + 20
        while sum(len(b) for b in calls.data()) < (2 << 20) and time.monotonic() < deadline:
            time.sleep(0.01)
        device.set_register_sync(0x00, 0, 0x2)
        callers.set()
        poker.join()
    blocks = calls.data()
    assert sum(len(b) for b in blocks) >= 2 << 20
    assert all(len(b) % 1024 == 0 and len(b) <= 1 << 16 for b in blocks)
    assert_consecutive(b"".join(blocks))
    assert_ends_with_at_most_one_stop(calls.calls)
    assert sim.usb_overlaps() == 0



def test_demo(fp_path, build_dir):
    demo = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    result = subprocess.run([sys.executable, demo, "--build", build_dir, "--link", "usb",
                             "--seconds", "0.5"], capture_output=True, text=True, check=True,
                            timeout=120)
    assert 'opening {"serial": "SIM0000001"}' in result.stdout
    assert '"FPGA Vender": "Opal Kelly"' in result.stdout
    assert "data intact: no gap, no repeat" in result.stdout
