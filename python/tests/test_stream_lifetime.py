"""Who keeps whom alive around a stream: a DataStream keeps its Device until the stream is stopped,
a ManagedBuffer keeps the plug-in that made its block, so that objects can be released in any
order, and a stream still running when the interpreter exits is ended cleanly."""

import gc
import itertools

import pytest

from stream_helpers import Calls, run_program, size

pytestmark = pytest.mark.usefixtures("watchdog")

CHUNK = 16


def before(events, first, second):
    assert first in events and second in events, events
    assert events.index(first) < events.index(second), events


class TestStreamKeepsItsDevice:
    @pytest.mark.parametrize("end", [
        lambda stream: stream.stop(),
        lambda stream: stream.__exit__(None, None, None),
    ], ids=["stop", "exit"])
    def test_recording_device_until_the_stream_is_stopped(self, tracked, end):
        device = tracked.open(stream_blocks=0)
        stream = device.start_read_stream(0xA0, lambda buffer, message: None, CHUNK)
        del device
        gc.collect()
        assert "device deleted" not in tracked.events
        end(stream)
        assert tracked.events[-2:] == ["stream stopped", "device deleted"]
        events = list(tracked.events)
        stream.stop()
        del stream
        assert tracked.events == events

    def test_thunderbolt_connection_stays_open_while_the_stream_runs(self, sim, zolt):
        service = sim.service_id(1)
        device = zolt.create_device('{"id": 0}')
        device.set_register(0x00, 0x2, 0x2)
        calls = Calls(keep=size)
        stream = device.start_read_stream(0xA0, calls, 16384)
        del device
        gc.collect()
        calls.wait_for(4)
        assert sim.unit_state(service)["connections"] == 1
        assert calls.messages() == []
        del stream
        assert sim.unit_state(service)["connections"] == 0


class TestBufferKeepsThePlugin:
    def test_manager_goes_after_the_last_buffer(self, tracked):
        device = tracked.open(stream_blocks=2)
        calls = Calls()
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(3)
        buffers = calls.data()
        calls.calls.clear()
        del device
        tracked.manager = None
        gc.collect()
        assert "device deleted" in tracked.events and "manager deleted" not in tracked.events
        assert [bytes(buffer) for buffer in buffers] == [bytes(range(CHUNK))] * 2
        del buffers
        assert tracked.events[-3:] == ["block freed", "block freed", "manager deleted"]

    @pytest.mark.parametrize("order", itertools.permutations(
        ["stream", "buffer", "device", "manager"]), ids="-".join)
    def test_release_in_any_order(self, tracked, order):
        objects = {"device": tracked.open(stream_blocks=1)}
        calls = Calls()
        # The stream still runs when it is released, unless it comes after everything else.
        objects["stream"] = objects["device"].start_read_stream(0xA0, calls, CHUNK)
        calls.wait_for(2)
        objects["buffer"] = calls.data()[0]
        objects["manager"] = tracked.manager
        tracked.manager = None
        calls.calls.clear()
        for name in order:
            del objects[name]
            gc.collect()
        before(tracked.events, "stream stopped", "device deleted")
        before(tracked.events, "block freed", "manager deleted")
        before(tracked.events, "device deleted", "manager deleted")


# Each callback is slow, so that the delivery thread still has calls to make, and waits for the
# interpreter lock, when the interpreter exits.
EXIT_SCRIPTS = {
    "recording stream and kept buffers": """
        device = pyzeda_device.get_device_manager(recording).create_device('{"stream_blocks": 50}')
        kept = []
        def keep(buffer, message):
            kept.append(buffer)
            time.sleep(0.001)
        stream = device.start_read_stream(0xA0, keep, 16)
        while len(kept) < 3:
            time.sleep(0.001)
    """,
    "thunderbolt stream whose device was released": """
        device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 0}')
        device.set_register(0x00, 2, 2)
        kept = []
        def keep(buffer, message):
            kept.append(buffer)
            time.sleep(0.001)
        stream = device.start_read_stream(0xA0, keep, 16384)
        del device
        while len(kept) < 3:
            time.sleep(0.001)
    """,
    "aligned thunderbolt stream": """
        device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 0}')
        device.set_register(0x00, 2, 2)
        seen = []
        def slow(view, message):
            seen.append(memoryview(view).nbytes if view is not None else message)
            time.sleep(0.001)
        stream = device.start_aligned_read_stream(0xA0, 24, slow, 16384)
        while len(seen) < 3:
            time.sleep(0.001)
    """,
    "stream referenced from its own callback": """
        device = pyzeda_device.get_device_manager(zolt).create_device('{"id": 0}')
        device.set_register(0x00, 2, 2)
        holder = {"calls": 0}
        def count(buffer, message):
            holder["calls"] += 1
            time.sleep(0.001)
        holder["stream"] = device.start_read_stream(0xA0, count, 16384)
        del device
        while holder["calls"] < 3:
            time.sleep(0.001)
    """,
}


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_interpreter_exit_with_a_running_stream(recording_path, zolt_path, script):
    run_program([recording_path, zolt_path], """
        import sys, time
        import pyzeda_device
        recording, zolt = sys.argv[1], sys.argv[2]
    """, script)
