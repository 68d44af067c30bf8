"""The type stub of _quvo: mypy (strict) on the installed package accepts correct
uses and reports each wrong one on its own line, and the module agrees at run time."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from pyquvo import _quvo

# Correct use of every class, run at run time too. assert_type pins each result type.
CORRECT = textwrap.dedent("""\
    from typing import NamedTuple, assert_type

    import numpy as np
    from numpy.typing import NDArray

    import pyquvo
    from pyquvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State


    class Lengths(NamedTuple):
        x: float
        y: float
        z: float


    class Count:
        def __index__(self) -> int:
            return 2


    class Real:
        def __float__(self) -> float:
            return 1.5


    grid = Grid((2, np.int64(2), Count()), (1.0, 2, Real()))
    assert_type(grid.shape, tuple[int, int, int])
    assert_type(grid.lengths, tuple[float, float, float])
    Grid(lengths=Lengths(1.0, 2.0, 3.0), shape=(True, 2, 2))

    config = Config(dt=0.01, poisson_scale=np.float64(1.0), threads=1)
    assert_type(config.dt, float)
    assert_type(config.poisson_scale, float)
    assert_type(config.threads, int | None)
    Config(1, Real(), None)
    Config(0.01, 1.0, np.uint8(2))

    psi = np.zeros(grid.shape, dtype=np.complex128)
    psi[0, 0, 0] = 1.0
    state = State(psi)
    assert_type(state.psi, NDArray[np.complex128])
    State(psi=np.ones((2, 2, 2)) + 0j)  # NumPy types this as complexfloating[Any, Any]

    kernel = Kernel(config=config, grid=grid)
    diagnostics = kernel.step(state)
    assert_type(diagnostics, Diagnostics)
    assert_type(kernel.step(state=state), Diagnostics)
    assert_type(kernel.diagnostics(state), Diagnostics)
    summary = kernel.step_n(state, steps=np.int64(2))
    assert_type(summary, DiagnosticsSummary)
    assert_type(kernel.step_n(state, Count()), DiagnosticsSummary)

    assert_type(diagnostics.mass, float)
    assert_type(diagnostics.max_density, float)
    assert_type(diagnostics.l2_norm, float)
    assert_type(summary.initial_mass, float)
    assert_type(summary.final_mass, float)
    assert_type(summary.min_mass, float)
    assert_type(summary.max_mass, float)
    assert_type(summary.max_mass_drift, float)
    assert_type(summary.steps, int)
    assert_type(repr(Diagnostics(1, 2.0, l2_norm=Real())), str)
    assert_type(repr(DiagnosticsSummary(1.0, 1.0, 1.0, 1.0, 0.0, steps=True)), str)
    assert_type(pyquvo.__all__, list[str])
""")

# The objects the wrong uses work on; mypy must accept these lines.
SETUP = textwrap.dedent("""\
    import numpy as np

    import pyquvo
    from pyquvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State

    grid = Grid((2, 2, 2), (1.0, 1.0, 1.0))
    config = Config(0.01, 1.0, threads=1)
    psi = np.zeros((2, 2, 2), dtype=np.complex128)
    # Made here: inline, np.zeros(..., dtype=np.complex64) would take the parameter's type.
    single = psi.astype(np.complex64)
    state = State(psi)
    kernel = Kernel(grid, config)
    diagnostics = Diagnostics(1.0, 1.0, 1.0)
    summary = DiagnosticsSummary(1.0, 1.0, 1.0, 1.0, 0.0, 1)
