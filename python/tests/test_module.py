"""What the module contains: names, constructors, ReturnCode, signatures, and the check of the
interpreter version."""

import operator
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

import pyzeda_device
from pyzeda_device import DataStream, DataView, Device, DeviceManager, ManagedBuffer, ReturnCode


def test_module_docstring_and_contents():
    assert pyzeda_device.__doc__ == "Python binding for ZEDA Device"
    public = {name for name in dir(pyzeda_device) if not name.startswith("_")}
    assert public == {"ReturnCode", "DataStream", "ManagedBuffer", "DataView", "Device",
                      "DeviceManager", "get_device_manager"}


@pytest.mark.parametrize("cls", [DataStream, ManagedBuffer, DataView, DeviceManager])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=f"^pyzeda_device.{cls.__name__}: No constructor defined!$"):
        cls()


def test_device_constructor_makes_a_python_device():
    assert isinstance(Device(), Device)


@pytest.mark.parametrize("cls", [ReturnCode, DataStream, ManagedBuffer, DataView, Device,
                                 DeviceManager])
def test_classes_stand_alone_and_take_no_new_attributes(cls):
    assert [base.__name__ for base in cls.__mro__[1:]] == ["pybind11_object", "object"]
    if cls is not ReturnCode:
        assert "__dict__" not in dir(cls)


def test_instances_take_no_new_attributes():
    with pytest.raises(AttributeError):
        Device().colour = "red"


class TestReturnCode:
    def test_members(self):
        assert list(ReturnCode.__members__) == ["Success", "Failure"]
        assert (ReturnCode.Success.value, ReturnCode.Failure.value) == (0, 1)
        assert (ReturnCode.Success.name, ReturnCode.Failure.name) == ("Success", "Failure")

    def test_members_are_not_exported_to_the_module(self):
        with pytest.raises(AttributeError):
            pyzeda_device.Success

    @pytest.mark.parametrize("expression, expected", [
        (lambda: ReturnCode.Success == 0, False),
        (lambda: ReturnCode.Failure != 1, True),
        (lambda: ReturnCode.Success == ReturnCode.Success, True),
        (lambda: ReturnCode.Success == ReturnCode.Failure, False),
        (lambda: int(ReturnCode.Failure), 1),
        (lambda: operator.index(ReturnCode.Failure), 1),
        (lambda: ReturnCode(1), ReturnCode.Failure),
        (lambda: ReturnCode(0), ReturnCode.Success),
        (lambda: pickle.loads(pickle.dumps(ReturnCode.Failure)), ReturnCode.Failure),
        (lambda: len({ReturnCode.Success, ReturnCode(0), ReturnCode.Failure}), 2),
    ])
    def test_semantics(self, expression, expected):
        assert expression() == expected

    @pytest.mark.parametrize("operation", [operator.lt, operator.le, operator.and_, operator.or_,
                                           operator.add])
    def test_no_ordering_bitwise_or_arithmetic(self, operation):
        with pytest.raises(TypeError):
            operation(ReturnCode.Success, ReturnCode.Failure)


@pytest.mark.parametrize("function, expected", [
    (Device.set_register, "set_register(self: pyzeda_device.Device, arg0: int, arg1: int, "
                          "arg2: int) -> pyzeda_device.ReturnCode\n"),
    (Device.get_register_sync, "get_register_sync(self: pyzeda_device.Device, arg0: int) "
                               "-> Optional[int]\n"),
    (Device.start_read_stream,
     "start_read_stream(self: pyzeda_device.Device, addr: int, callback: Callable[["
     "Optional[pyzeda_device.ManagedBuffer], Optional[str]], None], chunk_size: int = 0) "
     "-> Optional[pyzeda_device.DataStream]\n"),
    (Device.start_aligned_read_stream,
     "start_aligned_read_stream(self: pyzeda_device.Device, addr: int, alignment: int, "
     "callback: Callable[[Optional[pyzeda_device.DataView], Optional[str]], None], "
     "chunk_size: int = 0) -> Optional[pyzeda_device.DataStream]\n"),
    (DeviceManager.create_device, "create_device(self: pyzeda_device.DeviceManager, arg0: str) "
                                  "-> pyzeda_device.Device\n"),
    (DeviceManager.location, "location(self: pyzeda_device.DeviceManager) -> os.PathLike\n"),
    (DataStream.__exit__, "__exit__(self: pyzeda_device.DataStream, arg0: Optional[type], "
                          "arg1: Optional[object], arg2: Optional[object]) -> None\n"),
    (DataStream.__enter__, "__enter__(self: pyzeda_device.DataStream) "
                           "-> pyzeda_device.DataStream\n"),
    (pyzeda_device.get_device_manager, "get_device_manager(arg0: os.PathLike) "
                                       "-> pyzeda_device.DeviceManager\n"),
])
def test_docstrings_are_the_signatures_alone(function, expected):
    assert function.__doc__ == expected


@pytest.mark.parametrize("call", [
    lambda device: device.get_register(addr=1),
    lambda device: device.set_register(addr=1, value=2, mask=3),
    lambda device: device.trigger(0x40, bit=1),
])
def test_keywords_refused_for_positional_parameters(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(Device())


def neighbour_interpreters():
    """Interpreters one minor version before and after the one the module was built for (further
    away the module may not even link against the interpreter)."""
    wanted = {(3, sys.version_info.minor - 1), (3, sys.version_info.minor + 1)}
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    found = {}
    for candidate in sorted(root.glob("3.*/bin/python3")) if root.is_dir() else []:
        version = tuple(int(part) for part in candidate.parts[-3].split(".")[:2])
        if version in wanted and os.access(candidate, os.X_OK):
            found.setdefault(version, candidate)
    return list(found.values())


def test_import_under_another_interpreter_version_fails():
    interpreters = neighbour_interpreters()
    if not interpreters:
        pytest.skip("no interpreter of a neighbouring version on this machine")
    # Loaded by file name: the other interpreter would not look for this version's suffix.
    script = ("import importlib.machinery, importlib.util, sys\n"
              "loader = importlib.machinery.ExtensionFileLoader('pyzeda_device', sys.argv[1])\n"
              "spec = importlib.util.spec_from_loader('pyzeda_device', loader)\n"
              "try:\n"
              "    importlib.util.module_from_spec(spec)\n"
              "except ImportError as error:\n"
              "    print(error)\n")
    built_for = "{}.{}".format(*sys.version_info[:2])
    for interpreter in interpreters:
        result = subprocess.run([interpreter, "-c", script, pyzeda_device.__file__],
                                capture_output=True, text=True)
        version = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"],
                                 capture_output=True, text=True).stdout.strip()
        assert result.stdout.strip() == (
            f"Python version mismatch: module was compiled for Python {built_for}, but the "
            f"interpreter version is incompatible: {version}."), interpreter
