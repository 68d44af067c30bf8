"""A process forked after the default pool started can still step."""

import os
import signal
import warnings

import numpy as np
import pytest

from pyquvo import Config, Grid, Kernel, State


def under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


# This compiler's AddressSanitizer runtime does not lock its allocator around
# fork(): a child forked while a worker was freeing memory waits forever on it.
@pytest.mark.skipif(under_address_sanitizer(), reason="the sanitizer's allocator is not fork-safe")
def test_forked_child_steps_on_its_own_default_pool():
    kernel = Kernel(Grid((16, 16, 16), (1.0, 1.0, 1.0)), Config(0.01, 1.0))
    psi = np.full((16, 16, 16), 0.5 + 0.5j)
    state = State(psi)
    kernel.step(state)  # the default pool is running in this process now
    expected = psi.copy()
    kernel.step(State(expected))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(20)  # a child stuck waiting for its parent's workers ends here
            kernel.step(state)
            code = 0 if np.array_equal(psi, expected) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
