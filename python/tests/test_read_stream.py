"""start_read_stream and ManagedBuffer: the calls a stream makes, the buffers, failures of the
callback, the with-block, and devices that give no stream."""

import ctypes
import gc
import threading
import time
import weakref

import pytest

from pyzeda_device import DataStream, Device, ManagedBuffer
from stream_helpers import (PATIENCE, Calls, assert_consecutive, assert_ends_with_at_most_one_stop,
                            new_threads, size, thread_ids, words)

pytestmark = pytest.mark.usefixtures("watchdog")

CHUNK = 16  # bytes per block of the recording plug-in's stream; byte i holds i


def expected_block():
    return bytes(range(CHUNK))


class TestCalls:
    def test_blocks_then_the_error_then_at_most_one_stop(self, recorder):
        device = recorder.open(stream_blocks=3)
        calls = Calls()
        stream = device.start_read_stream(0xA0, calls, CHUNK)
        assert isinstance(stream, DataStream)
        calls.wait_for(4)
        stream.stop()

        assert [message for _, message in calls.calls[:4]] == [None, None, None, "test error"]
        assert all(isinstance(buffer, ManagedBuffer) for buffer, _ in calls.calls[:3])
        assert calls.calls[3][0] is None
        assert_ends_with_at_most_one_stop(calls.calls)
        assert [bytes(buffer) for buffer in calls.data()] == [expected_block()] * 3

    def test_calls_come_from_one_thread_of_the_module(self, recorder):
        device = recorder.open(stream_blocks=5)
        calls = Calls()
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(6)
        assert len(calls.threads) == 1
        assert calls.threads != {threading.get_ident()}

    def test_arguments_by_keyword_and_the_default_chunk_size(self, recorder):
        device = recorder.open(stream_blocks=0)
        device.start_read_stream(addr=0xA0, callback=lambda buffer, message: None).stop()
        device.start_read_stream(0xA1, lambda buffer, message: None, chunk_size=4096).stop()
        assert recorder.calls(device)[-2:] == ["start_read_stream(A0, 0)",
                                               "start_read_stream(A1, 4096)"]

    def test_nothing_after_stop_returns(self, recorder):
        device = recorder.open(stream_blocks=2)
        calls = Calls()
        stream = device.start_read_stream(0xA0, calls, CHUNK)
        calls.wait_for(3)
        stream.stop()
        seen = len(calls.calls)
        stream.stop()
        gc.collect()
        assert len(calls.calls) == seen
        assert_ends_with_at_most_one_stop(calls.calls)


class TestManagedBuffer:
    def test_buffer_shape_format_and_writability(self, recorder):
        device = recorder.open(stream_blocks=1)
        calls = Calls()
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(1)
        view = memoryview(calls.data()[0])
        assert (view.ndim, view.format, view.itemsize) == (1, "B", 1)
        assert (view.shape, view.strides, view.nbytes) == ((CHUNK,), (1,), CHUNK)
        assert not view.readonly
        view[0] = 0xEE
        assert memoryview(calls.data()[0])[0] == 0xEE

    def test_kept_buffers_stay_valid_and_each_block_is_freed_once(self, tracked):
        device = tracked.open(stream_blocks=4)
        calls = Calls()
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(5)
        assert tracked.events.count("block freed") == 0
        kept = calls.data()
        calls.calls.clear()
        # Stream data outlives the stream, the device and even the call that delivered it.
        del device
        gc.collect()
        assert [bytes(buffer) for buffer in kept] == [expected_block()] * 4
        kept.pop()
        assert tracked.events.count("block freed") == 1
        del kept
        assert tracked.events.count("block freed") == 4

    def test_buffers_not_kept_are_freed_after_their_call(self, tracked):
        device = tracked.open(stream_blocks=3)
        calls = Calls(keep=size)
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(4)
        assert calls.data() == [CHUNK] * 3
        assert tracked.events.count("block freed") == 3

    def test_no_constructor(self):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            ManagedBuffer()


class TestFailingCallback:
    def test_raising_on_data_is_logged_and_delivery_goes_on(self, tracked,
                                                            capfd):
        def refuse(buffer, message):
            if buffer is not None:
                raise ValueError("no room for this block")

        device = tracked.open(stream_blocks=3)
        calls = Calls(keep=size, then=refuse)
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(4)
        assert calls.data() == [CHUNK] * 3
        assert calls.messages() == ["test error"]
        log = capfd.readouterr().out
        assert log.count("Error in callback: ValueError: no room for this block") == 3
        gc.collect()
        assert tracked.events.count("block freed") == 3

    def test_raising_on_every_event_never_ends_the_stream(self, recorder, capfd):
        def refuse(buffer, message):
            raise RuntimeError("refused")

        device = recorder.open(stream_blocks=2)
        calls = Calls(keep=size, then=refuse)
        with device.start_read_stream(0xA0, calls, CHUNK):
            calls.wait_for(3)
        assert calls.data() == [CHUNK] * 2
        # The error event's failure is logged like a data event's, and so is the stop's.
        assert capfd.readouterr().out.count("Error in callback: RuntimeError: refused") >= 3

    def test_no_callback_logs_each_event_and_frees_the_blocks(self, tracked,
                                                               capfd):
        device = tracked.open(stream_blocks=2)
        stream = device.start_read_stream(0xA0, None, CHUNK)
        # Each failed call frees its block at once.
        deadline = time.monotonic() + PATIENCE
        while tracked.events.count("block freed") < 2 and time.monotonic() < deadline:
            time.sleep(0.001)
        stream.stop()
        assert tracked.events.count("block freed") == 2
        assert capfd.readouterr().out.count("Error in callback: bad_function_call") >= 2

    def test_other_callbacks_refused(self, recorder):
        device = recorder.open(stream_blocks=0)
        with pytest.raises(TypeError):
            device.start_read_stream(0xA0, 42)
        assert "start_read_stream(A0, 0)" not in recorder.calls(device)


