#!/usr/bin/env python3
"""Time per split step of pyquvo against the same step written in plain Python.

The peers are what a physicist who does not use quvo would write for speed, in
complex128 throughout, with preallocated arrays and in-place operations:

  numpy   numpy.fft.fftn/ifftn and NumPy expressions
  pyfftw  pyFFTW plans (FFTW_MEASURE, in place) and numexpr for the element-wise work
  scipy   scipy.fft with workers and NumPy expressions

Every peer computes the very step of the kernel: the same |k|^2 and Poisson tables,
potential from the density, half kick, kinetic step in Fourier space, second
potential and half kick, then mass, maximum density and L2 norm. Before timing, each
peer is checked against pyquvo on the same field after a few steps.

The peers' packages are optional (bench/requirements-bench.txt); a missing one is
reported and its peer skipped. Run from the repository root; scripts/bench installs
the package and the extras, then runs this file.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# pyFFTW's threads are OpenMP threads; spinning after each transform, they would fight
# numexpr's threads for the cores between the peer's transforms. Set before any import.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402

import pyquvo  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CORES = len(os.sched_getaffinity(0))
TWO_PI = 6.283185307179586
# Unit grid spacing (each length is the point count) and a time step that keeps the largest
# kinetic phase |k|^2 dt = 3 pi^2 dt near 1.5 rad: the regime of a resolved simulation.
SPACING = 1.0
DT = 0.05
POISSON_SCALE = 1.0
CHECK_STEPS = 3
CHECK_TOLERANCE = 1e-10
REPS = {64: 15, 128: 7, 192: 5}


def tables(shape, lengths, poisson_scale):
    """|k|^2 and the Poisson multipliers, built with the kernel's operations."""
    squares = []
    for n, length in zip(shape, lengths):
        dk = TWO_PI / length
        j = np.arange(n, dtype=np.int64)
        j[j > n // 2] -= n  # FFT order; for even n the Nyquist index stays positive
        k = j.astype(np.float64) * dk
        squares.append(k * k)
    kx2, ky2, kz2 = squares
    k2 = (kx2[:, None, None] + ky2[None, :, None]) + kz2[None, None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        green = np.where(k2 == 0.0, 0.0, (-poisson_scale) / k2)
    return k2, green


class ArrayPeer:
    """The step in NumPy expressions over preallocated buffers; subclasses pick the FFT."""

    def __init__(self, shape, lengths, dt, poisson_scale, threads):
        self.threads = threads
        k2, self.green = tables(shape, lengths, poisson_scale)
        # The kinetic factor never changes, so a user computes it once.
        self.kinetic = np.exp(-1j * (k2 * dt))
        self.h = dt * 0.5
        count = shape[0] * shape[1] * shape[2]
        self.cell = ((lengths[0] * lengths[1]) * lengths[2]) / count
        self.psi = np.zeros(shape, np.complex128)
        self.work = np.zeros(shape, np.complex128)
        self.phase = np.empty(shape, np.complex128)
        self.angle = np.empty(shape)
        self.density = np.empty(shape)
        self.square = np.empty(shape)

    def fft(self, a):
        raise NotImplementedError

    def ifft(self, a):
        raise NotImplementedError

    def load(self, field):
        np.copyto(self.psi, field)

    def density_into(self, out):
        psi = self.psi
        np.multiply(psi.real, psi.real, out=out)
        np.multiply(psi.imag, psi.imag, out=self.square)
        np.add(out, self.square, out=out)

    def potential_and_kick(self):
        w = self.work
        self.density_into(w.real)
        w.imag.fill(0.0)
        self.fft(w)
        np.multiply(w, self.green, out=w)
        self.ifft(w)
        np.multiply(w.real, -self.h, out=self.angle)
        np.cos(self.angle, out=self.phase.real)
        np.sin(self.angle, out=self.phase.imag)
        np.multiply(self.psi, self.phase, out=self.psi)

    def step(self):
        self.potential_and_kick()
        self.fft(self.psi)
        np.multiply(self.psi, self.kinetic, out=self.psi)
        self.ifft(self.psi)
        self.potential_and_kick()
        self.density_into(self.density)
        mass = self.cell * float(self.density.sum())
        return mass, float(self.density.max()), mass**0.5


class NumpyPeer(ArrayPeer):
    name = "numpy"
    # numpy.fft has no worker count: one thread whatever is asked.
    thread_counts = (1,)

    def fft(self, a):
        np.fft.fftn(a, out=a)

    def ifft(self, a):
        np.fft.ifftn(a, out=a)


class ScipyPeer(ArrayPeer):
    name = "scipy"

    def __init__(self, *args):
        super().__init__(*args)
        import scipy.fft

        self.sfft = scipy.fft

    def _in_place(self, transform, a):
        r = transform(a, overwrite_x=True, workers=self.threads)
        if not np.may_share_memory(r, a):
            np.copyto(a, r)

    def fft(self, a):
        self._in_place(self.sfft.fftn, a)

    def ifft(self, a):
        self._in_place(self.sfft.ifftn, a)


class FftwPeer:
    """In-place pyFFTW plans and numexpr; the 1/N of each inverse is folded into a table."""

    name = "pyfftw+numexpr"

    def __init__(self, shape, lengths, dt, poisson_scale, threads):
        import numexpr
        import pyfftw

        self.ne = numexpr
        # A process-wide setting: set once here, since resetting it every step restarts numexpr's
        # threads; only one peer is alive at a time.
        numexpr.set_num_threads(threads)
        count = shape[0] * shape[1] * shape[2]
        k2, green = tables(shape, lengths, poisson_scale)
        self.green = green / count
        self.kinetic = np.exp(-1j * (k2 * dt)) / count
        self.h = np.float64(dt * 0.5)
        self.cell = ((lengths[0] * lengths[1]) * lengths[2]) / count
        self.psi = pyfftw.empty_aligned(shape, np.complex128)
        self.work = pyfftw.empty_aligned(shape, np.complex128)
        self.density = np.empty(shape)

        def plan(a, direction):
            return pyfftw.FFTW(a, a, axes=(0, 1, 2), direction=direction, flags=("FFTW_MEASURE",),
                               threads=threads, planning_timelimit=30.0)

        # Measuring plans scribbles over the arrays, so plan before any data is loaded.
        self.psi_forward = plan(self.psi, "FFTW_FORWARD")
        self.psi_inverse = plan(self.psi, "FFTW_BACKWARD")
        self.work_forward = plan(self.work, "FFTW_FORWARD")
        self.work_inverse = plan(self.work, "FFTW_BACKWARD")
        self.psi[...] = 0
        self.work[...] = 0

    def load(self, field):
        np.copyto(self.psi, field)

    def potential_and_kick(self):
        ev = self.ne.evaluate
        psi, work = self.psi, self.work
        ev("complex(real(psi)**2 + imag(psi)**2, 0.0)", out=work)
        self.work_forward.execute()
        ev("work * green", local_dict={"work": work, "green": self.green}, out=work)
        self.work_inverse.execute()
        ev("psi * complex(cos(-h * real(work)), sin(-h * real(work)))",
           local_dict={"psi": psi, "work": work, "h": self.h}, out=psi)

    def step(self):
        self.potential_and_kick()
        self.psi_forward.execute()
        self.ne.evaluate("psi * kinetic", local_dict={"psi": self.psi, "kinetic": self.kinetic}, out=self.psi)
        self.psi_inverse.execute()
        self.potential_and_kick()
        self.ne.evaluate("real(psi)**2 + imag(psi)**2", local_dict={"psi": self.psi}, out=self.density)
        mass = self.cell * float(self.density.sum())
        return mass, float(self.density.max()), mass**0.5


class QuvoRunner:
    def __init__(self, shape, lengths, dt, poisson_scale, threads):
        grid = pyquvo.Grid(shape, lengths)
        self.kernel = pyquvo.Kernel(grid, pyquvo.Config(dt, poisson_scale, threads))
        self.psi = np.zeros(shape, np.complex128)
        self.state = pyquvo.State(self.psi)

    def load(self, field):
        np.copyto(self.psi, field)

    def step(self):
        d = self.kernel.step(self.state)
        return d.mass, d.max_density, d.l2_norm


def available_peers():
    peers = [NumpyPeer]
    missing = []
    for cls, modules in ((FftwPeer, ("pyfftw", "numexpr")), (ScipyPeer, ("scipy.fft",))):
        try:
            for m in modules:
                __import__(m)
        except ImportError as e:
            missing.append(f"{cls.name}: {e}; peer skipped (pip install -r bench/requirements-bench.txt)")
        else:
            peers.append(cls)
    return peers, missing


def median_step(runner, reps):
    runner.step()  # warm up: pools, page faults, caches of plans
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        runner.step()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def field(shape):
    rng = np.random.default_rng(1)
    return rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)


def copy_bandwidth():
    """Bytes read plus written per second by a large copy: one thread and all cores."""
    src = np.ones(1 << 25)  # 256 MiB, far beyond the caches
    dst = np.empty_like(src)
    moved = 2 * src.nbytes

    def one():
        np.copyto(dst, src)

    chunks = np.array_split(np.arange(src.size), CORES)
    bounds = [(c[0], c[-1] + 1) for c in chunks]
    pool = ThreadPoolExecutor(CORES)

    def all_cores():
        list(pool.map(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds))

    best = {}
    for name, f in (("1 thread", one), (f"{CORES} threads", all_cores)):
        f()
        best[name] = moved / min(_timed(f) for _ in range(7))
    pool.shutdown()
    return best


def _timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def traffic_bytes(count):
    """Bytes the element-wise work of one step reads and writes, phase by phase."""
    c = 16  # complex128
    r = 8  # double
    per_run = {
        "density_to_work": (c, c),
        "potential_from_work": (c, r),
        "potential_half_kick": (c + r, c),
        "kinetic_step": (c + r, c),
        "density_stats": (c, 0),
        "green scaling": (c + r, c),
    }
    runs = {"density_to_work": 2, "potential_from_work": 2, "potential_half_kick": 2, "kinetic_step": 1,
            "density_stats": 1, "green scaling": 2}
    return count * sum(runs[k] * (rd + wr) for k, (rd, wr) in per_run.items())


def bench_step_figures():
    """Rows of the C++ program: grid -> threads label -> (step s, three transform pairs s)."""
    path = Path(os.environ.get("QUVO_BENCH_STEP", ROOT / "build/release/bench/bench_step"))
    if not path.is_file():
        return None, f"{path} not found (scripts/bench builds it)"
    out = subprocess.run([str(path)], capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 5 and parts[0].endswith("^3") and parts[0][:-2].isdigit():
            rows.setdefault(int(parts[0][:-2]), {})[parts[1]] = (float(parts[2]) / 1e3, float(parts[3]) / 1e3)
    return rows, out


def machine():
    model = "unknown"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return f"{model}, {CORES} cores"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="64,128,192", help="comma-separated cube edges")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    peers, missing = available_peers()
    print(f"machine: {machine()}; date {datetime.date.today().isoformat()}")
    versions = [f"numpy {np.__version__}"]
    for m in ("scipy", "pyfftw", "numexpr"):
        version = getattr(sys.modules.get(m), "__version__", None)
        if version is not None:
            versions.append(f"{m} {version}")
    print("versions: " + ", ".join(versions))
    for line in missing:
        print("missing: " + line)
    print(f"OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']} (pyFFTW's OpenMP threads)")
    print(f"field: uniform random complex128 in [-1,1]^2; grid spacing {SPACING}, dt = {DT}, "
          f"poisson_scale = {POISSON_SCALE}")
    print()

    rows = []  # (grid, implementation, threads label, seconds)
    peer_diffs = []  # max|psi - quvo| of every peer run
    for n in sizes:
        shape, lengths = (n, n, n), (n * SPACING,) * 3
        start = field(shape)
        configs = [("quvo", "default", lambda: QuvoRunner(shape, lengths, DT, POISSON_SCALE, None)),
                   ("quvo", "1", lambda: QuvoRunner(shape, lengths, DT, POISSON_SCALE, 1)),
                   ("quvo", str(CORES), lambda: QuvoRunner(shape, lengths, DT, POISSON_SCALE, CORES))]
        for cls in peers:
            for t in getattr(cls, "thread_counts", (1, CORES)):
                configs.append((cls.name, str(t), lambda cls=cls, t=t: cls(shape, lengths, DT, POISSON_SCALE, t)))

        print(f"check {n}^3: each run against quvo's default pool after {CHECK_STEPS} steps from the same field; "
              f"DISAGREES when max|psi - quvo| is not below {CHECK_TOLERANCE:g}")
        reference = None
        for impl, label, make in configs:
            runner = make()
            runner.load(start)
            for _ in range(CHECK_STEPS):
                d = runner.step()
            if reference is None:
                reference = (runner.psi.copy(), d)
            else:
                diff = float(np.max(np.abs(runner.psi - reference[0])))
                mass_rel = abs(d[0] - reference[1][0]) / reference[1][0]
                verdict = "ok" if diff < CHECK_TOLERANCE else "DISAGREES"
                if impl != "quvo":
                    peer_diffs.append(diff)
                print(f"check {n}^3 {impl:15s} threads={label:7s} after {CHECK_STEPS} steps: "
                      f"max|psi - quvo| = {diff:.2e}, mass rel. diff = {mass_rel:.1e}  {verdict}")
            runner.load(start)
            rows.append((n, impl, label, median_step(runner, REPS.get(n, 5))))
            del runner
    print()

    base = {n: s for n, impl, label, s in rows if impl == "quvo" and label == "default"}
    print("time per step, median of repetitions (" + ", ".join(f"{REPS.get(n, 5)} at {n}^3" for n in sizes) + ")")
    print(f"{'grid':7s} {'implementation':16s} {'threads':>8s} {'ms/step':>10s} {'/ quvo default':>15s}")
    for n, impl, label, s in rows:
        print(f"{str(n) + '^3':7s} {impl:16s} {label:>8s} {s * 1e3:10.2f} {s / base[n]:15.2f}")
    if NumpyPeer in peers:
        print("numpy.fft and NumPy's element-wise operations have no thread count: the numpy peer runs on one thread only")
    print()

    def t(n, impl, label):
        return next((s for m, i, l, s in rows if (m, i, l) == (n, impl, label)), None)

    bw = copy_bandwidth()
    bw_all = bw[f"{CORES} threads"]
    print("copy bandwidth (numpy copy of 256 MiB, bytes read + written per second): "
          + ", ".join(f"{k} {v / 1e9:.1f} GB/s" for k, v in bw.items()))
    figures, text = bench_step_figures()
    # The transforms run on the calling thread whatever the thread setting, so the fastest of
    # bench_step's rows is the best estimate of their cost.
    ffts = {n: min(f for _, f in by_threads.values()) for n, by_threads in (figures or {}).items()}
    if figures is None:
        print(f"bench_step: {text}")
    else:
        print("bench_step (C++, same machine, same run):")
        print("  " + text.rstrip().replace("\n", "\n  "))
        print()
        print(f"quvo's step against its limit: three forward+inverse pairs (fastest bench_step row) + element-wise "
              f"traffic ({traffic_bytes(1)}*N bytes per step) at the all-core copy bandwidth ({bw_all / 1e9:.1f} GB/s)")
        print(f"{'grid':7s} {'traffic':>10s} {'at bw ms':>9s} {'3 fft ms':>9s} {'limit ms':>9s} "
              f"{'C++ step':>9s} {'/ limit':>8s} {'py step':>8s} {'/ limit':>8s}")
        for n in sorted(figures):
            traffic = traffic_bytes(n**3)
            limit = ffts[n] + traffic / bw_all
            step = figures[n]["default"][0]
            py = f"{base[n] * 1e3:8.2f} {base[n] / limit:8.2f}" if n in base else f"{'-':>8s} {'-':>8s}"
            print(f"{str(n) + '^3':7s} {traffic / 2**20:6.0f} MiB {traffic / bw_all * 1e3:9.2f} {ffts[n] * 1e3:9.2f} "
                  f"{limit * 1e3:9.2f} {step * 1e3:9.2f} {step / limit:8.2f} {py}")
    print()

    print("what was measured, and what bounds it (quvo's default pool unless said otherwise)")
    if peer_diffs:
        print(f"  largest max|psi - quvo| of any peer after {CHECK_STEPS} steps: {max(peer_diffs):.1e} "
              f"(the check's bound: {CHECK_TOLERANCE:g})")
    for n in sorted(set(sizes) | set(figures or {})):
        if figures is not None and n in figures:
            limit = ffts[n] + traffic_bytes(n**3) / bw_all
            from_python = f", {base[n] / limit:.2f} (from Python)" if n in base else ""
            print(f"  {n}^3 step / its limit: {figures[n]['default'][0] / limit:.2f} (C++ bench_step){from_python}; "
                  f"limit {limit * 1e3:.2f} ms, of which the three transform pairs {ffts[n] * 1e3:.2f} ms")
        if n not in base:
            continue
        numpy_step = t(n, "numpy", "1")
        if numpy_step is not None:
            line = f"  {n}^3 NumPy peer / quvo = {numpy_step / base[n]:.2f} ({numpy_step * 1e3:.2f} / {base[n] * 1e3:.2f} ms)"
            if n in ffts:
                line += (f"; NumPy peer / quvo's three transform pairs alone ({ffts[n] * 1e3:.2f} ms) = "
                         f"{numpy_step / ffts[n]:.2f}")
            print(line)
        fastest = min(((s, impl, label) for m, impl, label, s in rows if m == n and impl != "quvo"), default=None)
        if fastest is not None:
            s, impl, label = fastest
            print(f"  {n}^3 fastest peer: {impl} threads={label}, {s * 1e3:.2f} ms = {s / base[n]:.2f} x quvo")
        quvo_one = t(n, "quvo", "1")
        singles = {impl: s for m, impl, label, s in rows if m == n and impl != "quvo" and label == "1"}
        if singles and quvo_one is not None:
            best = min(singles, key=singles.get)
            print(f"  {n}^3 one thread: best one-thread peer ({best}) {singles[best] * 1e3:.2f} ms / "
                  f"quvo threads=1 {quvo_one * 1e3:.2f} ms = {singles[best] / quvo_one:.2f}")


if __name__ == "__main__":
    main()
