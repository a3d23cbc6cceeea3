"""The module over the Thunderbolt plug-in and the simulated units: the same calls a program makes
on hardware."""

import gc
import json
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

import pyzeda_device
from pyzeda_device import Device, ReturnCode

# The default unit booted into its rhd image, so that opening it needs no reboot. The first
# service that the driver registers is its own, not a unit.
RHD_WORLD = {"thunderbolt": {"services": [
    {"property": None, "unit": None},
    {"property": "0x903410ee", "unit": {"boot": "0x300000"}},
]}}
UNIT = 1  # the unit's position among the services


@pytest.fixture
def rhd_unit(sim, zolt):
    sim.load_world(RHD_WORLD)
    return zolt.create_device('{"id": 0}')


def test_manager_texts(zolt, zolt_path):
    assert json.loads(zolt.info())["name"] == "ZEDA Thunderbolt"
    assert json.loads(zolt.list_devices()) == [{"id": 0}]
    assert json.loads(zolt.get_device_options())["required"] == ["id"]
    assert zolt.location() == zolt_path
    assert isinstance(zolt.location(), Path)


def test_no_unit_lists_nothing(sim, zolt):
    sim.load_world({"thunderbolt": {"services": [{"property": None, "unit": None}]}})
    assert zolt.list_devices() == "[]"


@pytest.mark.parametrize("config, error, message", [
    ("{}", RuntimeError, "^Invalid configuration: At  of {} - required property 'id'"),
    ('{"id": "0"}', RuntimeError, "^Invalid configuration: At /id of \"0\""),
    ('{"id": 0, "mode": "np"}', RuntimeError,
     "^Invalid configuration: .* instance not found in required enum"),
    ("", RuntimeError, "^Failed to parse configuration: "),
    ('{"id": 7}', IndexError, ""),
    # Integral numbers beyond the list name no unit, whatever their form.
    ('{"id": 1e30}', IndexError, "^vector$"),
    ('{"id": 18446744073709551616}', IndexError, "^vector$"),
    ('{"id": -1}', IndexError, "^vector$"),
    # Bytes that are not UTF-8 show as U+FFFD in the message.
    (b'{"id":\xff}', RuntimeError,
     "^Failed to parse configuration: .*; last read: '\"id\":\ufffd'$"),
])
def test_configurations_refused(zolt, config, error, message):
    with pytest.raises(error, match=message):
        zolt.create_device(config)
    assert isinstance(zolt.create_device('{"id": 0}'), Device), "the manager stays usable"


def test_each_listed_unit_opens_from_its_list_entry(zolt):
    for entry in json.loads(zolt.list_devices()):
        assert isinstance(zolt.create_device(json.dumps(entry)), Device)


def test_open_in_rhd_mode_reboots_the_unit(sim, zolt):
    assert json.loads(zolt.create_device('{"id": 0}').get_status())["Mode"] == "bootloader"
    device = zolt.create_device('{"id": 0, "mode": "rhd"}')
    status = json.loads(device.get_status())
    assert {"Build", "Mode", "Version", "Expander"} <= set(status)
    assert status["Mode"] == "rhd"
    info = json.loads(device.get_info())
    assert {"ZEDA Model", "Serial Number", "RHD"} <= set(info)
    assert info["ZEDA Model"] == "Brev"


def test_acquisition_through_registers(rhd_unit):
    device = rhd_unit
    assert device.set_register_sync(0x00, 0x2, 0x2) == ReturnCode.Success
    assert device.get_register_sync(0x22) & 1 == 1
    assert device.set_register_sync(0x00, 0x0, 0x2) == ReturnCode.Success
    while device.get_register_sync(0x22) & 1:
        pass
    # Length 0 discards what is waiting; nothing is waiting after the stop for long.
    assert device.read(0xA0, bytearray()) >= 0


def test_trigger_pulses_the_unit(sim, rhd_unit):
    service = sim.service_id(UNIT)
    assert rhd_unit.trigger(0x40, 3) == ReturnCode.Success
    pulses = sim.pulses(service)
    assert len(pulses) == 1
    assert pulses[0][1] == 1 << 3


def test_device_outlives_its_manager_object(sim, zolt_path):
    sim.load_world(RHD_WORLD)
    manager = pyzeda_device.get_device_manager(zolt_path)
    device = manager.create_device('{"id": 0}')
    reference = weakref.ref(manager)
    del manager
    gc.collect()
    assert reference() is None
    assert json.loads(device.get_status())["Mode"] == "rhd"
    assert sim.unit_state(sim.service_id(UNIT))["connections"] == 1
    del device
    assert sim.unit_state(sim.service_id(UNIT))["connections"] == 0


def test_demo(zolt_path, build_dir):
    demo = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    result = subprocess.run([sys.executable, demo, "--build", build_dir, "--link", "thunderbolt"],
                            capture_output=True, text=True, check=True)
    assert '"Mode": "rhd"' in result.stdout
    assert '"ZEDA Model": "Brev"' in result.stdout
