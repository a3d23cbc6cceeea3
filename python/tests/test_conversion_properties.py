"""Properties of the argument conversions of Device and DeviceManager: an integer reaches the
device unchanged exactly when it fits the native parameter, every other value is refused before
the device sees it, and byte buffers pass exactly their bytes."""

import array
import json

import pytest
from hypothesis import given, settings, strategies as st

from conftest import Recorder

U32 = 2**32
SIZE = 2**64

# Integers around every boundary, and far beyond.
integers = st.one_of(
    st.integers(),
    st.sampled_from([0, 1, U32 - 1, U32, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, SIZE - 1,
                     SIZE]),
)


class Index:
    """Converts to int through __index__, as NumPy integers do."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def as_argument(value, kind):
    return Index(value) if kind == "index" else value


argument_kinds = st.sampled_from(["int", "index"])


@pytest.fixture(scope="module")
def recording(recording_path):
    return Recorder(recording_path)


def call_and_record(recording, call):
    """The result or the exception type of the call, and what the device recorded."""
    device = recording.open()
    try:
        outcome = call(device)
    except TypeError:
        outcome = TypeError
    return outcome, recording.calls(device)


@given(addr=integers, value=integers, mask=integers, kind=argument_kinds)
def test_unsigned_32_bit_parameters(recording, addr, value, mask, kind):
    args = [as_argument(v, kind) for v in (addr, value, mask)]
    outcome, calls = call_and_record(recording, lambda d: d.set_register(*args))
    if all(0 <= v < U32 for v in (addr, value, mask)):
        assert calls == [f"set_register({addr:X}, {value:X}, {mask:X})"]
    else:
        assert (outcome, calls) == (TypeError, [])


@given(addr=integers, kind=argument_kinds)
def test_register_address_of_get_register(recording, addr, kind):
    outcome, calls = call_and_record(recording, lambda d: d.get_register(as_argument(addr, kind)))
    if 0 <= addr < U32:
        assert (outcome, calls) == (0, [f"get_register({addr:X})"])
    else:
        assert (outcome, calls) == (TypeError, [])


@given(bit=integers, kind=argument_kinds)
def test_signed_32_bit_trigger_bit(recording, bit, kind):
    outcome, calls = call_and_record(recording, lambda d: d.trigger(0x40, as_argument(bit, kind)))
    if -2**31 <= bit < 2**31:
        assert calls == [f"trigger(40, {bit})"]
    else:
        assert (outcome, calls) == (TypeError, [])


@given(chunk_size=integers, kind=argument_kinds)
def test_size_parameter_chunk_size(recording, chunk_size, kind):
    # The recording device gives no stream without "stream_blocks": the call returns None.
    outcome, calls = call_and_record(
        recording, lambda d: d.start_read_stream(0xA0, None, as_argument(chunk_size, kind)))
    if 0 <= chunk_size < SIZE:
        assert (outcome, calls) == (None, [f"start_read_stream(A0, {chunk_size})"])
    else:
        assert (outcome, calls) == (TypeError, [])


@given(value=st.one_of(st.floats(allow_nan=True), st.text(max_size=3), st.none(),
                       st.binary(max_size=3), st.complex_numbers()),
       position=st.integers(0, 2))
def test_values_that_are_not_integers_are_refused(recording, value, position):
    args = [0, 0, 0]
    args[position] = value
    assert call_and_record(recording, lambda d: d.set_register(*args)) == (TypeError, [])
    assert call_and_record(recording, lambda d: d.trigger(0x40, value)) == (TypeError, [])


@given(note=st.text())
def test_configuration_text_reaches_the_manager_when_it_is_utf8(recording, note):
    config = json.dumps({"note": note}, ensure_ascii=False)
    try:
        config.encode()
    except UnicodeEncodeError:
        with pytest.raises(TypeError):
            recording.manager.create_device(config)
    else:
        assert recording.manager.create_device(config) is not None


# Buffers of every shape that Python offers: formats, dimensions, strides, read-only views.
@st.composite
def buffers(draw):
    length = draw(st.integers(0, 24))
    storage = draw(st.sampled_from(["bytearray", "bytes", "array"]))
    if storage == "array":
        code = draw(st.sampled_from("bBHI"))
        base = memoryview(array.array(code, range(length)))
    else:
        base = memoryview(bytearray(length) if storage == "bytearray" else bytes(length))
    view = base
    if draw(st.booleans()) and base.format in "Bbc" and base.nbytes % 2 == 0 and base.nbytes:
        view = view.cast(draw(st.sampled_from("Bbc")), (2, base.nbytes // 2))
    elif draw(st.booleans()) and base.format == "B":
        view = view.cast(draw(st.sampled_from("Bc")))
    if view.ndim == 1:
        view = view[draw(st.integers(0, 3)):][::draw(st.sampled_from([1, 1, 2, -1]))]
    if draw(st.booleans()):
        view = view.toreadonly()
    return view


@given(buffer=buffers(), method=st.sampled_from(["read", "write"]))
def test_buffers_pass_exactly_their_bytes(recording, buffer, method):
    device = recording.open()
    usable = (buffer.ndim == 1 and buffer.format == "B" and buffer.strides == (1,)
              and (method == "write" or not buffer.readonly))
    before = bytes(buffer.obj) if isinstance(buffer.obj, (bytes, bytearray)) else None
    if not usable:
        with pytest.raises(RuntimeError):
            getattr(device, method)(0x80, buffer)
        assert recording.calls(device) == []
        return
    assert getattr(device, method)(0x80, buffer) == buffer.nbytes
    assert recording.calls(device) == [f"{method}(80, {buffer.nbytes})"]
    if method == "read":
        # The device writes byte i at position i of the view.
        assert bytes(buffer) == bytes(range(buffer.nbytes))
    elif before is not None:
        assert bytes(buffer.obj) == before
