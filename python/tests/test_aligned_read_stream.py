"""start_aligned_read_stream and DataView: views of whole units in stream order, valid only during
their call, and the alignment argument."""

import pytest

from pyzeda_device import DataView
from stream_helpers import (SANITIZED, Calls, assert_consecutive,
                            assert_ends_with_at_most_one_stop, new_threads, thread_ids)

pytestmark = pytest.mark.usefixtures("watchdog")

CHUNK = 16  # bytes per block of the recording plug-in's stream; byte i holds i


def view_bytes(view):
    """What a view shows, copied while it is valid."""
    return bytes(view)


class TestViews:
    @pytest.mark.parametrize("alignment, sizes", [
        (1, [16, 16, 16]),
        (8, [16, 16, 16]),
        # 16 = 2 * 6 + 4: a carried remainder completed by the next block's first bytes.
        (6, [12, 6, 12, 6, 12]),
        (48, [48]),
    ])
    def test_whole_units_in_stream_order(self, recorder, alignment, sizes):
        device = recorder.open(stream_blocks=3)
        calls = Calls(keep=view_bytes)
        with device.start_aligned_read_stream(0xA0, alignment, calls, CHUNK):
            calls.wait_for(len(sizes) + 1)
        assert [len(data) for data in calls.data()] == sizes
        assert b"".join(calls.data()) == bytes(range(CHUNK)) * 3
        assert calls.messages() == ["test error"]
        assert_ends_with_at_most_one_stop(calls.calls)

    def test_the_remainder_arrives_at_the_stop(self, recorder):
        # 3 * 16 = 48 = 4 * 10 + 8: the last 8 bytes wait in the carry until the stream stops.
        device = recorder.open(stream_blocks=3)
        calls = Calls(keep=view_bytes)
        stream = device.start_aligned_read_stream(0xA0, 10, calls, CHUNK)
        calls.wait_for(5)
        stream.stop()
        # The stop's flush can be dropped with the stop itself when the stream ends; if it comes,
        # it comes right before the stop.
        if calls.calls[-1] == (None, None):
            assert calls.calls[-2][0] == (bytes(range(CHUNK)) * 3)[40:]
        assert [len(data) for data in calls.data()[:4]] == [10, 10, 10, 10]

    def test_view_buffer_during_the_call(self, recorder):
        seen = []

        def inspect(view, message):
            if view is not None:
                memory = memoryview(view)
                seen.append((memory.ndim, memory.format, memory.shape, memory.strides,
                             memory.readonly))

        device = recorder.open(stream_blocks=1)
        calls = Calls(keep=view_bytes, then=inspect)
        with device.start_aligned_read_stream(0xA0, 4, calls, CHUNK):
            calls.wait_for(2)
        assert seen == [(1, "B", (CHUNK,), (1,), False)]

    def test_a_kept_view_is_empty_after_its_call(self, recorder):
        device = recorder.open(stream_blocks=3)
        calls = Calls()
        with device.start_aligned_read_stream(0xA0, 6, calls, CHUNK):
            calls.wait_for(6)
        views = calls.data()
        assert len(views) == 5 and all(isinstance(view, DataView) for view in views)
        for view in views:
            assert memoryview(view).nbytes == 0
            assert bytes(view) == b""

    def test_raising_on_a_view_is_logged_and_delivery_goes_on(self, recorder, capfd):
        def refuse(view, message):
            if view is not None:
                raise ValueError("bad view")

        device = recorder.open(stream_blocks=2)
        calls = Calls(keep=view_bytes, then=refuse)
        with device.start_aligned_read_stream(0xA0, 8, calls, CHUNK):
            calls.wait_for(3)
        assert b"".join(calls.data()) == bytes(range(CHUNK)) * 2
        assert capfd.readouterr().out.count("Error in callback: ValueError: bad view") == 2

    def test_no_constructor(self):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            DataView()


class TestAlignment:
    def test_zero_is_refused_before_anything_starts(self, recorder):
        device = recorder.open(stream_blocks=1)
        threads = thread_ids()
        with pytest.raises(ValueError, match="alignment"):
            device.start_aligned_read_stream(0xA0, 0, lambda view, message: None)
        assert not new_threads(threads)
        assert not any(call.startswith("start_read_stream") for call in recorder.calls(device))

    @pytest.mark.parametrize("alignment", [
        pytest.param(2**62, marks=pytest.mark.skipif(
            SANITIZED, reason="AddressSanitizer ends the process where new would throw")),
        2**64 - 1,
    ])
    def test_a_carry_too_large_to_allocate(self, recorder, alignment):
        device = recorder.open(stream_blocks=1)
        with pytest.raises((MemoryError, ValueError)):
            device.start_aligned_read_stream(0xA0, alignment, lambda view, message: None)
        assert not any(call.startswith("start_read_stream") for call in recorder.calls(device))

    @pytest.mark.parametrize("alignment", [-1, 1.0, 2**64])
    def test_other_values_refused(self, recorder, alignment):
        device = recorder.open(stream_blocks=1)
        with pytest.raises(TypeError):
            device.start_aligned_read_stream(0xA0, alignment, lambda view, message: None)


class TestThunderbolt:
    def test_views_of_whole_words_in_order(self, zolt):
        # 16384 bytes per chunk are not whole units of 24: most views need the carry.
        device = zolt.create_device('{"id": 0}')
        device.set_register(0x00, 0x2, 0x2)
        calls = Calls(keep=view_bytes)
        with device.start_aligned_read_stream(0xA0, 24, calls, 16384):
            calls.wait_for(12)
        device.set_register(0x00, 0x0, 0x2)
        sizes = [len(view) for view in calls.data()]
        # Only the flush at the stop may be a part of a unit.
        assert all(size % 24 == 0 for size in sizes[:-1]) and sizes[-1] % 24 in (0, 8, 16)
        assert 16368 in sizes and 24 in sizes
        assert_consecutive(b"".join(calls.data()))