""")

# One wrong use a line: mypy's error code for it, and what the module raises.
WRONG = [
    ("Kernel(config, grid)", "arg-type", TypeError),
    ("Kernel(grid)", "call-arg", TypeError),
    ("Kernel(grid=grid, cfg=config)", "call-arg", TypeError),
    ("kernel.step_n(state, '10')", "arg-type", TypeError),
    ("kernel.step_n(state, 2.5)", "arg-type", TypeError),
    ("kernel.step(psi)", "arg-type", TypeError),
    ("kernel.diagnostics(state, 1)", "call-arg", TypeError),
    ("kernel.advance(state)", "attr-defined", AttributeError),
    ("Grid([2, 2, 2], (1.0, 1.0, 1.0))", "arg-type", TypeError),
    ("Grid((2, 2), (1.0, 1.0, 1.0))", "arg-type", ValueError),
    ("Grid((2, 2, 2.0), (1.0, 1.0, 1.0))", "arg-type", TypeError),
    ("Grid((2, 2, 2), (1.0, 1.0, '1.0'))", "arg-type", TypeError),
    ("Config(0.01, 1.0, threads=2.0)", "arg-type", TypeError),
    ("Config(0.01, 1.0, threads='2')", "arg-type", TypeError),
    ("Config('0.01', 1.0)", "arg-type", TypeError),
    ("Config(dt=0.01)", "call-arg", TypeError),
    ("State(np.zeros((2, 2, 2)))", "arg-type", ValueError),
    ("State(single)", "arg-type", ValueError),
    ("State([[[0j]]])", "arg-type", AttributeError),
    ("Diagnostics('1.0', 1.0, 1.0)", "arg-type", TypeError),
    ("DiagnosticsSummary(1.0, 1.0, 1.0, 1.0, 0.0, 1.0)", "arg-type", TypeError),
    ("grid.shape = (4, 4, 4)", "misc", AttributeError),
    ("config.threads = 2", "misc", AttributeError),
    ("state.psi = psi", "misc", AttributeError),
    ("diagnostics.mass = 2.0", "misc", AttributeError),
    ("summary.steps = 2", "misc", AttributeError),
    ("grid.extra = 1", "attr-defined", AttributeError),
    ("class Wider(Grid): pass", "misc", TypeError),
    ("pyquvo.__version__", "attr-defined", AttributeError),
]
FIRST_WRONG_LINE = SETUP.count("\n") + 1

ERROR = re.compile(r"(?P<file>[\w.]+):(?P<line>\d+): error: (?P<message>.*)  \[(?P<code>[\w-]+)\]$")


def run(module, directory, *args):
    """python -m module in `directory`, on the installed package (no MYPYPATH)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    return subprocess.run([sys.executable, "-m", module, *args], cwd=directory, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One strict mypy run over both files: {(file, line): [(code, message), ...]}."""
    directory = tmp_path_factory.mktemp("types")
    (directory / "correct.py").write_text(CORRECT)
    (directory / "wrong.py").write_text(SETUP + "".join(code + "\n" for code, _, _ in WRONG))
    result = run("mypy", directory, "--strict", "--cache-dir", str(directory / "cache"),
                 "correct.py", "wrong.py")
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = {}
    for line in result.stdout.splitlines():
        if match := ERROR.match(line):
            key = (match["file"], int(match["line"]))
            errors.setdefault(key, []).append((match["code"], match["message"]))
        else:
            assert ": note: " in line or line.startswith(("Found ", "Success: ")), line
    return errors


def test_correct_use_is_accepted_and_runs(mypy_errors):
    assert {key: errs for key, errs in mypy_errors.items() if key[0] != "wrong.py"} == {}
    exec(compile(CORRECT, "correct.py", "exec"), {"__name__": "correct"})


def test_only_the_wrong_lines_are_reported(mypy_errors):
    expected = set(range(FIRST_WRONG_LINE, FIRST_WRONG_LINE + len(WRONG)))
    assert {line for file, line in mypy_errors if file == "wrong.py"} == expected


@pytest.mark.parametrize(("index", "case"), list(enumerate(WRONG)), ids=[code for code, _, _ in WRONG])
def test_wrong_use_is_reported_and_raises(mypy_errors, index, case):
    code, error_code, raised = case
    errors = mypy_errors.get(("wrong.py", FIRST_WRONG_LINE + index), [])
    assert errors and {c for c, _ in errors} == {error_code}, errors
    namespace = {}
    exec(SETUP, namespace)
    with pytest.raises(raised):
        exec(code, namespace)


def test_stub_is_installed_and_matches_the_module(tmp_path):
    # stubtest compares names, __all__, signatures and finality with the imported module.
    assert pathlib.Path(_quvo.__file__).with_name("_quvo.pyi").is_file()
    result = run("mypy.stubtest", tmp_path, "pyquvo._quvo")
    assert result.returncode == 0, result.stdout + result.stderr
