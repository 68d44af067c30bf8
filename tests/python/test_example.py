"""The main job's closing drift against the same run stepped one step at a time."""

import pathlib
import re
import subprocess
import sys

import numpy as np

from pyquvo import Config, Grid, Kernel, State

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "collapse.py"


def test_closing_drift_is_the_whole_runs_largest():
    n, box, width, coupling, dt, steps = 16, 20.0, 2.5, 4.0, 0.002, 30
    # Chunks of 7 steps, so that drifts within a chunk and across chunks differ;
    # one worker, so that every mass has the same bits in both runs.
    out = subprocess.run(
        [sys.executable, str(EXAMPLE), "--n", str(n), "--box", str(box), "--width", str(width),
         "--coupling", str(coupling), "--dt", str(dt), "--steps", str(steps), "--chunk", "7",
         "--threads", "1"],
        capture_output=True, text=True, check=True, timeout=120,
    ).stdout

    x = (np.arange(n) - n / 2) * (box / n)
    r2 = x[:, None, None] ** 2 + x[None, :, None] ** 2 + x[None, None, :] ** 2
    state = State(np.exp(-r2 / (2 * width**2)).astype(np.complex128))
    kernel = Kernel(Grid((n,) * 3, (box,) * 3), Config(dt, coupling, 1))
    first = kernel.diagnostics(state).mass
    drift = max(abs(kernel.step(state).mass - first) for _ in range(steps)) / first

    closing = float(re.search(r"largest relative drift (\S+)\)", out).group(1))
    rows = [line.split() for line in out.splitlines() if re.match(r"\s*\d+\.\d{3}\s", line)]
    assert len(rows) == 1 + 5  # the start and one row per chunk
    assert closing == float(f"{drift:.2e}")
    assert closing >= max(float(row[2]) for row in rows)
