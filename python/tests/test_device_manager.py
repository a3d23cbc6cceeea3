"""Loading a plug-in, DeviceManager, create_device, and who keeps whom alive."""

import gc
import json
import re
import shutil
import threading
import time
import weakref
from pathlib import Path

import pytest

import pyzeda_device
from pyzeda_device import Device, DeviceManager
from stream_helpers import mapped_files


class TestGetDeviceManager:
    def test_loader_errors_reach_python(self, tmp_path, test_plugins):
        (tmp_path / "text.so").write_text("not a library\n")
        cases = [
            (tmp_path / "missing.so", RuntimeError, "Device Manager not found: {}$"),
            (tmp_path, RuntimeError, "Not a regular file: {}$"),
            (tmp_path / "text.so", RuntimeError,
             r"boost::dll::shared_library::load\(\) failed"),
            (test_plugins / "libzeda_test_no_factory.so", RuntimeError,
             "Device Manager does not have create_manager function: {}$"),
            (test_plugins / "libzeda_test_throwing.so", RuntimeError,
             "Failed to create manager: {} factory refused$"),
        ]
        for path, error, message in cases:
            with pytest.raises(error, match="^" + message.format(re.escape(str(path)))):
                pyzeda_device.get_device_manager(path)

    def test_message_names_the_path_as_given(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        with pytest.raises(RuntimeError, match=r"^Device Manager not found: \./x/\.\./y\.so$"):
            pyzeda_device.get_device_manager("./x/../y.so")

    def test_null_factory_gives_none(self, test_plugins):
        assert pyzeda_device.get_device_manager(test_plugins / "libzeda_test_null.so") is None

    @pytest.mark.parametrize("convert", [str, lambda path: bytes(path), Path])
    def test_path_forms(self, recording_path, convert):
        manager = pyzeda_device.get_device_manager(convert(recording_path))
        assert isinstance(manager, DeviceManager)

    def test_relative_path_from_the_working_directory(self, recording_path, monkeypatch):
        monkeypatch.chdir(recording_path.parent)
        manager = pyzeda_device.get_device_manager(recording_path.name)
        assert manager.location() == recording_path

    def test_symbolic_link_is_loaded_through_its_own_path(self, recording_path, tmp_path):
        # A copy: a file that is loaded already would keep the name it was loaded under.
        target = tmp_path / "libzeda_test_copy.so"
        shutil.copy(recording_path, target)
        link = tmp_path / "link.so"
        link.symlink_to(target)
        assert pyzeda_device.get_device_manager(link).location() == link

    @pytest.mark.parametrize("argument", [42, None, ["a.so"]])
    def test_other_arguments_refused(self, argument):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            pyzeda_device.get_device_manager(argument)


class TestManagerTexts:
    def test_texts(self, recorder):
        manager = recorder.manager
        assert set(json.loads(manager.info())) == {"name", "description"}
        assert json.loads(manager.list_devices()) == [{"id": 0}]
        assert json.loads(manager.get_device_options())["type"] == "object"

    def test_location_is_a_pathlib_path(self, recorder):
        location = recorder.manager.location()
        assert isinstance(location, Path)
        assert location == recorder.path


class TestCreateDevice:
    @pytest.mark.parametrize("config", ['{"id": 0}', b'{"id": 0}', bytearray(b'{"id": 0}')])
    def test_configuration_forms(self, recorder, config):
        assert isinstance(recorder.manager.create_device(config), Device)

    @pytest.mark.parametrize("config", [
        '{"open_error": "caf\u00e9"}',
        '{"open_error": "caf\u00e9"}'.encode(),
        bytearray('{"open_error": "caf\u00e9"}'.encode()),
    ])
    def test_text_reaches_the_plugin_as_utf8(self, recorder, config):
        with pytest.raises(RuntimeError, match="^caf\u00e9$"):
            recorder.manager.create_device(config)

    @pytest.mark.parametrize("config", [42, None, memoryview(b"{}"), "\ud800"])
    def test_other_configurations_refused(self, recorder, config):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            recorder.manager.create_device(config)

    @pytest.mark.parametrize("error_type, python_error, message", [
        ("runtime_error", RuntimeError, "^refused$"),
        ("invalid_argument", ValueError, "^refused$"),
        ("domain_error", ValueError, "^refused$"),
        ("length_error", ValueError, "^refused$"),
        ("range_error", ValueError, "^refused$"),
        ("out_of_range", IndexError, "^refused$"),
        ("overflow_error", OverflowError, "^refused$"),
        ("bad_alloc", MemoryError, ""),
        ("not_std", RuntimeError, "^Caught an unknown exception!$"),
    ])
    def test_plugin_exceptions_become_python_exceptions(self, recorder, error_type, python_error,
                                                        message):
        with pytest.raises(python_error, match=message):
            recorder.open(open_error="refused", open_error_type=error_type)
        assert isinstance(recorder.open(), Device), "the manager stays usable"

    def test_malformed_configuration(self, recorder):
        with pytest.raises(RuntimeError, match="parse error"):
            recorder.manager.create_device("{")

    def test_other_threads_run_while_the_plugin_opens(self, recorder, recording_library):
        # The plug-in waits (up to 10 s) until another thread opens its gate; that thread needs
        # the interpreter lock to do so.
        opened, returned = threading.Event(), threading.Event()

        def open_gate():
            while not returned.is_set():
                if recording_library.zeda_test_open_gate():
                    opened.set()
                    return
                time.sleep(0.001)

        thread = threading.Thread(target=open_gate)
        thread.start()
        try:
            device = recorder.open(open_gate=True)
        finally:
            returned.set()
            thread.join()
        assert opened.is_set()
        assert isinstance(device, Device)


class TestLifetime:
    def test_device_keeps_its_manager(self, observed):
        manager = pyzeda_device.get_device_manager(observed.path)
        device = manager.create_device("{}")
        reference = weakref.ref(manager)
        del manager
        gc.collect()
        assert reference() is None
        assert observed.events == []
        assert device.get_status() is not None
        del device
        gc.collect()
        assert observed.events == ["device deleted", "manager deleted"]

    def test_manager_goes_with_its_last_owner(self, observed):
        manager = pyzeda_device.get_device_manager(observed.path)
        del manager
        assert observed.events == ["manager deleted"]

    def test_each_load_makes_its_own_manager(self, observed):
        first = pyzeda_device.get_device_manager(observed.path)
        second = pyzeda_device.get_device_manager(observed.path)
        assert first is not second
        del first
        assert observed.events == ["manager deleted"]
        assert json.loads(second.list_devices()) == [{"id": 0}]

    def test_plugin_stays_loaded_until_the_last_device_goes(self, recording_path, tmp_path):
        # A copy of its own, so that nothing else in this process keeps it loaded.
        path = tmp_path / "libzeda_test_copy.so"
        shutil.copy(recording_path, path)
        manager = pyzeda_device.get_device_manager(path)
        first = manager.create_device("{}")
        second = manager.create_device("{}")
        del manager
        gc.collect()
        assert str(path) in mapped_files()
        del first
        gc.collect()
        assert second.get_status() is not None
        assert str(path) in mapped_files()
        del second
        gc.collect()
        assert str(path) not in mapped_files()

    def test_python_device_goes_with_its_object(self):
        class Custom(Device):
            pass

        device = Custom()
        reference = weakref.ref(device)
        del device
        assert reference() is None
