"""Lifetimes and threads over the simulated units: objects released in every order, thousands of
stream start/stop cycles with file descriptors, threads and memory flat, threads driving devices
side by side, a stream stopped from another thread while its callback runs, and the interpreter
leaving with streams of several devices running."""

import gc
import itertools
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import pyzeda_device
import soak
from stream_helpers import (PATIENCE, SANITIZED, Calls, fd_count, heap_bytes, mapped_files,
                            run_program, settled_thread_count, size, thread_count)

pytestmark = pytest.mark.usefixtures("watchdog")

CHUNK = 1 << 14


def units_world(count, rate=64_000_000):
    """`count` units booted into the rhd image, behind the driver's own service."""
    unit = {"boot": "0x300000", "data": {"rate": rate, "fifo_bytes": 16 << 20}}
    services = [{"property": "0x903410ee", "unit": unit}] * count
    return {"thunderbolt": {"services": [{"property": None, "unit": None}, *services]}}


def stand_ins(sim):
    return {kind: count for kind, count in sim.live_objects().items()
            if kind in ("connection", "port", "message", "iterator", "service")}


@pytest.fixture
def units(sim):
    sim.load_world(units_world(3))
    baseline = stand_ins(sim)
    yield sim
    gc.collect()
    assert stand_ins(sim) == baseline, "a stand-in object was left behind"


def start(device, kind, callback):
    device.set_register_sync(0x00, 0x2, 0x2)
    if kind == "read":
        return device.start_read_stream(0xA0, callback, CHUNK)
    return device.start_aligned_read_stream(0xA0, 24, callback, CHUNK)


@pytest.fixture(params=sorted(soak.RIGS))
def rig(request, build_dir):
    rig = soak.RIGS[request.param]
    if not (build_dir / "lib" / "zeda" / "plugins" / rig.plugin).is_file():
        pytest.skip(f"{rig.plugin} is not built")
    return rig


def held_units(sim):
    """Thunderbolt connections and USB boards still open."""
    return stand_ins(sim)["connection"] + sim.usb_open_boards()


@pytest.mark.parametrize("order", itertools.permutations(
    ["stream", "buffer", "device", "manager"]), ids="-".join)
def test_release_in_any_order(units, build_dir, rig, order):
    threads = thread_count()
    path = build_dir / "lib" / "zeda" / "plugins" / rig.plugin
    manager = pyzeda_device.get_device_manager(path)
    objects = {"manager": manager, "device": rig.open(manager)}
    del manager
    calls = Calls()
    objects["stream"] = start(objects["device"], "read", calls)
    calls.wait_for(2)
    objects["buffer"] = calls.data()[0]
    calls.calls.clear()
    for name in order:
        assert os.path.realpath(path) in mapped_files(), f"unloaded before {name} went"
        del objects[name]
        gc.collect()
    assert held_units(units) == 0
    assert settled_thread_count(threads) == threads
    calls.calls.clear()  # buffers that came after the first clear
    gc.collect()
    assert os.path.realpath(path) not in mapped_files(), "the plug-in stays loaded"


@pytest.mark.parametrize("plugin, config", [
    ("libzolt_device_manager.so", {"id": 0}), ("libfp_device_manager.so", {"serial": "SIM0000001"})],
    ids=["thunderbolt", "usb"])
def test_plugin_unloads_in_an_interpreter_of_its_own(build_dir, plugin, config):
    """Without the simulator loaded first (as the fixtures do), so that only the plug-in brings
    in the libraries it needs."""
    path = build_dir / "lib" / "zeda" / "plugins" / plugin
    if not path.is_file():
        pytest.skip(f"{plugin} is not built")
    run_program([os.path.realpath(path), json.dumps(config)], """
        import gc, sys, threading, pyzeda_device

        def mapped():
            with open("/proc/self/maps") as maps:
                return any(line.rstrip("\\n").endswith(" " + sys.argv[1]) for line in maps)

        manager = pyzeda_device.get_device_manager(sys.argv[1])
        device = manager.create_device(sys.argv[2])
        device.set_register_sync(0x00, 0x2, 0x2)
        kept, arrived = [], threading.Event()
        def on_data(buffer, error):
            if buffer is not None and not kept:
                kept.append(buffer)
                arrived.set()
        stream = device.start_read_stream(0xA0, on_data, 1 << 14)
        assert arrived.wait(20), "no data"
        stream.stop()
        device.set_register_sync(0x00, 0x0, 0x2)
        del stream, device, manager
        gc.collect()
        assert mapped(), "a kept buffer holds the plug-in"
        kept.clear()
        gc.collect()
        assert not mapped(), "the plug-in stays loaded"
    """)


