"""Worker threads that the operating system refuses. Each case runs in a child
process: under Python the refusal is the panic exception and the objects stay
usable; at the C interface it ends the process with both reports."""

import json
import os
import platform
import subprocess
import sys
import textwrap

import pytest

# No address space is that large: pthread_create cannot map such a stack.
HUGE_STACK = str(1 << 50)
POOL_REPORT = "building the scoped thread pool failed: failed to spawn thread: "
BOUNDARY_REPORT = "fatal error at the quvo C interface boundary; the process ends\n"

PRELUDE = """
import json
import numpy as np
from pyquvo._quvo import Config, Grid, Kernel, State

SHAPE = (4, 4, 4)
GRID = Grid(SHAPE, (1.0, 1.0, 1.0))

def field():
    rng = np.random.default_rng(7)
    return rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE)

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as exc:
        return f"{type(exc).__name__}: {exc}"
    except BaseException as exc:
        assert type(exc).__bases__ == (BaseException,) and len(exc.args) == 1, repr(exc)
        return "panic: " + exc.args[0]
"""

# Seccomp filter (x86-64): clone and clone3 fail with EAGAIN, every other call is
# allowed. Threads that exist already keep running.
REFUSE_NEW_THREADS = """
import ctypes

class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]

class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

def refuse_new_threads():
    LD_ABS, JEQ, RET = 0x20, 0x15, 0x06
    ALLOW, EAGAIN = 0x7FFF0000, 0x00050000 | 11
    program = [
        (LD_ABS, 0, 0, 4), (JEQ, 0, 5, 0xC000003E),  # another architecture: allow
        (LD_ABS, 0, 0, 0), (JEQ, 2, 0, 56), (JEQ, 1, 0, 435),  # clone, clone3
        (RET, 0, 0, ALLOW), (RET, 0, 0, EAGAIN), (RET, 0, 0, ALLOW),
    ]
    filters = (SockFilter * len(program))(*[SockFilter(*f) for f in program])
    prog = SockFprog(len(program), filters)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        return False
    return libc.prctl(22, 2, ctypes.addressof(prog), 0, 0) == 0  # PR_SET_SECCOMP, FILTER
"""


def run_child(code, env=None):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=300, env=environment,
    )


def test_refused_worker_is_the_panic_and_objects_stay_usable():
    result = run_child(
        PRELUDE
        + """
psi = field()
before = psi.tobytes()
state = State(psi)
failed = Kernel(GRID, Config(0.01, 1.0, 2))
report = {
    "step": outcome(lambda: failed.step(state)),
    "step_n": outcome(lambda: failed.step_n(state, 2)),
    "diagnostics": outcome(lambda: failed.diagnostics(state)),
    # Both flags are free: the same calls meet the same refusal, not a borrow error.
    "again": outcome(lambda: failed.step(state)),
    "other kernel": outcome(lambda: Kernel(GRID, Config(0.01, 1.0, 1)).step(state)),
    "psi read": outcome(lambda: state.psi),
    "untouched": psi.tobytes() == before,
    # The stack size is every pool's, so the default pool cannot start either.
    "default pool": outcome(lambda: Kernel(GRID, Config(0.01, 1.0)).step(state)),
    "still untouched": psi.tobytes() == before,
}
print(json.dumps(report))
""",
        {"QUVO_MIN_STACK": HUGE_STACK},
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    for name in ("step", "step_n", "diagnostics", "again", "other kernel"):
        assert report[name].startswith("panic: " + POOL_REPORT), (name, report[name])
        assert "(os error " in report[name]
    assert report["psi read"] == "ok"
    assert report["untouched"] and report["still untouched"]
    assert report["default pool"].startswith("panic: the default thread pool could not be created: ")
    # Each refusal wrote its report, naming the thread and the runner's source.
    assert result.stderr.count(POOL_REPORT) == 5
    assert "thread 'main' (" in result.stderr
    assert "src/threading/" in result.stderr


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the seccomp filter is written for x86-64")
def test_refusal_after_the_default_pool_started_leaves_it_working():
    result = run_child(
        PRELUDE
        + REFUSE_NEW_THREADS
        + """
default = Kernel(GRID, Config(0.01, 1.0))
expected = field()
default.step_n(State(expected), 3)  # starts the default pool
psi = field()
state = State(psi)
failed = Kernel(GRID, Config(0.01, 1.0, 2))
if not refuse_new_threads():
    print(json.dumps({"skip": "seccomp filters are not allowed here"}))
    raise SystemExit(0)
report = {
    "step": outcome(lambda: failed.step(state)),
    "diagnostics": outcome(lambda: failed.diagnostics(state)),
    "untouched": psi.tobytes() == field().tobytes(),
    "default step_n": outcome(lambda: default.step_n(state, 3)),
    "stepped": psi.tobytes() == expected.tobytes(),
    "again": outcome(lambda: failed.step_n(state, 1)),
}
print(json.dumps(report))
"""
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    if "skip" in report:
        pytest.skip(report["skip"])
    for name in ("step", "diagnostics", "again"):
        assert report[name].startswith("panic: " + POOL_REPORT), (name, report[name])
        assert "Resource temporarily unavailable (os error 11)" in report[name]
    assert report["untouched"]
    assert report["default step_n"] == "ok"
    assert report["stepped"]


def test_refused_worker_ends_a_c_caller_with_both_reports():
    result = run_child(
        """
import ctypes
import numpy as np
from pyquvo import _quvo

class GridDesc(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint64) for n in ("nx", "ny", "nz")] + [(n, ctypes.c_double) for n in ("Lx", "Ly", "Lz")]

class ConfigDesc(ctypes.Structure):
    _fields_ = [("dt", ctypes.c_double), ("reserved", ctypes.c_uint64), ("poisson_scale", ctypes.c_double),
                ("threads", ctypes.c_uint32), ("padding", ctypes.c_uint32)]

lib = ctypes.CDLL(_quvo.__file__)
lib.quvo_create.restype = ctypes.c_void_p
lib.quvo_create.argtypes = [GridDesc, ConfigDesc, ctypes.c_void_p]
lib.quvo_step.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p]
handle = lib.quvo_create(GridDesc(4, 4, 4, 1.0, 1.0, 1.0), ConfigDesc(0.01, 0, 1.0, 2, 0), None)
assert handle
psi = np.ones((4, 4, 4), dtype=complex)
print("stepping", flush=True)
lib.quvo_step(handle, psi.ctypes.data, psi.size, None)
print("returned", flush=True)
""",
        {"QUVO_MIN_STACK": HUGE_STACK},
    )
    assert result.stdout == "stepping\n"
    assert result.returncode < 0, (result.returncode, result.stderr)
    first = result.stderr.find("hit a fatal error at src/threading/")
    assert first >= 0, result.stderr
    pool = result.stderr.find(POOL_REPORT, first)
    second = result.stderr.find(BOUNDARY_REPORT, pool)
    assert 0 <= pool < second, result.stderr
