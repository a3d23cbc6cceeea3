"""The FrontPanel stand-in on its own, through ctypes as any host would call the C library: the
default board is listed and opens, configured from the build's bitfile, and its wire-outs read.
Each check runs in a fresh interpreter, so that a hang ends with a time-out."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    plugins, resources = sys.argv[1], sys.argv[2]
    fp = ctypes.CDLL(plugins + "/libokFrontPanel.so")
    sim = ctypes.CDLL(plugins + "/../../libzeda_sim.so")
    fp.okFrontPanel_Construct.restype = ctypes.c_void_p
    fp.okFrontPanel_Destruct.argtypes = [ctypes.c_void_p]
    fp.okFrontPanel_GetDeviceCount.argtypes = [ctypes.c_void_p]
    fp.okFrontPanel_GetDeviceListModel.argtypes = [ctypes.c_void_p, ctypes.c_int]
    fp.okFrontPanel_GetDeviceListSerial.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]
    fp.okFrontPanel_OpenBySerial.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    fp.okFrontPanel_ConfigureFPGA.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    fp.okFrontPanel_IsFrontPanelEnabled.argtypes = [ctypes.c_void_p]
    fp.okFrontPanel_UpdateWireOuts.argtypes = [ctypes.c_void_p]
    fp.okFrontPanel_GetWireOutValue.argtypes = [ctypes.c_void_p, ctypes.c_int]
    fp.okFrontPanel_GetWireOutValue.restype = ctypes.c_ulong
    fp.okFrontPanel_Close.argtypes = [ctypes.c_void_p]
    sim.zeda_sim_trace_json.restype = ctypes.c_char_p

    handle = fp.okFrontPanel_Construct()
    count = fp.okFrontPanel_GetDeviceCount(handle)
    model = fp.okFrontPanel_GetDeviceListModel(handle, 0)
    buffer = ctypes.create_string_buffer(11)
    fp.okFrontPanel_GetDeviceListSerial(handle, 0, buffer)
    serial = buffer.value
    opened = fp.okFrontPanel_OpenBySerial(handle, serial)
    second = fp.okFrontPanel_Construct()
    second_open = fp.okFrontPanel_OpenBySerial(second, serial)
    configured = fp.okFrontPanel_ConfigureFPGA(handle, (resources + "/rhs.bit").encode())
    enabled = fp.okFrontPanel_IsFrontPanelEnabled(handle)
    fp.okFrontPanel_UpdateWireOuts(handle)
    wires = {hex(ep): fp.okFrontPanel_GetWireOutValue(handle, ep) for ep in (0x22, 0x3E, 0x3F)}
    fp.okFrontPanel_Close(handle)
    after_close = fp.okFrontPanel_UpdateWireOuts(handle)
    fp.okFrontPanel_Destruct(second)
    fp.okFrontPanel_Destruct(handle)
    functions = [e["function"] for e in json.loads(sim.zeda_sim_trace_json())
                 if e["op"] == "frontpanel"]
    print(json.dumps({"count": count, "model": model, "serial": serial.decode(), "opened": opened,
                      "second_open": second_open, "configured": configured, "enabled": enabled,
                      "wires": wires, "after_close": after_close, "functions": functions}))
""")


def clean_environment():
    """No world file, no module path: only the sanitizer settings of a sanitized run pass on."""
    kept = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
    return {"PATH": "/usr/bin:/bin", **{name: os.environ[name] for name in kept if name in os.environ}}


@pytest.fixture(scope="module")
def session(build_dir):
    plugins = build_dir / "lib" / "zeda" / "plugins"
    if not (plugins / "libokFrontPanel.so").is_file():
        pytest.skip("the FrontPanel stand-in is not built")
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(plugins), str(build_dir / "lib" / "zeda" / "resources")],
        capture_output=True, text=True, timeout=60,
        env=clean_environment())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_default_board_is_listed(session):
    assert (session["count"], session["model"], session["serial"]) == (1, 43, "SIM0000001")


def test_default_board_opens_once_and_configures_ready(session):
    assert session["opened"] == 0
    assert session["second_open"] != 0, "a board held by one handle does not open on another"
    assert (session["configured"], session["enabled"]) == (0, 1)
    assert session["wires"] == {"0x22": 0, "0x3e": 800, "0x3f": 2024061512}


def test_closed_handle_is_not_open(session):
    assert session["after_close"] == -8


def test_every_call_is_traced(session):
    assert session["functions"][:5] == ["Construct", "GetDeviceCount", "GetDeviceListModel",
                                         "GetDeviceListSerial", "OpenBySerial"]
    assert session["functions"][-2:] == ["Destruct", "Destruct"]
