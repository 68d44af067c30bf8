"""Eight Python threads hammer shared Kernels and States with random calls for a few
seconds, once per pool setting. The only refusals are the two documented borrow errors, nothing deadlocks,
and every State ends bit-identical to its start stepped serially as many times as
its successful calls stepped it; every measurement seen on the way is one of the
serial run's.

QUVO_LOAD_SECONDS sets how long the threads run in each case (default 3)."""

import os
import random
import threading
import time

import numpy as np
import pytest

from pyquvo._quvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State

SECONDS = float(os.environ.get("QUVO_LOAD_SECONDS", "3"))
THREADS = 8
SHAPE = (4, 4, 6)
LENGTHS = (1.0, 2.0, 1.5)


def kernel(threads=1):
    return Kernel(Grid(SHAPE, LENGTHS), Config(0.01, 3.0, threads))


def field(seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(SHAPE) + 1j * rng.standard_normal(SHAPE)


def measure(d):
    return (d.mass, d.max_density, d.l2_norm)


class Load:
    def __init__(self, kernels, arrays, exact_mass):
        self.kernels = kernels
        self.exact_mass = exact_mass
        self.arrays = arrays
        self.states = [State(a) for a in arrays]
        self.steps = [0] * len(arrays)
        self.seen = [set() for _ in arrays]  # measurements reported per State
        self.refusals = {"Already borrowed": 0, "Already mutably borrowed": 0}
        self.calls = 0
        self.errors = []
        self.lock = threading.Lock()

    def key(self, d):
        # The maximum density is the same for every thread count; the mass is only
        # when all kernels split the sum alike.
        return ("diagnostics", d.mass, d.max_density) if self.exact_mass else ("max", d.max_density)

    def run(self, seed, deadline):
        rng = random.Random(seed)
        try:
            while time.monotonic() < deadline:
                self.one_call(rng)
        except BaseException as exc:  # noqa: B036 - record anything, panic included
            self.errors.append(repr(exc))

    def one_call(self, rng):
        k = rng.choice(self.kernels)
        i = rng.randrange(len(self.states))
        s = self.states[i]
        op = rng.choice(["step", "step_n", "step_n", "diagnostics", "psi"])
        expected = "Already borrowed" if op.startswith("step") else "Already mutably borrowed"
        try:
            if op == "step":
                result, steps = k.step(s), 1
                assert type(result) is Diagnostics
                seen = [self.key(result)]
            elif op == "step_n":
                n = rng.randrange(0, 4)
                result, steps = k.step_n(s, n), n
                assert type(result) is DiagnosticsSummary and result.steps == n
                masses = [result.initial_mass, result.final_mass, result.min_mass, result.max_mass]
                seen = [("mass", m) for m in masses] if self.exact_mass else []
            elif op == "diagnostics":
                result, steps = k.diagnostics(s), 0
                seen = [self.key(result)]
            else:
                assert s.psi is self.arrays[i]
                steps, seen = 0, []
        except RuntimeError as exc:
            if exc.args != (expected,) or type(exc) is not RuntimeError:
                raise
            with self.lock:
                self.refusals[expected] += 1
                self.calls += 1
            return
        with self.lock:
            self.steps[i] += steps
            self.seen[i].update(seen)
            self.calls += 1


# Kernels of one configuration (one dedicated worker each: every number exact), and
# kernels of every thread setting, whose fields must still come out bit-identical.
POOLS = {"one worker": [1, 1, 1], "mixed pools": [None, 1, 2, 0]}


@pytest.mark.parametrize("pools", POOLS)
def test_random_calls_from_eight_threads(pools):
    seeds = range(4)
    starts = [field(seed) for seed in seeds]
    exact = pools == "one worker"
    load = Load([kernel(t) for t in POOLS[pools]], [a.copy() for a in starts], exact)

    deadline = time.monotonic() + SECONDS
    workers = [threading.Thread(target=load.run, args=(n, deadline)) for n in range(THREADS)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=SECONDS + 120)
    assert not any(t.is_alive() for t in workers), "a thread is stuck: deadlock"
    assert load.errors == []

    # The serial truth: each start stepped one step at a time by a fresh kernel.
    reference = kernel()
    for i, start in enumerate(starts):
        psi = start.copy()
        state = State(psi)
        serial = [reference.diagnostics(state)]
        for _ in range(load.steps[i]):
            serial.append(reference.step(state))
        assert psi.tobytes() == load.arrays[i].tobytes(), f"state {i} after {load.steps[i]} steps"
        truth = {load.key(d) for d in serial} | {("mass", d.mass) for d in serial}
        assert load.seen[i] <= truth, f"state {i}: a measurement outside the serial run"
        assert load.states[i].psi is load.arrays[i]

    # The threads did overlap and did get through.
    assert sum(load.steps) > 0
    assert sum(load.refusals.values()) > 0, load.refusals
    print(f"{load.calls} calls, {sum(load.steps)} steps, refusals {load.refusals}")
