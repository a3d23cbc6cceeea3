"""Every fault the simulator can inject, through Python: for each row the result or error text,
no crash, no hang past the row's bound, the device usable or cleanly released afterwards, and the
next open of a healthy unit works. Each row runs in a child process with a time-out (so a hang or
a crash is a failed row, not a stuck suite); the children run side by side.

    python3 test_faults.py ROW   runs one row and prints its outcome as JSON
"""

import concurrent.futures
import dataclasses
import gc
import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("ZEDA_BUILD_DIR", HERE.parents[1] / "build" / "default"))

ERROR = 0xE00002BC  # kIOReturnError, the simulator's default code
SIGNED_ERROR = ERROR - (1 << 32)
UNSIGNED64_ERROR = (1 << 64) + SIGNED_ERROR  # the code widened with its sign, printed unsigned
NOT_ATTACHED = 0xE00002D9  # kIOReturnNotAttached: every call once the unit is gone


def booted(address):
    unit = {"boot": address, "reboot": {"leave_ms": 20, "return_ms": 100}}
    return {"thunderbolt": {"services": [{"property": None, "unit": None},
                                         {"property": "0x903410ee", "unit": unit}]}}


RHD = booted("0x300000")
BOOTLOADER = booted("0x000000")
NP = booted("0xB00000")


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    fault: dict  # FAULT of zeda/sim.h; "world": True puts it on the world
    action: str  # a key of ACTIONS
    expect: dict  # outcome members that must match; texts are regular expressions
    world: dict = dataclasses.field(default_factory=lambda: RHD)
    bound: float = 3.0  # seconds the action may take
    log: str | tuple = ""  # a line the plug-in must have logged, or texts of which one must be
    usable: bool = True  # the device still works once the fault is gone
    rig: str = "thunderbolt"

    @property
    def op(self):
        return (self.fault or {}).get("op")


def raised(kind, text):
    return {"raised": [kind, text]}


def stream_errors(text, stopped=False):
    return {"errors": text, "stopped": stopped}


