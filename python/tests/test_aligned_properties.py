"""Properties of start_aligned_read_stream over any sequence of blocks, views and errors: what
Python receives is what a plain re-chunker makes of the same stream (a whole number of units
between two errors, in order, nothing lost or repeated, the remainder at the stop)."""

from hypothesis import given, settings, strategies as st

import zeda_test_scripted as scripted
from stream_helpers import Calls

END = "end of script"


def reference(script, alignment):
    """The stream as aligned pieces: the whole units available after each event, merged
    between errors, and the bytes left over at the end."""
    pieces, pending = [], b""
    for kind, payload in script:
        if kind == "error":
            pieces.append(("error", payload.decode()))
            continue
        pending += payload
        whole = len(pending) - len(pending) % alignment
        if whole:
            if pieces and pieces[-1][0] == "data":
                pieces[-1] = ("data", pieces[-1][1] + pending[:whole])
            else:
                pieces.append(("data", pending[:whole]))
            pending = pending[whole:]
    return pieces, pending


def received(calls):
    """The calls up to the end marker, with consecutive views merged."""
    pieces, sizes = [], []
    for data, message in calls:
        if message == END:
            break
        if data is None:
            pieces.append(("error", message))
        elif pieces and pieces[-1][0] == "data":
            pieces[-1] = ("data", pieces[-1][1] + data)
        else:
            pieces.append(("data", data))
        if data is not None:
            sizes.append(len(data))
    return pieces, sizes


events = st.one_of(
    st.tuples(st.sampled_from(["data", "view"]), st.binary(max_size=200)),
    st.tuples(st.just("error"), st.text(alphabet="abcxyz ", min_size=1, max_size=8).map(str.encode)),
)


@settings(max_examples=60)
@given(script=st.lists(events, max_size=12),
       alignment=st.one_of(st.integers(1, 40), st.sampled_from([64, 1000, 4096])))
def test_views_match_a_plain_re_chunker(script, alignment):
    device = scripted.device(script + [("error", END.encode())])
    calls = Calls(keep=bytes)
    with device.start_aligned_read_stream(0xA0, alignment, calls):
        with calls.condition:
            assert calls.condition.wait_for(lambda: (None, END) in calls.calls, 20)
    expected, tail = reference(script, alignment)
    pieces, sizes = received(calls.calls)
    assert pieces == expected
    assert all(size > 0 and size % alignment == 0 for size in sizes)
    # After the marker only the remainder (it may be dropped with the stop) and the stop.
    after = calls.calls[calls.calls.index((None, END)) + 1:]
    assert after in ([], [(None, None)], [(tail, None)], [(tail, None), (None, None)])
    if after and after[0][0] is not None:
        assert 0 < len(tail) < alignment
