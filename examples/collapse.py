"""Gravitational collapse of a Gaussian cloud.

A cloud of self-gravitating matter starts at rest in a periodic box. Gravity
(the Poisson coupling) pulls it together against the quantum pressure of the
kinetic term; the peak density grows while the mass stays constant. Run it with
`scripts/run` or `python examples/collapse.py [--n 64] [--steps 600]`.
"""

import argparse
import time

import numpy as np

from pyquvo import Config, Grid, Kernel, State


def gaussian_cloud(n, box, width):
    x = (np.arange(n) - n / 2) * (box / n)
    r2 = x[:, None, None] ** 2 + x[None, :, None] ** 2 + x[None, None, :] ** 2
    return np.exp(-r2 / (2 * width**2)).astype(np.complex128)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=64, help="grid points per axis")
    parser.add_argument("--box", type=float, default=20.0, help="edge length of the box")
    parser.add_argument("--width", type=float, default=2.5, help="initial width of the cloud")
    parser.add_argument("--coupling", type=float, default=4.0, help="poisson_scale")
    parser.add_argument("--dt", type=float, default=0.002, help="time step")
    parser.add_argument("--steps", type=int, default=400, help="number of steps")
    parser.add_argument("--chunk", type=int, default=40, help="steps between progress lines")
    parser.add_argument("--threads", type=int, default=None, help="worker threads (default pool if absent)")
    args = parser.parse_args()

    psi = gaussian_cloud(args.n, args.box, args.width)
    grid = Grid((args.n,) * 3, (args.box,) * 3)
    kernel = Kernel(grid, Config(args.dt, args.coupling, args.threads))
    state = State(psi)

    start = kernel.diagnostics(state)
    print(f"grid {args.n}^3, box {args.box}, dt {args.dt}, poisson_scale {args.coupling}")
    print(f"{'time':>8} {'mass':>14} {'rel. drift':>11} {'peak density':>13} {'ms/step':>8}")
    print(f"{0.0:8.3f} {start.mass:14.8f} {0.0:11.2e} {start.max_density:13.6f} {'':>8}")

    done = 0
    # Each chunk's summary measures its drift from that chunk's own initial mass;
    # the run's extremes measured from the first mass give the whole run's drift.
    lowest = highest = start.mass
    wall = time.perf_counter()
    while done < args.steps:
        chunk = min(args.chunk, args.steps - done)
        t0 = time.perf_counter()
        summary = kernel.step_n(state, chunk)
        elapsed = time.perf_counter() - t0
        done += chunk
        now = kernel.diagnostics(state)
        drift = abs(summary.final_mass - start.mass) / start.mass
        lowest = min(lowest, summary.min_mass)
        highest = max(highest, summary.max_mass)
        print(f"{done * args.dt:8.3f} {summary.final_mass:14.8f} {drift:11.2e} "
              f"{now.max_density:13.6f} {1e3 * elapsed / chunk:8.2f}")
    wall = time.perf_counter() - wall

    end = kernel.diagnostics(state)
    worst_drift = max(highest - start.mass, start.mass - lowest) / start.mass
    print()
    print(f"steps: {done} in {wall:.2f} s ({1e3 * wall / max(done, 1):.2f} ms per step)")
    print(f"mass: {start.mass:.12f} -> {end.mass:.12f} (largest relative drift {worst_drift:.2e})")
    print(f"peak density: {start.max_density:.6f} -> {end.max_density:.6f} "
          f"(x{end.max_density / start.max_density:.2f})")


if __name__ == "__main__":
    main()
