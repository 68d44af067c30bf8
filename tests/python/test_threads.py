"""Kernel calls from several threads: while one thread steps, a conflicting use of
its Kernel or State fails at once, and other Kernels on other States run alongside."""

import threading
import time

import numpy as np
import pytest

from pyquvo._quvo import Config, Diagnostics, Grid, Kernel, State

# Enough work that the stepping thread is still inside its call while the other
# thread makes a handful of quick calls.
BIG = (64, 64, 64)
STEPS = 40


def kernel(shape, threads=1):
    return Kernel(Grid(shape, (1.0, 1.0, 1.0)), Config(0.001, 1.0, threads))


def field(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def borrowed(state):
    """True while some step call holds `state` for exclusive use."""
    try:
        state.psi
    except RuntimeError as exc:
        assert exc.args == ("Already mutably borrowed",)
        return True
    return False


def refused(message, call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert type(info.value) is RuntimeError
    assert info.value.args == (message,)


class Stepping:
    """K.step_n(S, STEPS) on a thread of its own."""

    def __init__(self, k, s):
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(k, s))
        self.thread.start()
        # Wait (bounded) until the call holds S.
        deadline = time.monotonic() + 60
        while not borrowed(s):
            assert self.thread.is_alive(), "the stepping call ended before it was observed"
            assert time.monotonic() < deadline
            time.sleep(0.0005)

    def _run(self, k, s):
        self.result = k.step_n(s, STEPS)

    def join(self):
        self.thread.join()
        return self.result


def test_conflicting_uses_fail_at_once_and_other_pairs_run_alongside():
    K, K2 = kernel(BIG), kernel(BIG)
    S, T = State(field(BIG, 1)), State(field(BIG, 2))
    U = State(field(BIG, 3))
    running = Stepping(K, S)

    # The Kernel is taken first, so diagnostics fails on it whatever the state.
    refused("Already mutably borrowed", lambda: K.diagnostics(S))
    refused("Already mutably borrowed", lambda: K.diagnostics(T))
    refused("Already borrowed", lambda: K.step(T))
    refused("Already borrowed", lambda: K.step_n(T, 1))
    refused("Already borrowed", lambda: K2.step(S))
    refused("Already borrowed", lambda: K2.step_n(state=S, steps=0))
    refused("Already mutably borrowed", lambda: K2.diagnostics(S))
    refused("Already mutably borrowed", lambda: S.psi)
    # K2 was left free by the refusals: it steps T, and then U from yet another
    # thread, while K is still working on S.
    assert type(K2.step(T)) is Diagnostics
    other = threading.Thread(target=lambda: K2.step_n(U, 1))
    other.start()
    other.join()
    assert borrowed(S), "the stepping call ended before the checks did"

    summary = running.join()
    assert summary.steps == STEPS
    # Everything is free again.
    assert not borrowed(S)
    assert type(K.diagnostics(S)) is Diagnostics
    assert type(K.step(T)) is Diagnostics
    assert type(K2.step(S)) is Diagnostics


def test_parallel_runs_give_the_sequential_results():
    shape = (16, 8, 12)
    starts = [field(shape, seed) for seed in range(4)]
    expected = [a.copy() for a in starts]
    for a in expected:
        kernel(shape).step_n(State(a), 5)

    arrays = [a.copy() for a in starts]
    pairs = [(kernel(shape, threads=2), State(a)) for a in arrays]
    barrier = threading.Barrier(len(pairs))

    def run(k, s):
        barrier.wait()
        k.step_n(s, 5)

    threads = [threading.Thread(target=run, args=pair) for pair in pairs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(arrays, expected):
        assert got.tobytes() == want.tobytes()
