"""A process that uses the shared FFTW library itself (here through ctypes) beside
the module: quvo plans on a private copy, so the host's planning and wisdom are
never touched. Each case runs in a child interpreter with a time limit."""

import ctypes
import ctypes.util
import subprocess
import sys
import textwrap

import pytest


def shared_fftw_name():
    for name in ("libfftw3.so.3", ctypes.util.find_library("fftw3")):
        if name:
            try:
                ctypes.CDLL(name)
                return name
            except OSError:
                pass
    return None


FFTW = shared_fftw_name()
needs_fftw = pytest.mark.skipif(FFTW is None, reason="no shared FFTW library to play the host with")

PRELUDE = """
import ctypes, threading
import numpy as np
from pyquvo import Config, Grid, Kernel, State

fftw = ctypes.CDLL({fftw!r})
fftw.fftw_malloc.restype = ctypes.c_void_p
fftw.fftw_malloc.argtypes = [ctypes.c_size_t]
fftw.fftw_free.argtypes = [ctypes.c_void_p]
fftw.fftw_plan_dft_1d.restype = ctypes.c_void_p
fftw.fftw_plan_dft_1d.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint]
fftw.fftw_execute.argtypes = [ctypes.c_void_p]
fftw.fftw_destroy_plan.argtypes = [ctypes.c_void_p]
fftw.fftw_export_wisdom_to_string.restype = ctypes.c_void_p
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
FORWARD, MEASURE, ESTIMATE = -1, 0, 1 << 6

def host_transform(n, flags):
    # An impulse through a fresh plan of the host's: all ones, or None.
    src = fftw.fftw_malloc(16 * n)
    dst = fftw.fftw_malloc(16 * n)
    plan = fftw.fftw_plan_dft_1d(n, src, dst, FORWARD, flags)
    values = (ctypes.c_double * (2 * n)).from_address(src)
    ctypes.memset(src, 0, 16 * n)
    values[0] = 1.0
    fftw.fftw_execute(plan)
    out = np.ctypeslib.as_array((ctypes.c_double * (2 * n)).from_address(dst)).copy()
    fftw.fftw_destroy_plan(plan)
    fftw.fftw_free(src)
    fftw.fftw_free(dst)
    return out

def wisdom():
    p = fftw.fftw_export_wisdom_to_string()
    text = ctypes.string_at(p)
    libc.free(p)
    return text

SHAPES = [(1, 1, 1), (16, 16, 16), (3, 4, 5), (7, 6, 2), (2, 30, 100), (96, 2, 3),
          (3, 96, 2), (5, 1, 9), (12, 1, 64), (1031, 1, 3), (2, 3, 11), (8, 8, 8)]

def build(shape, threads=1, step=False):
    kernel = Kernel(Grid(shape, (1.0, 2.0, 3.0)), Config(0.01, 1.0, threads))
    if step:
        psi = np.full(shape, 0.5 + 0.25j)
        kernel.step(State(psi))
        return psi
"""


def run_child(code):
    try:
        result = subprocess.run(
            [sys.executable, "-c", PRELUDE.format(fftw=FFTW) + textwrap.dedent(code)],
            capture_output=True, text=True, timeout=120,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not finish within 120 s (killed)")
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


@needs_fftw
def test_host_thread_plans_on_shared_fftw_while_kernels_are_built():
    out = run_child(
        """
        stop = threading.Event()
        rounds, wrong = [0], [0]

        def host():
            lengths = [64, 12, 97, 128, 30, 7]
            while not stop.is_set():
                n = lengths[rounds[0] % len(lengths)]
                out = host_transform(n, MEASURE if rounds[0] % 7 == 3 else ESTIMATE)
                wrong[0] += int(np.abs(out[0::2] - 1.0).max() > 1e-12 or np.abs(out[1::2]).max() > 1e-12)
                rounds[0] += 1

        thread = threading.Thread(target=host)
        thread.start()
        while rounds[0] == 0:
            pass
        for i in range(600):
            build(SHAPES[i % len(SHAPES)], threads=(1, 0, 2)[i % 3], step=i % 10 == 0)
        stop.set()
        thread.join()
        print(rounds[0] > 1, wrong[0])
        """
    )
    assert out.split() == ["True", "0"]


@needs_fftw
def test_host_wisdom_and_module_results_are_independent():
    out = run_child(
        """
        before = build((12, 1, 64), step=True)
        host_transform(64, MEASURE)
        host_transform(12, MEASURE)
        held = wisdom()
        for shape in SHAPES:
            build(shape)
        after = build((12, 1, 64), step=True)
        print(len(held) > 40, wisdom() == held, before.tobytes() == after.tobytes())
        """
    )
    assert out.split() == ["True", "True", "True"]


def test_module_neither_exports_nor_loads_fftw():
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(
            """
            import ctypes
            import pyquvo._quvo as module
            lib = ctypes.CDLL(module.__file__)
            names = ["fftw_plan_guru64_dft", "fftw_execute_dft", "fftw_destroy_plan",
                     "fftw_forget_wisdom", "fftw_plan_dft_1d", "fftw_export_wisdom_to_string"]
            print(hasattr(lib, "PyInit__quvo"), hasattr(lib, "quvo_create"),
                  [n for n in names if hasattr(lib, n)])
            with open("/proc/self/maps") as f:
                print([line.split()[-1] for line in f if "fftw" in line])
            """
        )],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == ["True True []", "[]"]
