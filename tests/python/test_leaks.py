"""Many rounds of building, stepping and failing calls of every kind on tiny grids:
no reference is left behind on the arrays, the inputs or the six classes, and the
memory in use stays flat after a warm-up.

QUVO_LEAK_ROUNDS sets the number of rounds (default 10,000)."""

import gc
import os
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

from pyquvo._quvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State

ROUNDS = int(os.environ.get("QUVO_LEAK_ROUNDS", "10000"))
WARM_UP = max(1, ROUNDS // 10)
MIB = 1 << 20
CLASSES = (Grid, Config, State, Kernel, Diagnostics, DiagnosticsSummary)
SHAPE = (2, 3, 2)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def fails(kind, call):
    try:
        call()
    except BaseException as exc:  # noqa: B036 - the panic type derives from BaseException
        assert isinstance(exc, kind), repr(exc)
        return exc
    raise AssertionError(f"expected {kind.__name__}")


class Reentrant:
    """A step count whose conversion runs while step_n holds the Kernel and the
    State for exclusive use: the only way one thread meets its own borrow."""

    def __init__(self, kernel, state, value):
        self.kernel, self.state, self.value = kernel, state, value

    def __index__(self):
        fails(RuntimeError, lambda: self.kernel.diagnostics(self.state))
        fails(RuntimeError, lambda: self.state.psi)
        fails(RuntimeError, lambda: self.kernel.step(self.state))
        if self.value is None:
            raise KeyError("no count")
        return self.value


def one_round(i, psi, grid, config, bad_grid, panic_grid):
    threads = (None, 1, 0, 2)[i % 4] if i % 16 == 0 else None
    kernel = Kernel(Grid(SHAPE, (1.0, 2.0, 3.0)), Config(0.01, 1.0, threads))
    shared = Kernel(grid, config)
    state = State(psi)
    own = np.ones(SHAPE, dtype=complex)

    # Successful calls.
    assert type(kernel.step(state)) is Diagnostics
    assert kernel.step_n(State(own), 2).steps == 2
    assert type(shared.diagnostics(state)) is Diagnostics
    assert kernel.step_n(state, Reentrant(kernel, state, 1)).steps == 1
    Diagnostics(1.0, 2.0, 3.0), DiagnosticsSummary(1, 2, 3, 4, 5, 6)
    grid.shape, grid.lengths, config.dt, config.poisson_scale, config.threads, state.psi
    repr(Diagnostics(0.1, 2.0, 1e300))

    # Failing calls: binding, types, conversions, values, layout, borrows.
    fails(TypeError, lambda: Kernel(grid))
    fails(TypeError, lambda: Kernel(config, grid))
    fails(TypeError, lambda: Grid((1, 2, 3), (1.0, 1.0, 1.0), shape=(1, 1, 1)))
    fails(TypeError, lambda: Grid([1, 2, 3], (1.0, 1.0, 1.0)))
    fails(ValueError, lambda: Grid((1, 2), (1.0, 1.0, 1.0)))
    fails(OverflowError, lambda: Config(0.1, 1.0, -1))
    fails(TypeError, lambda: Config("dt", 1.0))
    fails(ValueError, lambda: Kernel(bad_grid, config))
    fails(TypeError, lambda: kernel.step(psi))
    fails(TypeError, lambda: kernel.step_n(state, 1.5))
    fails(OverflowError, lambda: kernel.step_n(state, 2**64))
    fails(KeyError, lambda: kernel.step_n(state, Reentrant(kernel, state, None)))
    fails(TypeError, lambda: kernel.step_n(state, steps=1, extra=2))
    fails(ValueError, lambda: kernel.step(State(np.zeros((2, 2, 2), dtype=complex))))
    fails(ValueError, lambda: shared.diagnostics(State(np.zeros((1, 1, 2), dtype=complex))))
    fails(ValueError, lambda: State(np.zeros(SHAPE)))
    fails(ValueError, lambda: State(np.zeros((2, 2), dtype=complex)))
    fails(ValueError, lambda: State(np.zeros(SHAPE, dtype=complex, order="F")))
    fails(AttributeError, lambda: State([[[0j]]]))
    strided = State(own)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        own.strides = (16, 32, 96)  # Fortran order, after the State was made
    fails(ValueError, lambda: kernel.step(strided))
    frozen = State(np.zeros(SHAPE, dtype=complex))
    frozen.psi.setflags(write=False)
    fails(ValueError, lambda: kernel.step(frozen))
    fails(TypeError, lambda: Diagnostics("mass", 1.0, 1.0))
    fails(OverflowError, lambda: DiagnosticsSummary(1, 1, 1, 1, 0, -1))
    fails(TypeError, lambda: Diagnostics(1.0, 2.0))
    fails(AttributeError, lambda: setattr(grid, "shape", (1, 1, 1)))
    if i % 50 == 0:
        # The size of such a grid cannot be counted: the fatal path, every so often
        # (each one writes its report to standard error).
        panic = fails(BaseException, lambda: Kernel(panic_grid, config))
        assert not isinstance(panic, Exception)


def test_rounds_leave_no_references_and_no_memory_behind():
    psi = np.zeros(SHAPE, dtype=complex)
    psi[0, 0, 0] = 1.0
    grid, config = Grid(SHAPE, (1.0, 1.0, 1.0)), Config(0.01, 1.0)
    bad_grid = Grid((2, 2, 2), (1.0, -1.0, 1.0))
    panic_grid = Grid((2**32, 2**32, 2), (1.0, 1.0, 1.0))
    watched = (psi, grid, config, bad_grid, panic_grid) + CLASSES

    def counts():
        gc.collect()
        return [sys.getrefcount(obj) for obj in watched]

    for i in range(WARM_UP):
        one_round(i, psi, grid, config, bad_grid, panic_grid)
    start_counts = counts()
    tracemalloc.start()
    try:
        gc.collect()
        start_traced = tracemalloc.get_traced_memory()[0]
        start_resident = resident_bytes()
        for i in range(WARM_UP, ROUNDS):
            one_round(i, psi, grid, config, bad_grid, panic_grid)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - start_traced
        resident_growth = resident_bytes() - start_resident
    finally:
        tracemalloc.stop()

    assert counts() == start_counts
    assert traced_growth < 1 * MIB, traced_growth
    if not under_address_sanitizer():
        # The sanitizer keeps freed blocks in quarantine, so the resident size grows
        # there by design; its own checks cover the native heap instead.
        assert resident_growth < 5 * MIB, resident_growth
    print(f"{ROUNDS} rounds: traced growth {traced_growth} B, resident growth {resident_growth} B")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_failed_construction_returns_the_class_reference(cls):
    before = sys.getrefcount(cls)
    for _ in range(100):
        fails(TypeError, lambda: cls(*([object()] * 6)))
        fails(TypeError, lambda: cls())
    assert sys.getrefcount(cls) == before