class TestWithBlock:
    def test_an_exception_leaving_the_block_stops_the_stream(self, tracked):
        device = tracked.open(stream_blocks=1)
        calls = Calls()
        with pytest.raises(KeyError, match="leaving"):
            with device.start_read_stream(0xA0, calls, CHUNK) as stream:
                calls.wait_for(2)
                raise KeyError("leaving")
        assert "stream stopped" in tracked.events
        seen = len(calls.calls)
        stream.stop()
        assert len(calls.calls) == seen
        assert_ends_with_at_most_one_stop(calls.calls)


class CallableProbe:
    """A callback whose release can be watched."""

    def __call__(self, buffer, message):
        raise AssertionError("a device without a stream called back")


class TestNoStream:
    @pytest.mark.parametrize("start", [
        lambda device, callback: device.start_read_stream(0xA0, callback),
        lambda device, callback: device.start_aligned_read_stream(0xA0, 8, callback),
    ])
    @pytest.mark.parametrize("make_device", ["python", "plugin"])
    def test_none_without_a_thread_left_behind(self, recorder, start, make_device):
        device = Device() if make_device == "python" else recorder.open()
        probe = CallableProbe()
        released = weakref.ref(probe)
        threads = thread_ids()
        assert start(device, probe) is None
        assert not new_threads(threads)
        # The delivery thread dropped its reference to the callable before it ended.
        del probe
        assert released() is None

    def test_python_device_with_its_own_start_read_stream(self):
        class Streaming(Device):
            def start_read_stream(self, *arguments):
                raise AssertionError("not reachable through the interface")

        assert Device.start_read_stream(Streaming(), 0xA0, lambda buffer, message: None) is None


class TestThunderbolt:
    """The Thunderbolt plug-in's DMA stream on the simulated unit."""

    def open(self, zolt):
        device = zolt.create_device('{"id": 0}')
        device.set_register(0x00, 0x2, 0x2)  # acquisition on: the generator fills the FIFO
        return device

    def test_chunks_carry_the_generator_words_in_order(self, zolt):
        device = self.open(zolt)
        calls = Calls()
        with device.start_read_stream(0xA0, calls, 16384):
            calls.wait_for(8)
        device.set_register(0x00, 0x0, 0x2)
        data = calls.data()
        assert all(len(memoryview(buffer)) == 16384 for buffer in data)
        # The DMA blocks themselves (16 KiB aligned) reach Python: no copy on the way.
        assert all(ctypes.addressof(ctypes.c_char.from_buffer(buffer)) % 16384 == 0
                   for buffer in data)
        assert_consecutive(b"".join(bytes(buffer) for buffer in data))
        assert calls.messages() == []
        assert_ends_with_at_most_one_stop(calls.calls)

    def test_blocks_are_reused_only_once_python_has_dropped_them(self, zolt):
        # Every other buffer is kept: the dropped ones come back for later chunks, the kept ones
        # must keep their own words (a kept block handed out again would be overwritten).
        device = self.open(zolt)
        kept, dropped = [], []

        def on_data(buffer, message):
            if buffer is None:
                return
            address = ctypes.addressof(ctypes.c_char.from_buffer(buffer))
            if len(kept) == len(dropped):
                kept.append((address, buffer))
            else:
                dropped.append(address)

        calls = Calls(then=on_data, keep=lambda buffer: None)
        with device.start_read_stream(0xA0, calls, 16384):
            calls.wait_for(400)
        device.set_register(0x00, 0x0, 0x2)
        kept_addresses = [address for address, _ in kept]
        assert len(set(kept_addresses)) == len(kept)
        assert len(set(dropped)) < len(dropped)  # dropped blocks were handed out again
        kept = [(address, bytes(buffer)) for address, buffer in kept]
        first = words(kept[0][1])[0]
        for i, (_, buffer) in enumerate(kept):
            # Chunk 2i of the stream: 2048 words each.
            assert words(buffer)[0] == first + 2 * i * 2048
            assert_consecutive(buffer)

    def test_a_failed_transfer_is_reported_and_the_stream_goes_on(self, sim, zolt):
        device = self.open(zolt)
        sim.add_fault(sim.service_id(1), {"op": "completion", "skip": 2, "count": 1})
        calls = Calls(keep=bytes)
        with device.start_read_stream(0xA0, calls, 16384):
            with calls.condition:
                assert calls.condition.wait_for(
                    lambda: calls.messages() and len(calls.data()) >= 4, 20)
        assert calls.messages()[0].startswith("Receive failed: ")
        after_error = [i for i, (_, message) in enumerate(calls.calls) if message][0]
        assert any(buffer is not None for buffer, _ in calls.calls[after_error:])
        assert_consecutive(b"".join(calls.data()))