def stop_in_with_block(device, calls):
    with start(device, "read", calls) as stream:
        calls.wait_for(1)
    return stream


def stop_by_call(device, calls):
    stream = start(device, "read", calls)
    calls.wait_for(1)
    stream.stop()
    return stream


@pytest.mark.parametrize("end", [stop_in_with_block, stop_by_call], ids=["with", "stop"])
def test_a_stopped_stream_lets_go_of_its_device(units, build_dir, rig, end):
    manager = pyzeda_device.get_device_manager(build_dir / "lib" / "zeda" / "plugins" /
                                               rig.plugin)
    device = rig.open(manager)
    calls = Calls(keep=size)
    stream = end(device, calls)
    gone = weakref.ref(device)
    del device
    assert gone() is None
    assert held_units(units) == 0
    again = rig.open(manager)
    assert again.get_register_sync(0x22) is not None
    stream.stop()
    assert calls.messages() == []
    del again
    assert held_units(units) == 0


@pytest.fixture
def untraced(units):
    """The simulator records every call it answers (up to a million), so its memory grows with
    the number of calls, which depends on how fast the machine runs: memory checks go without."""
    was = units.trace_enable(False)
    yield units
    units.trace_enable(was)


def resources(threads):
    """Taken once the threads that a cycle started have ended (their allocator caches go with
    them), and only then the memory."""
    gc.collect()
    return {"fds": fd_count(), "threads": settled_thread_count(threads, PATIENCE),
            "heap": heap_bytes(), "python blocks": sys.getallocatedblocks()}


# What the allocator may hold for a plug-in between cycles without a leak: the blocks its block
# cache keeps (at most 64, each behind a header of one alignment unit, zeda/block_cache.hpp), and
# the per-thread caches of the C library's allocator.
HEAP_SLACK = 64 * (CHUNK + (16 << 10)) + (1 << 20)


def assert_flat(samples, cycles):
    """The first sample is taken after a warm-up, the last `cycles` cycles later: each has the
    same file descriptors and threads, and no more memory in use than the caches may keep, well
    below what leaking a data block, or a Python object, per cycle would add."""
    first = samples[0]
    for sample in samples[1:]:
        assert (sample["fds"], sample["threads"]) == (first["fds"], first["threads"]), samples
        # AddressSanitizer holds freed memory back for a while; LeakSanitizer checks leaks there.
        if not SANITIZED:
            assert sample["heap"] - first["heap"] < HEAP_SLACK, samples
            assert sample["python blocks"] - first["python blocks"] < cycles // 4, samples


CYCLES = {("thunderbolt", "read"): 2000, ("thunderbolt", "aligned"): 1000,
          ("usb", "read"): 1000}