# Rows of the Thunderbolt plug-in. USB rows are added here as data, with "rig": "usb".
ROWS = [
    # Listing and opening.
    Row("no matching dictionary", {"op": "IOServiceNameMatching", "world": True}, "open",
        raised("IndexError", "^vector$"), log="Failed to create matching dictionary for "
        "ZEDA_Dext_Driver", usable=False),
    Row("matching refused", {"op": "IOServiceGetMatchingServices", "world": True}, "open",
        raised("IndexError", "^vector$"), usable=False),
    Row("vendor text does not convert", {"op": "CFStringGetCString", "world": True}, "open",
        {"returned": "device"}, log="Failed to retrieve vendor name as a C string."),
    Row("user client refused", {"op": "IOServiceOpen"}, "open",
        raised("RuntimeError", f"^driver connection couldn't be established: {SIGNED_ERROR}$"),
        usable=False),
    Row("status unreadable at bring-up", {"op": "selector", "selector": 0, "address": "0x0"},
        "open", raised("RuntimeError", "^Cannot Get Status$"), log="Cannot Get Status: ",
        usable=False),
    Row("identity unreadable at bring-up",
        {"op": "selector", "selector": 0, "address": "0x1800"}, "open",
        raised("RuntimeError", "^bad access to std::expected$"), usable=False),
    Row("close refused", {"op": "IOServiceClose"}, "release", {"returned": None},
        log=f"IOServiceClose failed: {SIGNED_ERROR}", usable=False),
    # Register access.
    Row("wire-out read refused", {"op": "selector", "selector": 0, "address": "0x148C"},
        "read register", {"returned": 0}),
    Row("wire-in write refused", {"op": "selector", "selector": 1, "address": "0x1404"},
        "write register", {"returned": "ReturnCode.Success"},
        log=f"write_register failed: {SIGNED_ERROR}"),
    Row("wire-out reads another value",
        {"op": "read_value", "address": "0x148C", "value": 7}, "read register",
        {"returned": 7}),
    Row("status text unreadable", {"op": "selector", "selector": 0, "address": "0x0"},
        "status", {"returned": None}, log="Cannot Get Status: "),
    Row("expander unreadable while opening in a mode",
        {"op": "selector", "selector": 0, "address": "0x101C"}, "open rhd",
        raised("RuntimeError", f"^Cannot Get Status: register 0x101C read failed: "
                               f"0x{ERROR:08X}$"), usable=False),
    Row("trigger on a lost unit", {"op": "unplug"}, "trigger",
        {"returned": "ReturnCode.Success"}, log="write_register failed: ", usable=False),
    # Transfers and completions, in a block-pipe read and in a stream.
    Row("completion times out", {"op": "completion", "count": "always"}, "stream",
        stream_errors("^Receive failed: Recv transfer timed out$")),
    Row("completion fails", {"op": "completion", "code": "0xE00002CA", "count": "always"},
        "stream", stream_errors(f"^Receive failed: Recv transfer error: {0xE00002CA - (1 << 32)}$")),
    Row("completion never comes", {"op": "no_completion", "count": "always"}, "stream",
        stream_errors("^Receive failed: Run loop result: 3$")),
    Row("channel status wrong", {"op": "read_value", "selector": 2, "address": "0x1044",
                                 "value": 2, "count": "always"}, "stream",
        stream_errors("^Receive failed: ch_status : 2$")),
    Row("descriptor count wrong", {"op": "read_value", "selector": 2, "address": "0x1048",
                                   "value": 0, "count": "always"}, "stream",
        stream_errors("^Receive failed: comp_desc_count : 0$")),
    Row("channel status unreadable", {"op": "selector", "selector": 2, "address": "0x1044",
                                      "count": "always"}, "stream",
        stream_errors(f"^Receive failed: ch_status : {SIGNED_ERROR}$")),
    Row("completion not armed", {"op": "selector", "selector": 7, "count": "always"}, "stream",
        stream_errors(f"^Receive failed: request completion callback error: "
                      f"{UNSIGNED64_ERROR}$")),
    Row("block prepare refused", {"op": "selector", "selector": 5}, "stream",
        stream_errors("^$", stopped=True), log=f"prepare buffer error: {SIGNED_ERROR}"),
    # The block stays prepared in the extension, so the next prepare is refused as busy.
    Row("block release refused", {"op": "selector", "selector": 6}, "stream",
        stream_errors("^$", stopped=True), log=f"prepare buffer error: {0xE00002D5 - (1 << 32)}"),
    Row("engine writes refused", {"op": "selector", "selector": 3, "count": "always"}, "stream",
        stream_errors("^Receive failed: Run loop result: 3$")),
    Row("words waiting unreadable in a stream",
        {"op": "selector", "selector": 0, "address": "0x1484", "skip": 1}, "stream",
        stream_errors("^$", stopped=True),
        log="DataStream ended with exception: bad access to std::expected"),
    Row("completion times out in a pipe read", {"op": "completion", "count": "always"},
        "pipe read", {"returned": 0}),
    Row("words waiting unreadable in a pipe read",
        {"op": "selector", "selector": 0, "address": "0x1484", "count": "always"}, "pipe read",
        raised("RuntimeError", "^bad access to std::expected$")),
    # A unit that goes away.
    Row("unplugged while open", {"op": "unplug"}, "status",
        raised("RuntimeError", f"^Cannot Get Status: register 0x208 read failed: "
                               f"0x{NOT_ATTACHED:08X}$"), usable=False),
    # A transfer under way when the unit goes never completes: its wait may time out first.
    Row("unplugged while streaming", {"op": "unplug", "skip": 200}, "stream",
        # Which call the unplug catches decides the text: a transfer waiting for its completion,
        # the status or count read after it, or the arming of the next one.
        stream_errors("^$|^Receive failed: (Run loop result: 3|ch_status : -536870183"
                      "|comp_desc_count : -536870183"
                      "|request completion callback error: 18446744073172681433)$", stopped=True),
        log=("DataStream ended with exception: ", "prepare buffer error: -536870183"),
        usable=False),
    Row("unplugged while reading", {"op": "unplug", "skip": 3}, "pipe read",
        raised("RuntimeError", "^bad access to std::expected$"), usable=False),
    # Reboots into another image.
    Row("reboot request never done", {"op": "icap_stuck"}, "open rhd",
        raised("RuntimeError", "^ZEDA Reboot Failed$"), world=BOOTLOADER, bound=7,
        log="Timeout waiting for icap_done", usable=False),
    Row("reboot does not leave", {"op": "no_leave"}, "open rhd",
        raised("RuntimeError", "^ZEDA Reboot Failed$"), world=BOOTLOADER, bound=13,
        log="Timeout closing device", usable=False),
    Row("reboot does not return", {"op": "no_return"}, "open rhd",
        raised("RuntimeError", "^ZEDA Reboot Failed$"), world=BOOTLOADER, bound=63,
        log="Timeout open device", usable=False),
    Row("reopen after reboot refused", {"op": "IOServiceOpen", "skip": 1, "count": "always"},
        "open rhd", raised("RuntimeError", "^ZEDA Reboot Failed$"), world=BOOTLOADER, bound=3,
        log="Failed to open device after reboot driver connection couldn't be established: ",
        usable=False),
    Row("np port never done", {"op": "icap_stuck"}, "open rhd",
        raised("RuntimeError", "^ZEDA Reboot Failed$"), world=NP, bound=13,
        log="Timeout closing device", usable=False),
    # The configuration flash: its functions are not in the Python API, so these rows run the
    # C++ program that drives them.
    Row("erase past its time-out", {"op": "slow_erase"}, "flash", {"returned": "^passed$"},
        bound=20, usable=False),
    Row("page program past its time-out", {"op": "slow_program"}, "flash",
        {"returned": "^passed$"}, bound=20, usable=False),
]


