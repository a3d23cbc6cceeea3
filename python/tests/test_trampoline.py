"""Devices implemented in Python: overrides, the interface defaults, and what the noexcept
operations do with a missing override or a broken one."""

import pytest

from pyzeda_device import Device, ReturnCode

Success, Failure = ReturnCode.Success, ReturnCode.Failure


class Recording(Device):
    """Records each Python override call; the results come from `results`."""

    def __init__(self, **results):
        super().__init__()
        self.results = results
        self.calls = []

    def _call(self, name, *args):
        self.calls.append((name, *args))
        return self.results[name]

    def set_register(self, addr, value, mask):
        return self._call("set_register", addr, value, mask)

    def send_registers(self):
        return self._call("send_registers")

    def read_registers(self):
        return self._call("read_registers")

    def get_register(self, addr):
        return self._call("get_register", addr)

    def trigger(self, addr, bit):
        return self._call("trigger", addr, bit)

    def write(self, addr, length, first):
        return self._call("write", addr, length, first)

    def read(self, addr, length, first):
        return self._call("read", addr, length, first)


# A Python override is what Python finds first on the object; the calls below that go through
# Device.<method>(device, ...) take the binding's way, which reaches the override through the
# trampoline as a caller of the interface would.


class TestInterfaceDefaults:
    def test_get_register_sync_reads_then_gets(self):
        device = Recording(read_registers=Success, get_register=5)
        assert device.get_register_sync(0x22) == 5
        assert device.calls == [("read_registers",), ("get_register", 0x22)]

    def test_get_register_sync_skips_get_register_when_reading_fails(self):
        device = Recording(read_registers=Failure, get_register=5)
        assert device.get_register_sync(0x22) is None
        assert device.calls == [("read_registers",)]

    @pytest.mark.parametrize("set_result", [Success, Failure])
    @pytest.mark.parametrize("send_result", [Success, Failure])
    def test_set_register_sync_returns_what_send_registers_returns(self, set_result,
                                                                   send_result):
        device = Recording(set_register=set_result, send_registers=send_result)
        assert device.set_register_sync(1, 2, 3) == send_result
        assert device.calls == [("set_register", 1, 2, 3), ("send_registers",)]

    def test_own_sync_operations_replace_the_defaults(self):
        class Sync(Recording):
            def set_register_sync(self, addr, value, mask):
                return self._call("set_register_sync", addr, value, mask)

            def get_register_sync(self, addr):
                return self._call("get_register_sync", addr)

        device = Sync(set_register_sync=Failure, get_register_sync=None)
        assert device.set_register_sync(1, 2, 3) == Failure
        assert device.get_register_sync(4) is None
        assert device.calls == [("set_register_sync", 1, 2, 3), ("get_register_sync", 4)]

    def test_super_of_a_sync_operation_runs_the_default(self):
        class Sync(Recording):
            def get_register_sync(self, addr):
                return super().get_register_sync(addr)

        device = Sync(read_registers=Success, get_register=9)
        assert device.get_register_sync(0x21) == 9
        assert device.calls == [("read_registers",), ("get_register", 0x21)]

    @pytest.mark.parametrize("method", ["get_status", "get_info"])
    def test_texts_of_a_plain_device_are_none(self, method):
        assert getattr(Device(), method)() is None

    @pytest.mark.parametrize("method", ["start_read_stream", "start_aligned_read_stream"])
    def test_python_devices_do_not_stream(self, method):
        calls = []
        args = (0xA0, 4) if method == "start_aligned_read_stream" else (0xA0,)
        assert getattr(Recording(), method)(*args, lambda *event: calls.append(event)) is None
        assert calls == []


class TestArguments:
    def test_write_passes_address_length_and_first_byte(self):
        device = Recording(write=7)
        assert Device.write(device, 0x80, b"\x05\x06") == 7
        assert device.calls == [("write", 128, 2, 5)]

    def test_read_passes_the_same_and_leaves_the_buffer_alone(self):
        device = Recording(read=3)
        buffer = bytearray(b"\x09\x08\x07")
        assert Device.read(device, 0xA0, buffer) == 3
        assert device.calls == [("read", 0xA0, 3, 9)]
        assert buffer == b"\x09\x08\x07"

    @pytest.mark.parametrize("method", ["write", "read"])
    def test_empty_buffer_has_no_first_byte(self, method):
        device = Recording(**{method: 0})
        assert getattr(Device, method)(device, 0x80, bytearray()) == 0
        assert device.calls == [(method, 0x80, 0, None)]

    def test_trigger_bit_keeps_its_sign(self):
        device = Recording(trigger=Success)
        Device.trigger(device, 0x40, -1)
        assert device.calls == [("trigger", 0x40, -1)]