@pytest.mark.parametrize("rig_name, kind", CYCLES, ids=[" ".join(key) for key in CYCLES])
def test_thousands_of_start_stop_cycles(untraced, build_dir, rig_name, kind):
    rig = soak.RIGS[rig_name]
    manager = pyzeda_device.get_device_manager(build_dir / "lib" / "zeda" / "plugins" /
                                               rig.plugin)
    device = rig.open(manager)
    threads = thread_count()
    calls = Calls(keep=size)
    samples = []
    cycles = CYCLES[rig_name, kind]
    for cycle in range(cycles + 100):
        if cycle >= 100 and cycle % (cycles // 8) == 0:
            samples.append(resources(threads))
        stream = start(device, kind, calls)
        if cycle % 100 == 0:
            calls.wait_for(1)  # now and then a stream that delivered
        stream.stop()
        del stream
        # Only the errors are kept: how many calls a stream makes before it stops varies.
        assert calls.messages() == []
        calls.calls.clear()
    samples.append(resources(threads))
    assert_flat(samples, cycles)


def test_hundreds_of_open_close_cycles(untraced, zolt):
    threads = thread_count()
    samples = []
    for cycle in range(350):
        if cycle >= 50 and cycle % 100 == 0:
            samples.append(resources(threads))
        device = zolt.create_device(json.dumps({"id": cycle % 3}))
        assert device.get_register_sync(0x22) is not None
        del device
    samples.append(resources(threads))
    assert_flat(samples, 300)


@pytest.mark.parametrize("pair", [("thunderbolt", "thunderbolt"), ("thunderbolt", "usb")],
                         ids=" and ".join)
def test_two_threads_stream_while_a_third_opens_and_closes(units, zolt, build_dir, pair):
    failures = []
    done = threading.Event()
    checkers = []

    def guarded(work):
        def run():
            try:
                work()
            except Exception as error:  # noqa: BLE001 - collected for the assertion below
                failures.append(repr(error))
                done.set()
        return threading.Thread(target=run)

    def drive(rig_name, position):
        if rig_name == "thunderbolt":
            device = zolt.create_device(json.dumps({"id": position}))
        else:
            rig = soak.RIGS[rig_name]
            device = rig.open(pyzeda_device.get_device_manager(
                build_dir / "lib" / "zeda" / "plugins" / rig.plugin))
        consumer = soak.Consumer()
        checkers.append(consumer)
        stream = start(device, "read", consumer)
        while consumer.checker.bytes < (24 << 20) and not done.is_set():
            assert device.get_register_sync(0x22) & 1 == 1
            assert json.loads(device.get_status())["Mode"] == "rhd"
            time.sleep(0.001)
        stream.stop()

    opened = [0]

    def churn():
        while not done.is_set():
            device = zolt.create_device('{"id": 2}')
            assert json.loads(device.get_info())["ZEDA Model"] == "Brev"
            del device
            opened[0] += 1

    drivers = [guarded(lambda rig=rig, position=position: drive(rig, position))
               for position, rig in enumerate(pair)]
    churner = guarded(churn)
    for thread in [*drivers, churner]:
        thread.start()
    for thread in drivers:
        thread.join(PATIENCE * 3)
    done.set()
    churner.join(PATIENCE)
    assert failures == []
    assert opened[0] > 3
    for consumer in checkers:
        figures = consumer.checker.figures()
        assert figures["bytes checked"] >= 24 << 20 and figures["first word"] == 0, figures
        assert (figures["gaps"], figures["repeated bytes"], figures["reordered bytes"]) == \
            (0, 0, 0), figures
        assert consumer.errors == [] and consumer.failure is None


def run_child(script, *arguments, timeout=3 * PATIENCE):
    program = textwrap.dedent("""
        import gc, sys, threading, time
        import pyzeda_device
        from simulator import Simulator
        zolt, sim_path, fp = sys.argv[1], sys.argv[2], sys.argv[3]
        sim = Simulator(sim_path)
    """) + textwrap.dedent(script)
    environment = {name: value for name, value in os.environ.items() if name != "ZEDA_SIM_CONFIG"}
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(os.path.dirname(__file__)), environment.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", program, *map(str, arguments)],
                          capture_output=True, text=True, timeout=timeout, env=environment)


# The callback is busy in each way when another thread stops the stream: stop() waits for it
# to return, and nothing is delivered after stop() returns.
BUSY_CALLBACKS = {
    "waits on an event": "release.wait()",
    "sleeps": "while not release.is_set(): time.sleep(0.001)",
    "runs Python code": "while not release.is_set(): sum(range(100))",
}

STOP_WHILE_IN_CALLBACK = """
    sim.load_world({"thunderbolt": {"services": [
        {"property": None, "unit": None},
        {"property": "0x903410ee", "unit": {"boot": "0x300000"}}]}})
    device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 0}')
    inside, release, returned = threading.Event(), threading.Event(), []
    calls = []
    def callback(buffer, message):
        calls.append(time.monotonic())
        if len(calls) == 3:
            inside.set()
            BUSY
            returned.append(time.monotonic())
    device.set_register_sync(0x00, 2, 2)
    stream = device.start_read_stream(0xA0, callback, 16384)
    assert inside.wait(20)
    stopper = threading.Thread(target=stream.stop)
    stopper.start()
    stopper.join(0.2)
    assert stopper.is_alive(), "stop returned while its callback still ran"
    release.set()
    stopper.join(20)
    assert not stopper.is_alive(), "stop did not return"
    stopped_at = time.monotonic()
    seen = len(calls)
    time.sleep(0.05)
    assert len(calls) == seen and calls[-1] <= stopped_at, "a call after stop returned"
    assert returned and returned[0] <= stopped_at
    del stream, device
    print("stopped", flush=True)
"""