def usb(name, fault, action, expect, **more):
    return Row(name, fault, action, expect, rig="usb", **more)


NOT_READY_WORLD = {"usb": {"boards": [{"ready_after_ms": 3_600_000}]}}

ROWS += [
    # Opening and bring-up.
    usb("no board opens", {"op": "OpenBySerial"}, "open",
        raised("RuntimeError", r"^Device could not be opened\.  Is one connected\?$"),
        usable=False),
    usb("configuration refused", {"op": "ConfigureFPGA", "code": -6}, "open",
        raised("RuntimeError", "^FPGA configuration failed with error : -6$"), usable=False),
    usb("frontpanel not enabled", {"op": "IsFrontPanelEnabled", "code": 0}, "open",
        raised("RuntimeError", "^FrontPanel is not enabled$"), usable=False),
    usb("board never ready", None, "open",
        raised("RuntimeError", "^ZEDA is not ready, please restart the device and try again$"),
        world=NOT_READY_WORLD, bound=25, usable=False),
    usb("wire-out update times out during start-up", {"op": "UpdateWireOuts", "code": -2}, "open",
        raised("RuntimeError", "^Device start-up failed: UpdateWireOuts failed with error : -2$"),
        usable=False),
    # FrontPanel error codes.
    usb("wire-in update fails", {"op": "UpdateWireIns", "code": -5}, "write register",
        {"returned": "ReturnCode.Failure"}),
    usb("wire-out update fails", {"op": "UpdateWireOuts", "code": -5}, "read register",
        {"returned": None}, log="get_register_sync sync error 22"),
    usb("trigger fails", {"op": "ActivateTriggerIn", "code": -9}, "trigger",
        {"returned": "ReturnCode.Failure"}),
    usb("wire-outs unreadable for the status", {"op": "UpdateWireOuts", "count": "always"},
        "status", {"returned": None}, log="get_register_sync sync error 3F"),
    usb("block pipe read fails", {"op": "ReadFromBlockPipeOut", "code": -4, "count": "always"},
        "stream", stream_errors("^Read error -4$")),
    # Slow calls past the operations' deadlines.
    usb("wire-out update past its deadline", {"op": "UpdateWireOuts", "delay_ms": 1500},
        "read register", {"returned": None}, log="get_register_sync timeout 22", bound=2),
    usb("wire-in update past its deadline", {"op": "UpdateWireIns", "delay_ms": 10500},
        "write register", {"returned": "ReturnCode.Failure"},
        log="set_register sync timeout 0 2 0X2", bound=11),
    usb("trigger past its deadline", {"op": "ActivateTriggerIn", "delay_ms": 1500}, "trigger",
        {"returned": "ReturnCode.Failure"}, log="trigger timeout", bound=2),
    # A board that goes away.
    usb("board unplugged during start-up", {"op": "unplug", "skip": 4}, "open",
        raised("RuntimeError", "^Device was disconnected during start-up: UpdateWireOuts failed "
               "with error : -5$"), usable=False),
    usb("board unplugged while open", {"op": "unplug"}, "status", {"returned": None},
        usable=False),
    # Its wire-outs read 0 from then on, so the stream finds nothing to read and goes on idle;
    # a block read that the unplug hits fails once first.
    usb("board unplugged while streaming", {"op": "unplug", "skip": 50}, "stream",
        stream_errors("^$|^Read error -5$"), usable=False),
]


