"""Fixtures for the pyzeda_device tests: the build paths (from the environment that ctest sets),
the test plug-ins, and the simulated world behind the Thunderbolt plug-in."""

import ctypes
import faulthandler
import gc
import json
import os
import shutil
import sys
import time
from pathlib import Path

import pytest
from hypothesis import settings

import pyzeda_device
from simulator import Simulator
from stream_helpers import SANITIZED, thread_count

# Property tests: no time limit per example (the sanitizer builds are slow), and no example
# database in the build tree; a failure prints the example that shows it.
settings.register_profile("zeda", deadline=None, database=None)
settings.load_profile("zeda")

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("ZEDA_BUILD_DIR", SOURCE_DIR / "build" / "default"))


def pytest_sessionfinish(session, exitstatus):
    """With the sanitizers preloaded, LeakSanitizer checks at exit; it stops all threads for that
    and can fail on a thread that is ending meanwhile, so the streams' threads end first."""
    if not SANITIZED:
        return
    gc.collect()
    deadline = time.monotonic() + 10
    while thread_count() > 1:
        if time.monotonic() > deadline:
            print(f"\n{thread_count()} threads still run at exit", file=sys.stderr)
            break
        time.sleep(0.01)


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def test_plugins(build_dir):
    return build_dir / "tests" / "plugins"


@pytest.fixture(scope="session")
def recording_path(test_plugins):
    return test_plugins / "libzeda_test_recording.so"


class Recorder:
    """The recording test manager: its devices record their calls; the configuration chooses
    their results (see recording_manager.cpp)."""

    def __init__(self, path):
        self.path = path
        self.manager = pyzeda_device.get_device_manager(path)

    def open(self, **config):
        return self.manager.create_device(json.dumps(config))

    @staticmethod
    def calls(device):
        return json.loads(device.get_info())["calls"]


@pytest.fixture
def recorder(recording_path):
    return Recorder(recording_path)


@pytest.fixture
def plugin_events(recording_path):
    """The lifetime events of the recording plug-in itself, in order. Loading it here as well
    keeps it loaded for the rest of the session; events of objects that other tests left behind
    may show up too (see `observed` for a private copy)."""
    gc.collect()
    library = ctypes.CDLL(str(recording_path))
    observer_type = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
    library.zeda_test_set_observer.argtypes = [observer_type]
    events = []
    observer = observer_type(lambda event: events.append(event.decode()))
    library.zeda_test_set_observer(observer)
    yield events
    library.zeda_test_set_observer(observer_type())


class Observed:
    """A private copy of the recording plug-in whose lifetime events ("device deleted",
    "manager deleted", "block freed", ...) are recorded in order. Only this test's objects come
    from it; loading it here as well keeps it loaded for the rest of the session."""

    def __init__(self, directory, recording_path):
        self.path = directory / "libzeda_test_observed.so"
        shutil.copy(recording_path, self.path)
        self.library = ctypes.CDLL(str(self.path))
        self.observer_type = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
        self.library.zeda_test_set_observer.argtypes = [self.observer_type]
        self.events = []
        self.observer = self.observer_type(lambda event: self.events.append(event.decode()))
        self.library.zeda_test_set_observer(self.observer)

    def close(self):
        self.library.zeda_test_set_observer(self.observer_type())


@pytest.fixture
def observed(tmp_path, recording_path):
    plugin = Observed(tmp_path, recording_path)
    yield plugin
    gc.collect()
    plugin.close()


@pytest.fixture
def tracked(observed):
    """A Recorder over the private copy of the recording plug-in; its lifetime events are in
    `events`."""
    recorder = Recorder(observed.path)
    recorder.events = observed.events
    return recorder


@pytest.fixture
def watchdog():
    """Ends the run with every thread's traceback when a test hangs: a deadlock over the
    interpreter lock leaves no Python code running that a time-out could interrupt."""
    threads = len(os.listdir("/proc/self/task"))
    # The process's own standard error: pytest may stand in for sys.stderr with a capture.
    faulthandler.dump_traceback_later(60, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()
    # The watchdog's thread ends a moment after the cancel returns; a test that counts the
    # process's threads must not find it.
    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/self/task")) > threads and time.monotonic() < deadline:
        time.sleep(0.001)


@pytest.fixture(scope="session")
def recording_library(recording_path):
    """The recording plug-in's own exports, such as zeda_test_open_gate."""
    return ctypes.CDLL(str(recording_path))


def built_plugin(build_dir, name, link):
    path = build_dir / "lib" / "zeda" / "plugins" / name
    if not path.is_file():
        pytest.skip(f"the {link} plug-in is not built")
    return path


@pytest.fixture(scope="session")
def zolt_path(build_dir):
    return built_plugin(build_dir, "libzolt_device_manager.so", "Thunderbolt")


@pytest.fixture(scope="session")
def fp_path(build_dir):
    return built_plugin(build_dir, "libfp_device_manager.so", "USB")


@pytest.fixture
def sim(build_dir, zolt_path):
    """The simulated world, reset to the default world for each test."""
    path = build_dir / "lib" / "libzeda_sim.so"
    if not path.is_file():
        pytest.skip("the simulator is not built")
    simulator = Simulator(path)
    simulator.load_world()
    yield simulator
    simulator.load_world()


@pytest.fixture
def zolt(sim, zolt_path):
    return pyzeda_device.get_device_manager(zolt_path)


@pytest.fixture
def usb(sim, fp_path):
    return pyzeda_device.get_device_manager(fp_path)


def pytest_terminal_summary(terminalreporter):
    import soak
    if soak.RESULTS:
        terminalreporter.section("soak figures")
        for figures in soak.RESULTS:
            terminalreporter.write_line(json.dumps(figures))