@pytest.mark.parametrize("busy", BUSY_CALLBACKS.values(), ids=BUSY_CALLBACKS.keys())
def test_stop_from_another_thread_while_the_callback_runs(build_dir, zolt_path, busy):
    script = STOP_WHILE_IN_CALLBACK.replace("BUSY", busy)
    result = run_child(script, zolt_path, build_dir / "lib" / "libzeda_sim.so",
                       build_dir / "lib" / "zeda" / "plugins" / soak.RIGS["usb"].plugin)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "stopped"


EXIT_SCRIPTS = {
    "streams of two devices, plain and aligned": """
        sim.load_world(WORLD)
        manager = pyzeda_device.get_device_manager(zolt)
        devices = [manager.create_device('{"id": %d}' % i) for i in (0, 1)]
        seen = []
        def note(buffer, message):
            seen.append(buffer is not None)
        streams = []
        for device, aligned in zip(devices, (False, True)):
            device.set_register_sync(0x00, 2, 2)
            streams.append(device.start_aligned_read_stream(0xA0, 6, note, 16384) if aligned
                           else device.start_read_stream(0xA0, note, 16384))
        while len(seen) < 10:
            time.sleep(0.001)
    """,
    "a callback asleep, its manager and device released": """
        sim.load_world(WORLD)
        device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 0}')
        device.set_register_sync(0x00, 2, 2)
        asleep = threading.Event()
        def sleepy(buffer, message):
            asleep.set()
            time.sleep(0.2)
        stream = device.start_read_stream(0xA0, sleepy, 16384)
        del device
        gc.collect()
        asleep.wait(20)
    """,
    "a USB stream beside a thunderbolt stream": """
        sim.load_world(WORLD)
        seen = []
        def note(buffer, message):
            seen.append(buffer is not None)
        streams = []
        for path, config in ((zolt, '{"id": 0}'), (fp, '{"serial": "SIM0000001"}')):
            device = pyzeda_device.get_device_manager(path).create_device(config)
            device.set_register_sync(0x00, 2, 2)
            streams.append(device.start_read_stream(0xA0, note, 16384))
        del device
        while len(seen) < 10:
            time.sleep(0.001)
    """,
    "kept buffers of a stopped stream": """
        sim.load_world(WORLD)
        device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 1}')
        device.set_register_sync(0x00, 2, 2)
        kept = []
        with device.start_read_stream(0xA0, lambda buffer, message: kept.append(buffer), 16384):
            while len(kept) < 5:
                time.sleep(0.001)
        del device
    """,
}


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_interpreter_exit_with_streams_running(build_dir, zolt_path, script):
    world = json.dumps(units_world(2)).replace("null", "None").replace("false", "False")
    result = run_child(f"WORLD = {world}\n" + textwrap.dedent(script)
                       + 'print("leaving", flush=True)\n',
                       zolt_path, build_dir / "lib" / "libzeda_sim.so",
                       build_dir / "lib" / "zeda" / "plugins" / soak.RIGS["usb"].plugin)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "leaving"
    assert "terminate" not in result.stderr and "Fatal" not in result.stderr


def test_a_stream_that_ends_by_itself_delivers_what_it_received(units, zolt):
    # The unit's words-waiting register fails after eight blocks; the callback is slower than
    # the stream, so the blocks and the stop are still queued when the stream ends.
    device = zolt.create_device('{"id": 0}')
    service = units.service_id(1)
    units.fill(service, 8 * CHUNK)
    units.add_fault(service, {"op": "selector", "selector": 0, "address": "0x1484",
                              "skip": 8, "count": "always"})
    calls = Calls(keep=size, then=lambda buffer, message: time.sleep(0.01))
    stream = device.start_read_stream(0xA0, calls, CHUNK)
    try:
        with calls.condition:
            calls.condition.wait_for(lambda: (None, None) in calls.calls, PATIENCE)
        assert calls.calls == [(CHUNK, None)] * 8 + [(None, None)]
    finally:
        stream.stop()