# ---- The child: one row ---------------------------------------------------------------------

def open_unit(manager, mode=None):
    config = {"id": 0} if mode is None else {"id": 0, "mode": mode}
    return manager.create_device(json.dumps(config))


def action_stream(device, sim, service):
    errors, data, stopped = set(), [0], threading.Event()

    def on_data(buffer, message):
        if buffer is not None:
            data[0] += 1
        elif message is not None:
            errors.add(message)
        else:
            stopped.set()

    device.set_register_sync(0x00, 0x2, 0x2)
    stream = device.start_read_stream(0xA0, on_data, 1 << 14)
    stopped.wait(1.5)
    stopped_by_itself = stopped.is_set()
    stream.stop()
    del stream
    return {"errors": sorted(errors), "stopped": stopped_by_itself, "blocks": data[0]}


def action_pipe_read(device, sim, service):
    device.set_register_sync(0x00, 0x2, 0x2)
    time.sleep(0.01)
    return device.read(0xA0, bytearray(1 << 16))


def action_flash(row):
    """The C++ test of the row's flash fault (it checks the exception and the log line): the
    flash functions are not in the Python API."""
    case = {"slow_erase": "Erase", "slow_program": "PageProgram"}[row.op]
    program = BUILD_DIR / "tests" / "zolt_flash_test"
    result = subprocess.run([program, f"--gtest_filter=*FlashTimeoutTest*/{case}"],
                            capture_output=True, text=True, timeout=row.bound)
    return "passed" if result.returncode == 0 and "[  PASSED  ] 1 test" in result.stdout \
        else result.stdout[-2000:]


DEVICE_ACTIONS = {
    "read register": lambda device, sim, service: device.get_register_sync(0x22),
    "write register": lambda device, sim, service: device.set_register_sync(0x00, 0x2, 0x2),
    "status": lambda device, sim, service: device.get_status(),
    "trigger": lambda device, sim, service: device.trigger(0x40, 3),
    "stream": action_stream,
    "pipe read": action_pipe_read,
}
ACTIONS = {"open", "open rhd", "release", "flash", *DEVICE_ACTIONS}


def plain(value):
    import pyzeda_device
    if isinstance(value, pyzeda_device.Device):
        return "device"
    if isinstance(value, pyzeda_device.ReturnCode):
        return str(value)
    return value


def run_row(row):
    """Carries out the row and returns what happened, for the parent to judge."""
    sys.path.insert(0, str(HERE))
    import pyzeda_device
    import soak
    from simulator import Simulator

    if row.action == "flash":
        began = time.monotonic()
        return {"returned": action_flash(row), "seconds": time.monotonic() - began,
                "usable": None, "released": {}, "healthy": "rhd"}

    rig = soak.RIGS[row.rig]
    sim = Simulator(BUILD_DIR / "lib" / "libzeda_sim.so")
    plugin = BUILD_DIR / "lib" / "zeda" / "plugins" / rig.plugin
    sim.load_world(row.world)
    unit = rig.locate(sim)
    fault = dict(row.fault or {})
    target = -1 if fault.pop("world", False) else unit
    add_fault = (lambda: rig.add_fault(sim, target, fault)) if fault else (lambda: None)
    manager = pyzeda_device.get_device_manager(plugin)
    device = None
    outcome = {}
    began = time.monotonic()
    try:
        if row.action in DEVICE_ACTIONS or row.action == "release":
            device = rig.open(manager)
            add_fault()
            began = time.monotonic()
            if row.action == "release":
                device = None
                gc.collect()
                outcome["returned"] = None
            else:
                result = DEVICE_ACTIONS[row.action](device, sim, unit)
                outcome.update(result if row.action == "stream" else {"returned": plain(result)})
        else:
            add_fault()
            began = time.monotonic()
            device = (open_unit(manager, "rhd") if row.action == "open rhd"
                      else rig.open(manager))
            outcome["returned"] = plain(device)
    except Exception as error:  # noqa: BLE001 - the row's expected result is often an error
        outcome["raised"] = [type(error).__name__, str(error)]
    outcome["seconds"] = time.monotonic() - began

    rig.clear_faults(sim, target)
    outcome["usable"] = None
    if device is not None:
        try:
            outcome["usable"] = json.loads(device.get_status() or "{}").get("Mode")
        except Exception as error:  # noqa: BLE001
            outcome["usable"] = repr(error)
    device = None
    gc.collect()
    outcome["released"] = {kind: count for kind, count in sim.live_objects().items()
                           if kind in ("connection", "port", "message")}
    outcome["released"]["board"] = sim.usb_open_boards()

    sim.load_world(RHD)
    del manager
    healthy = pyzeda_device.get_device_manager(plugin)
    outcome["healthy"] = json.loads(rig.open(healthy).get_status())["Mode"]
    return outcome


