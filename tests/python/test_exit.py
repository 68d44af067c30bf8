"""Python ending while a daemon thread is inside a call. During finalization the
interpreter ends such a thread when it asks for the interpreter lock back; the
process must still end with the main program's status, with nothing written."""

import subprocess
import sys

import pytest

CHILD = """
import sys, threading, time
import numpy as np
from pyquvo import Config, Grid, Kernel, State

call, threads, ending = sys.argv[1], int(sys.argv[2]), sys.argv[3]
kernel = Kernel(Grid((32, 32, 32), (1.0, 1.0, 1.0)), Config(0.01, 1.0, threads))
state = State(np.ones((32, 32, 32), dtype=np.complex128))

class Count:
    # Python code run inside the call, with the Kernel and the State taken.
    def __index__(self):
        for _ in range(20000):
            pass
        return 1

run = eval("lambda: " + call)
started = threading.Event()

def loop():
    run()
    started.set()
    while True:
        run()

threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.05)
if ending == "sys.exit(3)":
    sys.exit(3)
"""

# The thread is caught in the middle of a call in most runs, at a random point:
# as it takes the interpreter lock back after stepping, or in the Python code of
# a count's __index__. Before this was handled, most such runs aborted.
RUNS = 4


@pytest.mark.parametrize("ending, status", [("return", 0), ("sys.exit(3)", 3)])
@pytest.mark.parametrize("threads", [0, 2], ids=["default pool", "2 workers"])
@pytest.mark.parametrize("call", [
    "kernel.step(state)",
    "kernel.step_n(state, 5)",
    "kernel.diagnostics(state)",
    "kernel.step_n(state, Count())",
])
def test_daemon_thread_in_a_call_does_not_stop_the_exit(call, threads, ending, status):
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, call, str(threads), ending],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for _ in range(RUNS)
    ]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert (child.returncode, out, err) == (status, "", "")
