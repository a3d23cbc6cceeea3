"""DataStream: stop, the with-block, and releasing a stream that still runs. The streams come from
zeda_test_stream: like the module's own, their delivery thread needs the interpreter lock to end,
and a stop() made while holding the lock counts as stuck instead of hanging."""

import gc
import weakref

import pytest

import zeda_test_stream
from pyzeda_device import DataStream


@pytest.fixture
def ends():
    """Counts the streams' last calls; checks that no stop waited with the lock held."""
    stuck = zeda_test_stream.stuck_stops()
    calls = []
    yield calls
    gc.collect()
    assert zeda_test_stream.stuck_stops() == stuck


def start(ends, **options):
    return zeda_test_stream.start(lambda: ends.append("stop"), **options)


def test_a_stream_is_a_data_stream(ends):
    stream = start(ends)
    assert type(stream) is DataStream
    stream.stop()


@pytest.mark.parametrize("end", [
    lambda stream: stream.stop(),
    lambda stream: (stream.stop(), stream.stop()),
    lambda stream: stream.__exit__(None, None, None),
    lambda stream: (stream.__exit__(None, None, None), stream.stop()),
    lambda stream: stream.__exit__(ValueError, ValueError("x"), None),
])
def test_ending_delivers_once_before_returning(ends, end):
    stream = start(ends)
    end(stream)
    assert ends == ["stop"]


def test_with_block_stops_the_stream(ends):
    with start(ends) as stream:
        assert type(stream) is DataStream
        assert ends == []
    assert ends == ["stop"]
    stream.stop()
    assert ends == ["stop"]


def test_enter_returns_the_same_object(ends):
    stream = start(ends)
    assert stream.__enter__() is stream
    stream.stop()


def test_exception_in_the_with_block_goes_on_after_the_stop(ends):
    error = KeyError("inside")
    with pytest.raises(KeyError) as raised:
        with start(ends):
            raise error
    assert raised.value is error
    assert ends == ["stop"]


@pytest.mark.parametrize("args", [(1, None, None), ("ValueError", None, None), (None,), ()])
def test_exit_refuses_other_arguments(ends, args):
    stream = start(ends)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        stream.__exit__(*args)
    assert ends == []
    stream.stop()


def test_failing_stop_raises_with_the_lock_back(ends):
    stream = start(ends, fail_stop=True)
    with pytest.raises(RuntimeError, match="^stop failed$"):
        stream.stop()
    assert ends == ["stop"]


def test_releasing_a_running_stream_stops_it(ends):
    stream = start(ends)
    reference = weakref.ref(stream)
    del stream
    assert reference() is None
    assert ends == ["stop"]


def test_collecting_a_running_stream_stops_it(ends):
    class Owner:
        pass

    owner = Owner()
    owner.stream = start(ends)
    owner.cycle = owner
    reference = weakref.ref(owner.stream)
    del owner
    gc.collect()
    assert reference() is None
    assert ends == ["stop"]
