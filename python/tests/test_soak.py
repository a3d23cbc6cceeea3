"""Streams through Python checked byte for byte against the generator's pattern, for each
plug-in, at a finite rate and at "max", plain and re-chunked to alignments that split words; an
overflow shows as a gap, and a slow callback loses nothing (the queue takes the difference)."""

import pytest

import soak

pytestmark = pytest.mark.usefixtures("watchdog")


@pytest.fixture(params=sorted(soak.RIGS), scope="module")
def rig(request, build_dir):
    rig = soak.RIGS[request.param]
    if not (build_dir / "lib" / "zeda" / "plugins" / rig.plugin).is_file():
        pytest.skip(f"{rig.plugin} is not built")
    return rig


@pytest.fixture
def soak_run(sim, build_dir, rig):
    return lambda case: soak.run(sim, build_dir / "lib" / "zeda" / "plugins", rig, case)


def assert_intact(figures, total):
    assert figures["bytes checked"] >= total, figures
    assert figures["first word"] == 0, figures
    broken = {name: figures[name] for name in ("gaps", "lost bytes", "repeated bytes",
                                                "reordered bytes", "unaccounted bytes",
                                                "generator lost bytes")}
    assert broken == dict.fromkeys(broken, 0), figures
    assert 0 <= figures["held bytes"] < figures["alignment"], figures
    assert (figures["errors"], figures["callback failure"], figures["stopped early"]) == \
        ([], None, False), figures


@pytest.mark.parametrize("case", soak.ci_cases(), ids=soak.Case.label)
def test_every_byte_arrives_once_and_in_order(soak_run, case):
    assert_intact(soak_run(case), case.total)


def test_an_overflow_shows_as_a_gap_never_a_repeat(soak_run):
    case = soak.Case(total=8 << 20, fifo_bytes=1 << 20, overflow=1 << 16)
    figures = soak_run(case)
    assert figures["gaps"] >= 1 and figures["lost bytes"] >= case.overflow, figures
    assert figures["lost bytes"] == figures["generator lost bytes"], figures
    assert (figures["repeated bytes"], figures["reordered bytes"]) == (0, 0), figures
    assert figures["unaccounted bytes"] == 0, figures


def test_a_slow_callback_loses_nothing(soak_run):
    # The callback takes twice as long as the producer needs for a chunk.
    case = soak.Case(rate=16_000_000, total=8 << 20, delay=0.008)
    figures = soak_run(case)
    assert_intact(figures, case.total)
    assert figures["most queued bytes"] >= 8 * case.chunk, "the callback kept up"
