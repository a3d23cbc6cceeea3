"""Helpers of the stream tests: a callback that records its calls, the process's threads, and the
simulated generator's word pattern."""

import ctypes
import os
import subprocess
import sys
import textwrap
import threading
import time

# Failures only: a stream that works delivers within milliseconds.
PATIENCE = 20.0

# The module runs with AddressSanitizer preloaded into the interpreter.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class Calls:
    """A stream callback that records each call's two arguments and the thread it ran on. `keep`
    turns the first argument into what is recorded (the object itself by default); `then` runs
    after recording, for example to raise."""

    def __init__(self, keep=lambda buffer: buffer, then=None):
        self.keep = keep
        self.then = then
        self.calls = []
        self.threads = set()
        self.condition = threading.Condition()

    def __call__(self, buffer, message):
        with self.condition:
            self.calls.append((None if buffer is None else self.keep(buffer), message))
            self.threads.add(threading.get_ident())
            self.condition.notify_all()
        if self.then:
            self.then(buffer, message)

    def wait_for(self, count):
        with self.condition:
            assert self.condition.wait_for(lambda: len(self.calls) >= count, PATIENCE), \
                f"{len(self.calls)} of {count} calls arrived"

    def data(self):
        return [buffer for buffer, _ in self.calls if buffer is not None]

    def messages(self):
        return [message for buffer, message in self.calls if buffer is None and message]


def size(buffer):
    """The byte count of a ManagedBuffer or DataView (the classes have no len() of their own)."""
    return memoryview(buffer).nbytes


def thread_count():
    return len(os.listdir("/proc/self/task"))


def thread_ids():
    """The process's threads. A test that must leave no thread behind checks that no new id
    remains: a thread of an earlier test may still be ending meanwhile."""
    return set(os.listdir("/proc/self/task"))


def new_threads(before, patience=2.0):
    """The threads not among `before` once none is left, or after `patience` seconds: a thread
    that was joined may still be listed for a moment."""
    deadline = time.monotonic() + patience
    while (left := thread_ids() - before) and time.monotonic() < deadline:
        time.sleep(0.005)
    return left


def settled_thread_count(expected, patience=2.0):
    """The thread count once it equals `expected`, or after `patience` seconds: a thread that
    was joined may still be listed for a moment."""
    deadline = time.monotonic() + patience
    while thread_count() != expected and time.monotonic() < deadline:
        time.sleep(0.005)
    return thread_count()


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def mapped_files():
    """The files mapped into this process."""
    with open("/proc/self/maps") as maps:
        return {fields[5].rstrip("\n") for fields in (line.split(maxsplit=5) for line in maps)
                if len(fields) == 6}


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def heap_bytes():
    """The bytes that the C library's allocator has handed out and not yet had back, in every
    arena: unlike the resident size, free memory that the allocator keeps is not counted."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def words(data):
    """The 8-byte little-endian words of the bytes."""
    assert len(data) % 8 == 0 and sys.byteorder == "little"
    return memoryview(bytes(data)).cast("Q").tolist()


def assert_consecutive(data):
    """The simulated generator's pattern: word k holds k, without a gap or a repeat."""
    values = words(data)
    assert values, "no data"
    assert values == list(range(values[0], values[0] + len(values)))


def assert_ends_with_at_most_one_stop(calls):
    """After the data and errors, at most a single (None, None), and nothing after it."""
    stops = [i for i, call in enumerate(calls) if call == (None, None)]
    assert stops in ([], [len(calls) - 1]), calls


def run_program(plugins, *parts):
    """Runs the parts of a program (each dedented) in a new interpreter, with the paths of the
    plug-ins as its arguments and the default simulated world; the program must end by printing
    "leaving" and exit cleanly, without a hang or an abort. Gives all that it printed."""
    program = "".join(textwrap.dedent(part) for part in parts) + 'print("leaving", flush=True)\n'
    result = subprocess.run([sys.executable, "-c", program, *map(str, plugins)],
                            capture_output=True, text=True, timeout=3 * PATIENCE,
                            env={name: value for name, value in os.environ.items()
                                 if name != "ZEDA_SIM_CONFIG"})
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert result.stdout.splitlines()[-1:] == ["leaving"], output
    assert "terminate" not in result.stderr and "Fatal" not in result.stderr, output
    return output
