"""Events that the plug-ins never produce, and devices that leave the callback they were given,
through a C++ device whose stream plays a script (zeda_test_scripted)."""

import gc
import weakref

import pytest

import zeda_test_scripted as scripted
from stream_helpers import Calls, new_threads, thread_ids

pytestmark = pytest.mark.usefixtures("watchdog")

STARTERS = {
    "start_read_stream": lambda device, callback: device.start_read_stream(0xA0, callback),
    "start_aligned_read_stream":
        lambda device, callback: device.start_aligned_read_stream(0xA0, 4, callback),
}


def test_a_data_view_event_is_unsupported_for_managed_buffers():
    device = scripted.device([("view", b"abcd"), ("data", b"12345678")])
    calls = Calls(keep=bytes)
    with device.start_read_stream(0xA0, calls):
        calls.wait_for(2)
    assert calls.calls[:2] == [(None, "Unsupported data type: DataView"), (b"12345678", None)]


def test_data_view_events_are_re_chunked_like_blocks():
    device = scripted.device([("view", bytes(range(10))), ("data", bytes(range(10, 16)))])
    calls = Calls(keep=bytes)
    with device.start_aligned_read_stream(0xA0, 4, calls):
        calls.wait_for(3)
    assert calls.data()[:3] == [bytes(range(8)), bytes(range(8, 12)), bytes(range(12, 16))]
    assert scripted.blocks_freed() > 0


@pytest.mark.parametrize("start", STARTERS.values(), ids=STARTERS.keys())
def test_a_message_that_is_not_utf8_is_logged_and_delivery_goes_on(start, capfd):
    device = scripted.device([("error", b"bad \xff text"), ("data", b"12345678")])
    calls = Calls(keep=bytes)
    with start(device, calls):
        calls.wait_for(1)
    assert calls.calls[0] == (b"12345678", None)
    log = capfd.readouterr().out
    assert "Error in callback: UnicodeDecodeError" in log


@pytest.mark.parametrize("start", STARTERS.values(), ids=STARTERS.keys())
def test_raising_on_errors_and_the_stop_never_ends_the_process(start, capfd):
    def refuse(buffer, message):
        raise RuntimeError("refused")

    device = scripted.device([("error", b"one"), ("error", b"two"), ("data", b"12345678")])
    calls = Calls(keep=bytes, then=refuse)
    stream = start(device, calls)
    calls.wait_for(3)
    stream.stop()
    assert calls.messages() == ["one", "two"]
    assert capfd.readouterr().out.count("Error in callback: RuntimeError: refused") >= 3


class Probe:
    """A callback whose release can be watched; a device that gives no stream never calls it."""

    def __call__(self, buffer, message):
        raise AssertionError("called back without a stream")


@pytest.mark.parametrize("start", STARTERS.values(), ids=STARTERS.keys())
@pytest.mark.parametrize("how, error", [
    ("refuse", None),           # returns no stream, the callback stays with the binding
    ("drop", None),             # destroys the callback on the calling thread, no stream
    ("throw", RuntimeError),    # throws without taking the callback
    ("drop_and_throw", RuntimeError),
])
def test_a_device_that_leaves_the_callback(start, how, error):
    device = scripted.device([], how)
    probe = Probe()
    released = weakref.ref(probe)
    threads = thread_ids()
    if error:
        with pytest.raises(error, match="^no stream today$"):
            start(device, probe)
    else:
        assert start(device, probe) is None
    assert not new_threads(threads)
    del probe
    gc.collect()
    assert released() is None