# ---- The parent: all rows side by side -------------------------------------------------------

MARK = "row outcome: "


def launch(row):
    began = time.monotonic()
    try:
        result = subprocess.run([sys.executable, __file__, row.name], capture_output=True,
                                text=True, timeout=row.bound + 20,
                                env={name: value for name, value in os.environ.items()
                                     if name != "ZEDA_SIM_CONFIG"})
    except subprocess.TimeoutExpired as expired:
        return {"hung": time.monotonic() - began, "output": str(expired.stdout)[-2000:]}
    marked = [line for line in result.stdout.splitlines() if line.startswith(MARK)]
    outcome = json.loads(marked[-1][len(MARK):]) if marked else {}
    outcome.update(returncode=result.returncode, output=result.stdout + result.stderr)
    return outcome


@pytest.fixture(scope="module")
def outcomes():
    # Slowest first, so that the long waits overlap the rest.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
    futures = {row.name: pool.submit(launch, row)
               for row in sorted(ROWS, key=lambda row: -row.bound)}
    yield futures
    pool.shutdown(cancel_futures=True)


def matches(expected, actual):
    if isinstance(expected, str) and isinstance(actual, str):
        return re.search(expected, actual) is not None
    if isinstance(expected, str) and isinstance(actual, list):
        # No item at all is a match only for a pattern that takes the empty text.
        return all(re.search(expected, item) for item in actual) and \
            bool(actual or re.search(expected, ""))
    if isinstance(expected, list) and isinstance(actual, list):
        return len(expected) == len(actual) and all(map(matches, expected, actual))
    return expected == actual


@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.name)
def test_fault(outcomes, row):
    outcome = outcomes[row.name].result()
    assert "hung" not in outcome, f"no result after {outcome.get('hung')} s: {outcome}"
    assert outcome["returncode"] == 0, outcome["output"][-3000:]
    for name, expected in row.expect.items():
        assert name in outcome and matches(expected, outcome[name]), (name, outcome)
    assert outcome["seconds"] <= row.bound, outcome
    if row.log:
        # A tuple lists the texts of which one must be logged.
        logs = row.log if isinstance(row.log, tuple) else (row.log,)
        assert any(log in outcome["output"] for log in logs), outcome["output"][-3000:]
    if row.usable:
        assert outcome["usable"] == "rhd", "the device works again once the fault is gone"
    assert outcome["released"] == {"connection": 0, "port": 0, "message": 0, "board": 0} or \
        row.action == "flash", outcome
    assert outcome["healthy"] == "rhd"


def test_every_fault_of_the_simulator_has_a_row():
    header = (HERE.parents[1] / "sim" / "include" / "zeda" / "sim.h").read_text()
    listed = header[header.index("OP is one of:"):header.index("board faults")]
    ops = set(re.findall(r"^ \* {5}\"(\w+)\"", listed, re.MULTILINE))
    ops |= set(re.findall(r'"(\w+)", "(\w+)"\s+the call', listed)[0])
    assert ops, "the fault list of zeda/sim.h moved"
    assert ops <= {row.op for row in ROWS}, ops - {row.op for row in ROWS}
    assert "unplug" in {row.op for row in ROWS if row.rig == "usb"}


if __name__ == "__main__":
    chosen = next(row for row in ROWS if row.name == sys.argv[1])
    print(MARK + json.dumps(run_row(chosen), default=str), flush=True)