class TestTextResults:
    @pytest.mark.parametrize("result, expected", [
        ("{\"Mode\": \"rhd\"}", "{\"Mode\": \"rhd\"}"),
        ("caf\u00e9", "caf\u00e9"),
        (None, None),
        (b"{}", "{}"),
        (bytearray(b"[1]"), "[1]"),
    ])
    @pytest.mark.parametrize("method", ["get_status", "get_info"])
    def test_accepted(self, method, result, expected):
        device = type("Texts", (Device,), {method: lambda self: result})()
        assert getattr(Device, method)(device) == expected

    @pytest.mark.parametrize("method", ["get_status", "get_info"])
    def test_result_that_does_not_convert(self, method):
        device = type("Texts", (Device,), {method: lambda self: 42})()
        with pytest.raises(RuntimeError,
                           match="^Unable to cast Python instance of type <class 'int'>"):
            getattr(Device, method)(device)

    def test_exception_reaches_the_caller_unchanged(self):
        error = ValueError("no status")

        class Raising(Device):
            def get_status(self):
                raise error

        with pytest.raises(ValueError) as raised:
            Device.get_status(Raising())
        assert raised.value is error

    def test_bytes_that_are_not_utf8(self):
        class Latin1(Device):
            def get_info(self):
                return "caf\u00e9".encode("latin-1")

        with pytest.raises(UnicodeDecodeError):
            Device.get_info(Latin1())

    def test_super_gives_the_default_without_recursion(self):
        calls = []

        class Super(Device):
            def get_status(self):
                calls.append("get_status")
                return super().get_status()

        assert Device.get_status(Super()) is None
        assert calls == ["get_status"]

    def test_non_callable_attribute(self):
        class Broken(Device):
            get_status = 5

        # Only calls through the interface reach the lookup; Python finds the int itself.
        with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of "
                                            "'function'$"):
            Device.get_status(Broken())


class TestNoexceptOperations:
    """The register, trigger and pipe operations cannot raise: they log and report a failure."""

    PURE = [
        ("set_register", (1, 2, 3), Failure),
        ("send_registers", (), Failure),
        ("get_register", (0x22,), 0),
        ("read_registers", (), Failure),
        ("trigger", (0x40, 1), Failure),
        ("write", (0x80, b"\x01"), 0),
        ("read", (0xA0, bytearray(1)), 0),
    ]

    @pytest.mark.parametrize("method, args, failure", PURE)
    def test_missing_override(self, capfd, method, args, failure):
        assert getattr(Device(), method)(*args) == failure
        assert f'Tried to call pure virtual function "Device::{method}"' in capfd.readouterr().out

    def test_sync_operations_of_a_plain_device(self, capfd):
        device = Device()
        assert device.set_register_sync(1, 2, 3) == Failure
        assert device.get_register_sync(0x22) is None
        out = capfd.readouterr().out
        for method in ["set_register", "send_registers", "read_registers"]:
            assert f'Tried to call pure virtual function "Device::{method}"' in out
        assert "Device::get_register\"" not in out

    BROKEN_RESULTS = [
        ("set_register", (1, 2, 3), 0, Failure),
        ("send_registers", (), "Success", Failure),
        ("read_registers", (), None, Failure),
        ("trigger", (0x40, 1), 1, Failure),
        ("get_register", (0x22,), -1, 0),
        ("get_register", (0x22,), 2**32, 0),
        ("get_register", (0x22,), 1.0, 0),
        ("write", (0x80, b"\x01"), -1, 0),
        ("read", (0xA0, bytearray(1)), "1", 0),
        ("set_register_sync", (1, 2, 3), 1, Failure),
        ("get_register_sync", (0x22,), "5", None),
    ]

    @pytest.mark.parametrize("method, args, result, failure", BROKEN_RESULTS)
    def test_result_that_does_not_convert(self, capfd, method, args, result, failure):
        device = type("Broken", (Device,), {method: lambda self, *a: result})()
        assert getattr(Device, method)(device, *args) == failure
        assert "Unable to cast Python instance of type" in capfd.readouterr().out

    @pytest.mark.parametrize("method, args, failure",
                             PURE + [("set_register_sync", (1, 2, 3), Failure),
                                     ("get_register_sync", (0x22,), None)])
    def test_override_that_raises(self, capfd, method, args, failure):
        def raising(self, *args):
            raise ValueError("device on fire")

        device = type("Raising", (Device,), {method: raising})()
        assert getattr(Device, method)(device, *args) == failure
        assert "device on fire" in capfd.readouterr().out

    def test_non_callable_attribute(self, capfd):
        class Broken(Device):
            set_register = 5

        assert Device.set_register(Broken(), 1, 2, 3) == Failure
        assert "Object of type 'int' is not an instance of 'function'" in capfd.readouterr().out

    def test_override_that_calls_the_pure_base(self, capfd):
        calls = []

        class Super(Device):
            def set_register(self, addr, value, mask):
                calls.append((addr, value, mask))
                return super().set_register(addr, value, mask)

        assert Device.set_register(Super(), 1, 2, 3) == Failure
        assert calls == [(1, 2, 3)]
        assert 'Tried to call pure virtual function "Device::set_register"' in \
            capfd.readouterr().out

    def test_device_keeps_working_after_a_failure(self, capfd):
        device = Recording(get_register=-1)
        assert Device.get_register(device, 1) == 0
        device.results["get_register"] = 6
        assert Device.get_register(device, 1) == 6


class TestSubclassing:
    def test_init_must_call_the_base(self):
        class Forgetful(Device):
            def __init__(self):
                pass

        with pytest.raises(TypeError, match=r"^pyzeda_device\.Device\.__init__\(\) must be called "
                                            r"when overriding __init__$"):
            Forgetful()
