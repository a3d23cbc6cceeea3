"""The Device methods over a plug-in's device: conversions, buffer checks, results and repr."""

import array
import ctypes
import re

import pytest

from pyzeda_device import Device, ReturnCode


class Index:
    """An object that converts to int through __index__ (as NumPy integers do)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, recorded", [
    (lambda d: d.set_register(1, 0xFFFFFFFF, 0xFFFFFFFF), "set_register(1, FFFFFFFF, FFFFFFFF)"),
    (lambda d: d.set_register(True, False, Index(7)), "set_register(1, 0, 7)"),
    (lambda d: d.set_register_sync(0, 2, 3), "set_register(0, 2, 3)"),
    (lambda d: d.get_register(0x3F), "get_register(3F)"),
    (lambda d: d.get_register_sync(0xFFFFFFFF), "get_register(FFFFFFFF)"),
    (lambda d: d.trigger(0x40, -1), "trigger(40, -1)"),
    (lambda d: d.trigger(0x40, -2**31), f"trigger(40, {-2**31})"),
    (lambda d: d.trigger(0x40, 2**31 - 1), f"trigger(40, {2**31 - 1})"),
])
def test_accepted_arguments_reach_the_device(recorder, call, recorded):
    device = recorder.open()
    call(device)
    assert recorded in recorder.calls(device)


@pytest.mark.parametrize("call", [
    lambda d: d.set_register(2**32, 0, 0),
    lambda d: d.set_register(0, -1, 0),
    lambda d: d.set_register(0, 0, 2**32),
    lambda d: d.set_register_sync(0, 1.0, 0),
    lambda d: d.get_register(-1),
    lambda d: d.get_register(1.0),
    lambda d: d.get_register("1"),
    lambda d: d.get_register(None),
    lambda d: d.get_register(addr=1),
    lambda d: d.get_register(1, 2),
    lambda d: d.trigger(0x40, 2**31),
    lambda d: d.trigger(0x40, -2**31 - 1),
    lambda d: d.trigger(0x40, 0.5),
    lambda d: d.write(0x80, "text"),
    lambda d: d.write(0x80, [1, 2]),
    lambda d: d.read(-1, bytearray(1)),
])
def test_refused_arguments_do_not_reach_the_device(recorder, call):
    device = recorder.open()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(device)
    assert recorder.calls(device) == []


class TestBuffers:
    @pytest.mark.parametrize("method, buffer, message", [
        ("read", b"abc", "buffer is readonly"),
        ("read", memoryview(bytearray(4)).toreadonly(), "buffer is readonly"),
        ("read", memoryview(bytearray(4)).cast("B", (2, 2)), "ndim != 1"),
        ("write", memoryview(bytearray(4)).cast("B", (2, 2)), "ndim != 1"),
        ("read", array.array("b", [1, 2]), "Unsupported buffer format!"),
        ("write", array.array("I", [1, 2]), "Unsupported buffer format!"),
        ("write", memoryview(bytearray(2)).cast("c"), "Unsupported buffer format!"),
        ("read", (ctypes.c_ubyte * 4)(), "Unsupported buffer format!"),
        ("read", memoryview(bytearray(6))[::2], r"strides\[0\] != 1"),
        ("write", memoryview(bytes(6))[::-1], r"strides\[0\] != 1"),
    ])
    def test_refused_buffers_do_not_reach_the_device(self, recorder, method, buffer, message):
        device = recorder.open()
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            getattr(device, method)(0xA0 if method == "read" else 0x80, buffer)
        assert recorder.calls(device) == []

    @pytest.mark.parametrize("method, buffer, length", [
        ("write", b"\x01\x02\x03", 3),
        ("write", memoryview(b"\x01\x02\x03"), 3),
        ("write", bytearray(), 0),
        ("write", memoryview(array.array("I", [1, 2])).cast("B"), 8),
        ("read", bytearray(5), 5),
        ("read", bytearray(), 0),
        ("read", memoryview(array.array("H", [0, 0, 0])).cast("B"), 6),
        ("read", memoryview(bytearray(8))[2:6], 4),
    ])
    def test_accepted_buffers_pass_their_length_in_bytes(self, recorder, method, buffer, length):
        device = recorder.open()
        addr = 0xA0 if method == "read" else 0x80
        assert getattr(device, method)(addr, buffer) == length
        assert recorder.calls(device) == [f"{method}({addr:X}, {length})"]

    def test_read_stores_into_the_callers_buffer(self, recorder):
        device = recorder.open()
        target = bytearray(b"\xff" * 8)
        assert device.read(0xA0, memoryview(target)[2:6]) == 4
        assert target == b"\xff\xff\x00\x01\x02\x03\xff\xff"

    def test_buffer_is_released_after_the_call(self, recorder):
        device = recorder.open()
        target = bytearray(4)
        device.read(0xA0, target)
        with pytest.raises(RuntimeError):
            device.read(0xA0, memoryview(target).cast("B", (2, 2)))
        target.extend(b"more")  # a view still held would make this raise BufferError
        assert len(target) == 8


class TestResults:
    @pytest.mark.parametrize("method, args, operation", [
        ("set_register", (0, 0, 0), "set_register"),
        ("send_registers", (), "send_registers"),
        ("read_registers", (), "read_registers"),
        ("trigger", (0x40, 0), "trigger"),
    ])
    @pytest.mark.parametrize("result", [ReturnCode.Success, ReturnCode.Failure])
    def test_return_codes(self, recorder, method, args, operation, result):
        device = recorder.open(results={operation: result.value})
        code = getattr(device, method)(*args)
        assert type(code) is ReturnCode
        assert code == result
        assert code is not result
        assert code != result.value

    def test_set_register_sync_reports_send_registers(self, recorder):
        device = recorder.open(results={"set_register": 1, "send_registers": 0})
        assert device.set_register_sync(0, 1, 1) == ReturnCode.Success
        assert recorder.calls(device) == ["set_register(0, 1, 1)", "send_registers()"]

    @pytest.mark.parametrize("register_value", [0, 5, 0xFFFFFFFF])
    def test_get_register_sync_gives_the_value_even_when_it_is_zero(self, recorder,
                                                                    register_value):
        device = recorder.open(register_value=register_value)
        assert device.get_register_sync(0x22) == register_value
        assert device.get_register(0x22) == register_value

    def test_get_register_sync_is_none_when_reading_fails(self, recorder):
        device = recorder.open(results={"read_registers": 1})
        assert device.get_register_sync(0x22) is None
        assert recorder.calls(device) == ["read_registers()"]

    @pytest.mark.parametrize("method", ["get_status", "get_info"])
    def test_empty_texts_are_none(self, recorder, method):
        device = recorder.open(status=False, info=False)
        assert getattr(device, method)() is None

    def test_texts_are_str(self, recorder):
        device = recorder.open()
        assert isinstance(device.get_status(), str)
        assert isinstance(device.get_info(), str)


class TestRepr:
    PATTERN = re.compile(r"^<pyzeda_device\.Device at 0x([1-9a-f][0-9a-f]*)>$")

    def test_names_the_device_object(self, recorder):
        first, second = recorder.open(), recorder.open()
        address = self.PATTERN.match(repr(first)).group(1)
        assert repr(first) == repr(first)
        assert repr(first) != repr(second)
        assert int(address, 16) != id(first)

    def test_subclass_without_repr_shows_device(self):
        class Custom(Device):
            pass

        assert self.PATTERN.match(repr(Custom()))
