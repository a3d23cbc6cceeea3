"""Streams used the way a careless program uses them: stopped or released from inside their own
callback, started by a thread while the interpreter exits, stopped after a sub-interpreter was
made. Each program runs in a process of its own with a time-out, so that a hang fails the test."""

import pytest

from stream_helpers import run_program

# The start of every program: `recording` and `zolt` are the plug-ins' paths; `open_unit(kind)`
# gives a device of the recording plug-in or the simulated Thunderbolt unit, acquiring, and the
# chunk size that suits it; `wait_until` polls with a deadline.
PRELUDE = """
    import gc, sys, threading, time, weakref
    import pyzeda_device
    recording, zolt = sys.argv[1], sys.argv[2]

    def open_unit(kind):
        if kind == "recording":
            manager = pyzeda_device.get_device_manager(recording)
            return manager.create_device('{"stream_blocks": 2000}'), 16
        device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 0}')
        device.set_register(0x00, 2, 2)
        return device, 16384

    def wait_until(condition, what):
        deadline = time.monotonic() + 20
        while not condition():
            assert time.monotonic() < deadline, what
            time.sleep(0.001)
"""

KINDS = ["recording", "thunderbolt"]


@pytest.fixture
def plugins(recording_path, zolt_path):
    return [recording_path, zolt_path]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("end", ["stream.stop()", "stream.__exit__(None, None, None)"])
def test_stopping_from_the_own_callback_fails_fast(plugins, kind, end):
    output = run_program(plugins, PRELUDE, f"""
        device, chunk = open_unit("{kind}")
        errors, calls = [], []
        ready = threading.Event()
        def on_data(buffer, message):
            if not ready.is_set():
                return
            calls.append(message)
            if len(calls) == 2:
                try:
                    {end}
                except RuntimeError as error:
                    errors.append(str(error))
            if len(calls) == 4:
                {end}  # uncaught: logged, and delivery goes on
        stream = device.start_read_stream(0xA0, on_data, chunk)
        ready.set()
        wait_until(lambda: len(calls) >= 8, "delivery went on")
        stream.stop()
        print(errors)
    """)
    assert "['A stream cannot be stopped from its own callback']" in output
    assert "Error in callback: RuntimeError: A stream cannot be stopped from its own" in output


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("keep, release", [
    ("box = [stream]", "box.clear()"),
    ("cycle = [stream]; cycle.append(cycle); del cycle", "gc.collect()"),
], ids=["dropped", "collected"])
def test_releasing_on_the_own_delivery_thread(plugins, kind, keep, release):
    # The callback drops the last reference to its running stream, or runs the collector that
    # frees the cycle holding it, on the stream's own delivery thread. Several times, so that a
    # later release finds the thread that ended an earlier stream.
    output = run_program(plugins, PRELUDE, f"""
        gc.disable()
        for round in range(3):
            device, chunk = open_unit("{kind}")
            device_gone = weakref.ref(device)
            ready, released = threading.Event(), threading.Event()
            calls = []
            def on_data(buffer, message):
                if not ready.is_set():
                    return
                calls.append(message)
                if len(calls) == 3:
                    {release}
                    released.set()
            stream = device.start_read_stream(0xA0, on_data, chunk)
            {keep}
            del stream, device
            ready.set()
            assert released.wait(20), "the callback ran"
            # The stream ends, and then lets its device go.
            wait_until(lambda: device_gone() is None, "the stream ended")
            print("released")
    """)
    assert output.count("released") == 3


@pytest.mark.parametrize("kind", KINDS)
def test_callable_holding_its_stream_at_exit(plugins, kind):
    # The exit hook ends the stream; dropping the callable then releases the stream on its own
    # delivery thread.
    run_program(plugins, PRELUDE, f"""
        device, chunk = open_unit("{kind}")
        calls = []
        def make(holder):
            def on_data(buffer, message):
                calls.append(len(holder))
            return on_data
        holder = {{}}
        holder["stream"] = device.start_read_stream(0xA0, make(holder), chunk)
        del holder, device
        wait_until(lambda: len(calls) >= 3, "data arrived")
    """)


@pytest.mark.parametrize("kind", KINDS)
def test_a_thread_that_keeps_starting_streams_at_exit(plugins, kind):
    # Registered before the module's exit hook, so it runs after it: the thread goes on starting
    # streams meanwhile, and those may not outlive the interpreter.
    output = run_program(plugins, PRELUDE, f"""
        import atexit
        atexit.register(time.sleep, 0.3)
        device, chunk = open_unit("{kind}")
        cycles = []
        def churn():
            kept = []
            while True:
                try:
                    stream = device.start_read_stream(0xA0, lambda b, m: time.sleep(0.0001), chunk)
                except RuntimeError as error:
                    print(error, file=sys.stderr, flush=True)
                    return
                # A Thunderbolt unit takes one receiving stream at a time.
                if "{kind}" == "recording" and len(cycles) % 2:
                    kept.append(stream)
                else:
                    stream.stop()
                cycles.append(1)
                time.sleep(0.001)
        threading.Thread(target=churn, daemon=True).start()
        wait_until(lambda: len(cycles) >= 5, "streams started")
    """)
    assert "Cannot start a stream: the interpreter is shutting down" in output


def test_streams_asked_for_after_the_exit_hook(plugins):
    # Registered before the module's exit hook, so it runs after it (printing to standard error,
    # after "leaving"): a device implemented in Python still does not stream, a plug-in's device
    # is refused.
    output = run_program(plugins, PRELUDE, """
        import atexit
        def after_the_hook():
            class Python(pyzeda_device.Device):
                pass
            for device in (pyzeda_device.Device(), Python()):
                print("python device:", device.start_read_stream(0xA0, print),
                      device.start_aligned_read_stream(0xA0, 4, print), file=sys.stderr)
            try:
                plugin_device.start_read_stream(0xA0, print, chunk)
            except RuntimeError as error:
                print("plug-in device:", error, file=sys.stderr)
        atexit.register(after_the_hook)
        plugin_device, chunk = open_unit("recording")
        with plugin_device.start_read_stream(0xA0, lambda buffer, message: None, chunk):
            pass
    """)
    assert output.count("python device: None None") == 2, output
    assert "plug-in device: Cannot start a stream: the interpreter is shutting down" in output


def test_stop_after_a_sub_interpreter(plugins):
    pytest.importorskip("_xxsubinterpreters")
    output = run_program(plugins, PRELUDE, """
        import _xxsubinterpreters
        _xxsubinterpreters.destroy(_xxsubinterpreters.create())
        device, chunk = open_unit("recording")
        calls = []
        stream = device.start_read_stream(0xA0, lambda buffer, message: calls.append(1), chunk)
        wait_until(lambda: len(calls) >= 3, "data arrived")
        stream.stop()
        with device.start_read_stream(0xA0, lambda buffer, message: None, chunk):
            pass
        print("stopped")
    """)
    assert "stopped" in output
